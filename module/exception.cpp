#include "exception.h"

namespace ko {

Exception::Exception(const char* message) : message(message) {}

Exception::~Exception() = default;

const char* Exception::what() const noexcept { return message.c_str(); }

namespace {

// The Python type. It is made once per process and deliberately never
// released: its release would run among the shared object's exit-time
// destructors, after the interpreter has shut down, and touch a freed type.
pybind11::exception<Exception>* ko_exception_type = nullptr;

}  // namespace

void translate_ko_exception(std::exception_ptr pending) {
  if (!pending) return;
  try {
    std::rethrow_exception(pending);
  } catch (const Exception& error) {
    PyErr_SetString(ko_exception_type->ptr(), error.what());
  }
}

void register_ko_exception(pybind11::module_& module) {
  // A failed creation leaves the guard open (the new-expression gives the
  // class back as it unwinds), so a later import tries again.
  static pybind11::exception<Exception>* const type = new pybind11::exception<Exception>(module, "koException");
  ko_exception_type = type;
  pybind11::register_exception_translator(&translate_ko_exception);
}

}  // namespace ko
