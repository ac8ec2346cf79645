// The Python surface of the module: koException and the class Predictor.
#include "bindings.h"

#include <stdexcept>
#include <string>
#include <utility>

#include <pybind11/numpy.h>

#include "exception.h"
#include "predictor.h"

namespace py = pybind11;

namespace ko {
namespace {

// The `self` of submit, __repr__ and __reduce__: the instance's Predictor, or
// null for None and for an instance whose __init__ never completed.
struct PredictorSelf {
  Predictor* predictor;
  py::handle object;
};

}  // namespace
}  // namespace ko

namespace pybind11 {
namespace detail {

// pybind11's own caster for Predictor* hands an unconstructed instance a
// pointer to freshly allocated, unconstructed storage. This one asks the
// instance whether it holds a constructed value before giving a pointer out.
template <>
class type_caster<ko::PredictorSelf> {
 public:
  // Shown as the class in signatures, like pybind11's own caster.
  static constexpr auto name = const_name<ko::Predictor>();

  bool load(handle src, bool /*convert*/) {
    value.object = src;
    if (src.is_none()) {
      value.predictor = nullptr;
      return true;
    }
    const type_info* type = get_type_info(typeid(ko::Predictor));
    if (type == nullptr || !PyObject_TypeCheck(src.ptr(), type->type)) return false;
    const value_and_holder v_h = reinterpret_cast<instance*>(src.ptr())->get_value_and_holder(type, false);
    const bool constructed = v_h.type != nullptr && v_h.holder_constructed();
    value.predictor = constructed ? v_h.value_ptr<ko::Predictor>() : nullptr;
    return true;
  }

  template <typename>
  using cast_op_type = ko::PredictorSelf;
  explicit operator ko::PredictorSelf() const { return value; }

 private:
  ko::PredictorSelf value{nullptr, nullptr};
};

}  // namespace detail
}  // namespace pybind11

void init_module(py::module_& m) {
  ko::register_ko_exception(m);

  py::class_<ko::Predictor>(m, "Predictor")
      .def(py::init<int>(), py::arg("gpu") = -1)
      .def(
          "submit",
          [](ko::PredictorSelf self, py::array input) -> py::array_t<float> {
            if (self.predictor == nullptr) {
              throw std::runtime_error("submit needs a constructed Predictor, not None or an instance whose __init__ has not completed");
            }
            return self.predictor->submit(std::move(input));
          },
          "Submit a NumPy array of shape {1, 3, 112, 112} with dtype float32 for processing.")
      .def("__repr__", [](ko::PredictorSelf) { return "<Kestrom.Predictor>"; })
      // Protocols 0 and 1 would otherwise reach copyreg's reconstruction,
      // which calls pybind11's base type with the instance, and pybind11
      // aborts the process there. Refusing here gives every protocol, copy
      // and deepcopy the TypeError that protocols 2 and up already gave; a
      // subclass can still define its own reduction.
      .def("__reduce__", [](ko::PredictorSelf self) {
        throw py::type_error(std::string("cannot pickle '") + Py_TYPE(self.object.ptr())->tp_name + "' object");
      });
}
