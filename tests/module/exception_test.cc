// ko::Exception, translate_ko_exception and the one-time creation of
// koException, against an embedded interpreter.
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "caffe2/core/logging.h"
#include "exception.h"

namespace py = pybind11;

namespace {

// The tests use the Python C API directly, so the interpreter has to be up before the first of
// them; googletest calls SetUp at that point.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override { interpreter_ = new py::scoped_interpreter(); }
  // Left running: the never-released koException must not be touched after
  // the interpreter has gone, and the process ends right after the tests.
  void TearDown() override {}

 private:
  py::scoped_interpreter* interpreter_ = nullptr;
};
// Registered during static initialisation, before the tests start. Googletest takes ownership of
// the environment.
[[maybe_unused]] const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// The list is singly linked and has no size(), hence the walk from end to end.
size_t translator_count() {
  const auto& list = py::detail::get_internals().registered_exception_translators;
  return static_cast<size_t>(std::distance(list.begin(), list.end()));
}

// pybind11 tries translators from the front, so the most recently registered one sees an exception
// first.
bool translator_in_front() {
  return py::detail::get_internals().registered_exception_translators.front() == &ko::translate_ko_exception;
}

// PyModule_New returns a new reference, which is stolen here, and does not enter the module in
// sys.modules. Several modules may therefore share one name in a test.
py::module_ new_module(const char* name) { return py::reinterpret_steal<py::module_>(PyModule_New(name)); }

TEST(KoException, OwnsACopyOfItsMessage) {
  char text[] = "Incorrect array dtype, expecting float32";
  const ko::Exception error(text);
  // Overwrites the source but keeps its terminator; an exception that had only stored the pointer
  // would now report a row of x.
  std::memset(text, 'x', sizeof(text) - 1);
  EXPECT_STREQ(error.what(), "Incorrect array dtype, expecting float32");
  // Reading through the base class shows that what() is reached by virtual dispatch.
  const std::exception& as_standard = error;
  EXPECT_STREQ(as_standard.what(), "Incorrect array dtype, expecting float32");
}

TEST(TranslateKoException, EmptyPointerSetsNothing) {
  ASSERT_EQ(PyErr_Occurred(), nullptr);
  EXPECT_NO_THROW(ko::translate_ko_exception(std::exception_ptr()));
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

TEST(TranslateKoException, LetsOtherExceptionsOutUnchanged) {
  const std::exception_ptr pending =
      std::make_exception_ptr(caffe2::EnforceNotMet("file.cc", 7, "x > 0", "not positive"));
  // The addresses are compared to show that the very same object comes out, not a copy. pending
  // keeps it alive, so the pointer remains valid after the handler.
  const caffe2::EnforceNotMet* original = nullptr;
  try {
    std::rethrow_exception(pending);
  } catch (const caffe2::EnforceNotMet& error) {
    original = &error;
  }
  const caffe2::EnforceNotMet* seen = nullptr;
  try {
    ko::translate_ko_exception(pending);
  } catch (const caffe2::EnforceNotMet& error) {
    seen = &error;
  }
  EXPECT_EQ(seen, original);
  EXPECT_EQ(PyErr_Occurred(), nullptr);

  EXPECT_THROW(ko::translate_ko_exception(std::make_exception_ptr(std::out_of_range("range"))), std::out_of_range);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// One process-wide lifecycle, so one test: a refused creation leaves nothing
// made, the first successful one makes the class, later ones only add the
// translator again.
TEST(RegisterKoException, CreatesTheClassOncePerProcess) {
  py::module_ clashing = new_module("Kestrom_CPU");
  clashing.attr("koException") = py::int_(5);
  // The baseline for all later counts: still the same after the refusal, one more after the first
  // registration, two more after the second.
  const size_t before = translator_count();
  try {
    ko::register_ko_exception(clashing);
    FAIL() << "a module that already has koException was accepted";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Error during initialization: multiple incompatible definitions with name \"koException\"");
  }
  // The refusal must leave the module's own attribute in place.
  EXPECT_EQ(clashing.attr("koException").cast<int>(), 5);
  EXPECT_EQ(translator_count(), before);

  py::module_ first = new_module("Kestrom_CPU");
  ko::register_ko_exception(first);
  ASSERT_TRUE(py::hasattr(first, "koException"));
  const py::object type = first.attr("koException");
  EXPECT_EQ(type.attr("__name__").cast<std::string>(), "koException");
  EXPECT_EQ(type.attr("__module__").cast<std::string>(), "Kestrom_CPU");
  const py::tuple bases = type.attr("__bases__");
  ASSERT_EQ(bases.size(), 1u);
  EXPECT_EQ(py::object(bases[0]).ptr(), PyExc_Exception);
  EXPECT_EQ(translator_count(), before + 1);
  EXPECT_TRUE(translator_in_front());

  ko::translate_ko_exception(std::make_exception_ptr(ko::Exception("RunNet failed")));
  ASSERT_NE(PyErr_Occurred(), nullptr);
  // Constructing error_already_set takes the pending error and clears the indicator, which is why
  // the check at the end finds none.
  py::error_already_set raised;
  EXPECT_TRUE(raised.matches(type));
  EXPECT_EQ(py::str(raised.value()).cast<std::string>(), "RunNet failed");
  EXPECT_EQ(PyErr_Occurred(), nullptr);

  py::module_ second = new_module("Kestrom_CPU");
  ko::register_ko_exception(second);
  // The class already exists by now, so the second module does not get the attribute although its
  // translator is added.
  EXPECT_FALSE(py::hasattr(second, "koException"));
  EXPECT_EQ(translator_count(), before + 2);
  EXPECT_TRUE(translator_in_front());
}

}  // namespace
