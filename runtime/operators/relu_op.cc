// Relu: Y = max(X, 0); may run in place.
#include "operator_utils.h"

namespace caffe2 {
namespace {

template <class Context>
class ReluOp final : public Operator<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;
  ReluOp(const OperatorDef& def, Workspace* ws) : Operator<Context>(def, ws), pool_(ws->GetThreadPool()) {}

  bool RunOnDevice() override {
    const auto& X = Input(0);
    const float* x = X.template data<float>();
    auto* Y = Output(0);
    Y->Resize(X.dims());
    float* y = Y->template mutable_data<float>();
    ParallelBlocks(pool_, X.size(), kParallelGrain, [=](int64_t begin, int64_t end) {
      // NaN stays NaN, as x < 0 is false for it.
      for (int64_t i = begin; i < end; ++i) y[i] = x[i] < 0.0f ? 0.0f : x[i];
    });
    return true;
  }

 private:
  ThreadPool* pool_;
};

}  // namespace

REGISTER_CPU_OPERATOR(Relu, ReluOp<CPUContext>);
OPERATOR_SCHEMA(Relu).NumInputs(1).NumOutputs(1);

}  // namespace caffe2
