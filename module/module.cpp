// The entry point PyInit_Kestrom_CPU. pybind11's macro refuses an interpreter
// of another major.minor version than the one the module is built for.
#include "bindings.h"

PYBIND11_MODULE(Kestrom_CPU, m) { init_module(m); }
