#pragma once
// The module's own error and its Python type, koException.
#include <exception>
#include <string>

#include <pybind11/pybind11.h>

namespace ko {

// Thrown by value for the conditions that a request's own checks detect.
class Exception : public std::exception {
 public:
  explicit Exception(const char* message);
  ~Exception() override;
  const char* what() const noexcept override;

 private:
  std::string message;
};

// Exception translator: a pending ko::Exception becomes koException with the
// same text; anything else is thrown on to the next translator.
void translate_ko_exception(std::exception_ptr pending);

// Creates koException on the module the first time it runs in the process,
// then puts translate_ko_exception in front of every translator known so far.
void register_ko_exception(pybind11::module_& module);

}  // namespace ko
