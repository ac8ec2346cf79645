// PRelu: Y = X where X > 0, else slope * X, with one slope for all or one per
// channel (axis 1, NCHW); may run in place.
#include "operator_utils.h"

namespace caffe2 {
namespace {

template <class Context>
class PReluOp final : public Operator<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;
  PReluOp(const OperatorDef& def, Workspace* ws) : Operator<Context>(def, ws), pool_(ws->GetThreadPool()) {
    EnforceOrderNCHW(*this);
    // The slope is still read while Y is written, so only X may share Y's blob.
    EnforceNotInPlace(*this, 0, {1});
  }

  bool RunOnDevice() override {
    const auto& X = Input(0);
    const auto& slope = Input(1);
    CheckPReluSlope(X.dims(), slope.size(), slope.dims());
    // A single slope takes this path even if X has one channel or only one dim.
    const bool shared = slope.size() == 1;
    const TIndex C = X.ndim() >= 2 ? X.dim(1) : 0;
    const float* x = X.template data<float>();
    const float* s = slope.template data<float>();
    auto* Y = Output(0);
    Y->Resize(X.dims());
    float* y = Y->template mutable_data<float>();
    // Also keeps inner from being 0 in the divisions below.
    if (Y->size() == 0) return true;
    if (shared) {
      const float a = s[0];
      ParallelBlocks(pool_, X.size(), kParallelGrain, [=](int64_t begin, int64_t end) {
        // NaN fails the comparison and stays NaN through the product. In place, each element is
        // read before it is overwritten.
        for (int64_t i = begin; i < end; ++i) y[i] = x[i] > 0.0f ? x[i] : a * x[i];
      });
      return true;
    }
    const TIndex inner = X.size_from_dim(2);
    // Work is split by whole channel planes. X of (2, 3, 4, 4) has 6 planes of 16 elements, and
    // plane 4 uses slope 4 % 3 = 1. A grain of 0 for large planes is raised to 1 by
    // ParallelBlocks.
    ParallelBlocks(pool_, X.size() / inner, kParallelGrain / inner, [=](int64_t begin, int64_t end) {
      for (int64_t p = begin; p < end; ++p) {
        const float a = s[p % C];
        const float* xp = x + p * inner;
        float* yp = y + p * inner;
        for (TIndex i = 0; i < inner; ++i) yp[i] = xp[i] > 0.0f ? xp[i] : a * xp[i];
      }
    });
    return true;
  }

 private:
  ThreadPool* pool_;
};

}  // namespace

REGISTER_CPU_OPERATOR(PRelu, PReluOp<CPUContext>);
OPERATOR_SCHEMA(PRelu).NumInputs(2).NumOutputs(1);

}  // namespace caffe2
