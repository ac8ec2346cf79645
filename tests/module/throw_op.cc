// Test-only operator: throws the exception that the first value of its input
// selects, so that one module can show every row of the error translation.
// Value 0 throws nothing and writes a (1, 1) tensor holding 0.
#include <new>
#include <stdexcept>

#include "caffe2/core/operator.h"

namespace caffe2 {
namespace {

// Not derived from std::exception.
struct NotAStandardException {
  int code;
};

class KestromThrowOp final : public Operator<CPUContext> {
 public:
  KestromThrowOp(const OperatorDef& def, Workspace* ws) : Operator<CPUContext>(def, ws) {}

  bool RunOnDevice() override {
    const auto& input = Input(0);
    CAFFE_ENFORCE_GT(input.size(), 0, "KestromThrow needs a non-empty input");
    switch (static_cast<int>(input.data<float>()[0])) {
      case 0:
        break;
      case 1: throw std::out_of_range("test out_of_range");
      case 2: throw std::length_error("test length_error");
      case 3: throw std::invalid_argument("test invalid_argument");
      case 4: throw std::domain_error("test domain_error");
      case 5: throw std::range_error("test range_error");
      case 6: throw std::bad_alloc();
      case 7: throw std::runtime_error("test runtime_error");
      case 8: throw std::logic_error("test logic_error");
      case 9: throw std::overflow_error("test overflow_error");
      case 10: CAFFE_THROW("test EnforceNotMet");
      case 11: throw NotAStandardException{11};
      default: CAFFE_THROW("KestromThrow: unknown selector ", input.data<float>()[0]);
    }
    auto* output = Output(0);
    output->Resize(1, 1);
    output->mutable_data<float>()[0] = 0.0f;
    return true;
  }
};

}  // namespace

REGISTER_CPU_OPERATOR(KestromThrow, KestromThrowOp);
OPERATOR_SCHEMA(KestromThrow).NumInputs(1).NumOutputs(1);

}  // namespace caffe2
