// The entry point PyInit_Kestrom_CPU. pybind11's version check refuses an
// interpreter of another major.minor version than the one the module is built
// for. Unlike pybind11's module macro, every later step is inside the guarded
// region: a failure to set up pybind11's state or to create the module object
// (out of memory) fails the import instead of terminating the process.
#include <string>

#include "bindings.h"

static pybind11::module_::module_def kestrom_module_def;

extern "C" PYBIND11_EXPORT PyObject* PyInit_Kestrom_CPU() {
  PYBIND11_CHECK_PYTHON_VERSION
  // pybind11 sets up its state through PyGILState_Ensure, which in a
  // sub-interpreter waits for the interpreter lock this thread already holds.
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError,
                    "Kestrom_CPU cannot be imported in a sub-interpreter; import it in the main interpreter");
    return nullptr;
  }
  try {
    PYBIND11_ENSURE_INTERNALS_READY
    auto m = pybind11::module_::create_extension_module("Kestrom_CPU", nullptr, &kestrom_module_def);
    init_module(m);
    return m.ptr();
  } catch (pybind11::error_already_set& e) {
    // The error's own text, not pybind11's "initialization failed"; the error
    // itself stays reachable as the cause.
    const std::string text = e.what();
    pybind11::raise_from(e, PyExc_ImportError, text.c_str());
    return nullptr;
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
    return nullptr;
  }
}
