// SpatialBN in test mode: Y = (X - mean) / sqrt(var + epsilon) * scale + bias
// per channel (axis 1, NCHW), X of 2 or more dims; may run in place.
#include <cmath>

#include "operator_utils.h"

namespace caffe2 {
namespace {

// Folds normalisation, scale and bias into one factor and one offset per channel, so the loop over
// the elements is a single multiply and add.
template <class Context>
class SpatialBNOp final : public Operator<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;
  SpatialBNOp(const OperatorDef& def, Workspace* ws)
      : Operator<Context>(def, ws),
        epsilon_(this->template GetSingleArgument<float>("epsilon", 1e-5f)),
        pool_(ws->GetThreadPool()) {
    CAFFE_ENFORCE(this->template GetSingleArgument<int>("is_test", 0) != 0,
                  "SpatialBN: only test mode (is_test = 1) is supported");
    EnforceOrderNCHW(*this);
    // Y may share a blob with X only: every element depends on its own input alone, while the four
    // channel vectors must stay intact for later runs.
    EnforceNotInPlace(*this, 0, {1, 2, 3, 4});
  }

  bool RunOnDevice() override {
    const auto& X = Input(0);
    CAFFE_ENFORCE_GE(X.ndim(), 2, "SpatialBN: X must have 2 or more dims (N, C, ...), got ", DimsText(X.dims()));
    const TIndex C = X.dim(1);
    // The empty first entry lines the names up with the input numbers.
    static const char* const kNames[] = {"", "scale", "bias", "mean", "var"};
    for (int i = 1; i <= 4; ++i) {
      const auto& p = Input(i);
      CAFFE_ENFORCE(p.ndim() == 1 && p.dim(0) == C, "SpatialBN: ", kNames[i], " must hold one value per channel (",
                    C, "), got ", DimsText(p.dims()));
    }
    const float* scale = Input(1).template data<float>();
    const float* bias = Input(2).template data<float>();
    const float* mean = Input(3).template data<float>();
    const float* var = Input(4).template data<float>();
    // Worked out again on each run, so new contents of the four inputs take effect.
    alpha_.resize(C);
    beta_.resize(C);
    for (TIndex c = 0; c < C; ++c) {
      // Leaving epsilon aside, scale 2, var 4, mean 3 and bias 1 give alpha = 2 / 2 = 1 and beta =
      // 1 - 3 * 1 = -2. An x of 5 becomes 3, the same as (5 - 3) / 2 * 2 + 1.
      alpha_[c] = scale[c] / std::sqrt(var[c] + epsilon_);
      beta_[c] = bias[c] - mean[c] * alpha_[c];
    }

    const float* x = X.template data<float>();
    auto* Y = Output(0);
    Y->Resize(X.dims());
    float* y = Y->template mutable_data<float>();
    // Guards the divisions by inner below, which is 0 when a dimension after the channels is 0.
    if (Y->size() == 0) return true;
    const TIndex inner = X.size_from_dim(2);
    const TIndex planes = X.size() / inner;
    const float* alpha = alpha_.data();
    const float* beta = beta_.data();
    ParallelBlocks(pool_, planes, kParallelGrain / inner, [=](int64_t begin, int64_t end) {
      for (int64_t p = begin; p < end; ++p) {
        // Planes run through the channels of one item before the next, so p % C is the channel:
        // with C = 3, plane 5 is channel 2 of the second item.
        const float a = alpha[p % C], b = beta[p % C];
        const float* xp = x + p * inner;
        float* yp = y + p * inner;
        for (TIndex i = 0; i < inner; ++i) yp[i] = xp[i] * a + b;
      }
    });
    return true;
  }

 private:
  const float epsilon_;
  ThreadPool* pool_;
  // Members so that their storage is reused between runs. The parallel loop reads them through raw
  // pointers, so they must not be resized until it returns.
  std::vector<float> alpha_, beta_;
};

}  // namespace

REGISTER_CPU_OPERATOR(SpatialBN, SpatialBNOp<CPUContext>);
OPERATOR_SCHEMA(SpatialBN).NumInputs(5).NumOutputs(1);

}  // namespace caffe2
