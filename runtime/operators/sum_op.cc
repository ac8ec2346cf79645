// Sum: Y = X0 + X1 + ... of inputs of one shape; Y may be any of them.
#include <algorithm>
#include <climits>

#include "operator_utils.h"

namespace caffe2 {
namespace {

template <class Context>
class SumOp final : public Operator<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;
  SumOp(const OperatorDef& def, Workspace* ws) : Operator<Context>(def, ws), pool_(ws->GetThreadPool()) {}

  bool RunOnDevice() override {
    const auto& X0 = Input(0);
    const int n = InputSize();
    inputs_.resize(n);
    std::vector<const std::vector<TIndex>*> dims(n);
    for (int k = 0; k < n; ++k) dims[k] = &Input(k).dims();
    CheckSumInputs(dims);
    for (int k = 0; k < n; ++k) inputs_[k] = Input(k).template data<float>();
    auto* Y = Output(0);
    Y->Resize(X0.dims());
    float* y = Y->template mutable_data<float>();
    const float* const* xs = inputs_.data();
    ParallelBlocks(pool_, X0.size(), kParallelGrain, [=](int64_t begin, int64_t end) {
      // Y may be any input: each block reads every input before it writes.
      constexpr int64_t kBlock = 512;
      float acc[kBlock];
      for (int64_t b = begin; b < end; b += kBlock) {
        const int64_t len = std::min(kBlock, end - b);
        for (int64_t i = 0; i < len; ++i) acc[i] = xs[0][b + i];
        for (int k = 1; k < n; ++k) {
          const float* xk = xs[k] + b;
          for (int64_t i = 0; i < len; ++i) acc[i] += xk[i];
        }
        for (int64_t i = 0; i < len; ++i) y[b + i] = acc[i];
      }
    });
    return true;
  }

 private:
  ThreadPool* pool_;
  std::vector<const float*> inputs_;
};

}  // namespace

REGISTER_CPU_OPERATOR(Sum, SumOp<CPUContext>);
OPERATOR_SCHEMA(Sum).NumInputs(1, INT_MAX).NumOutputs(1);

}  // namespace caffe2
