// Test-only, for one variant: the store of the class attribute "submit"
// fails with a Python error, so that the module body raises
// pybind11::error_already_set. The variant is linked with
// --wrap=PyObject_SetAttr; every other store reaches the interpreter.
#include <Python.h>

extern "C" int __real_PyObject_SetAttr(PyObject* target, PyObject* name, PyObject* value);

extern "C" int __wrap_PyObject_SetAttr(PyObject* target, PyObject* name, PyObject* value) {
  if (PyType_Check(target) && PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "submit") == 0) {
    PyErr_SetString(PyExc_AttributeError, "refused by the test: Predictor.submit");
    return -1;
  }
  return __real_PyObject_SetAttr(target, name, value);
}
