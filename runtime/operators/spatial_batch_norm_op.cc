// SpatialBN in test mode: Y = (X - mean) / sqrt(var + epsilon) * scale + bias
// per channel (axis 1, NCHW), X of 2 or more dims; may run in place.
#include "batch_norm_utils.h"
#include "operator_utils.h"

namespace caffe2 {
namespace {

// Folds the four parameters into one factor and one offset per channel, so the loop over X needs
// no division or square root.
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
    // X may be overwritten, but the four parameter inputs may not share Y's blob.
    EnforceNotInPlace(*this, 0, {1, 2, 3, 4});
  }

  bool RunOnDevice() override {
    const auto& X = Input(0);
    const std::vector<TIndex>* params[4] = {&Input(1).dims(), &Input(2).dims(), &Input(3).dims(), &Input(4).dims()};
    // Must precede the read of dim 1 and the use of the parameters as arrays of C values.
    CheckBatchNormInputs(X.dims(), params);
    const TIndex C = X.dim(1);
    alpha_.resize(C);
    beta_.resize(C);
    // Computed on each run, so changed parameters take effect. With mean 2, var 4, scale 3, bias 1
    // and a negligible epsilon, the factor is 1.5 and the offset -2: x = 4 gives 4.
    BatchNormAffine(Input(1).template data<float>(), Input(2).template data<float>(), Input(3).template data<float>(),
                    Input(4).template data<float>(), epsilon_, C, alpha_.data(), beta_.data());

    const float* x = X.template data<float>();
    auto* Y = Output(0);
    Y->Resize(X.dims());
    float* y = Y->template mutable_data<float>();
    // An empty X could make inner 0, which is divided by below.
    if (Y->size() == 0) return true;
    // For a 2-D X this is an empty product, 1, so each value is a plane of its own.
    const TIndex inner = X.size_from_dim(2);
    const TIndex planes = X.size() / inner;
    const float* alpha = alpha_.data();
    const float* beta = beta_.data();
    ParallelBlocks(pool_, planes, kParallelGrain / inner, [=](int64_t begin, int64_t end) {
      for (int64_t p = begin; p < end; ++p) {
        // Planes run through the channels of one image and then the next, so p % C is the channel.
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
  // Members, so that their storage is reused from run to run.
  std::vector<float> alpha_, beta_;
};

}  // namespace

REGISTER_CPU_OPERATOR(SpatialBN, SpatialBNOp<CPUContext>);
OPERATOR_SCHEMA(SpatialBN).NumInputs(5).NumOutputs(1);

}  // namespace caffe2
