// The entry point PyInit_Kestrom_CPU. pybind11's version check refuses an
// interpreter of another major.minor version than the one the module is built
// for. Unlike pybind11's module macro, every later step is inside the guarded
// region: a failure to set up pybind11's state or to create the module object
// (out of memory) fails the import instead of terminating the process.
#include "bindings.h"

static pybind11::module_::module_def kestrom_module_def;

extern "C" PYBIND11_EXPORT PyObject* PyInit_Kestrom_CPU() {
  PYBIND11_CHECK_PYTHON_VERSION
  try {
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = pybind11::module_::create_extension_module("Kestrom_CPU", nullptr, &kestrom_module_def);
    init_module(m);
    return m.ptr();
  }
  PYBIND11_CATCH_INIT_EXCEPTIONS
}
