#pragma once
#include <pybind11/pybind11.h>

// The module body: registers koException with its translator, then the
// class Predictor with __init__, submit and __repr__.
void init_module(pybind11::module_& m);
