// Dropout in test mode: Y is X (a copy, or X itself in place). The optional
// mask output says which elements were kept: all of them.
#include <algorithm>

#include "operator_utils.h"

namespace caffe2 {
namespace {

template <class Context>
class DropoutOp final : public Operator<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;
  DropoutOp(const OperatorDef& def, Workspace* ws) : Operator<Context>(def, ws) {
    const float ratio = this->template GetSingleArgument<float>("ratio", 0.5f);
    CAFFE_ENFORCE(ratio >= 0.0f && ratio < 1.0f, "Dropout: ratio ", ratio, " is outside [0, 1)");
    CAFFE_ENFORCE(this->template GetSingleArgument<int>("is_test", 0) != 0,
                  "Dropout: training mode (is_test = 0) is not supported; only is_test = 1");
    EnforceNotInPlace(*this, 1, {0});
    CAFFE_ENFORCE(OutputSize() < 2 || def.output(0) != def.output(1), "Dropout: Y and mask must be different blobs");
  }

  bool RunOnDevice() override {
    const auto& X = Input(0);
    auto* Y = Output(0);
    if (static_cast<const void*>(Y) != static_cast<const void*>(&X)) Y->CopyFrom(X, &context_);
    if (OutputSize() == 2) {
      auto* mask = Output(1);
      mask->Resize(Y->dims());
      bool* m = mask->template mutable_data<bool>();
      std::fill(m, m + mask->size(), true);
    }
    return true;
  }
};

}  // namespace

REGISTER_CPU_OPERATOR(Dropout, DropoutOp<CPUContext>);
OPERATOR_SCHEMA(Dropout).NumInputs(1).NumOutputs(1, 2);

}  // namespace caffe2
