// MaxPool and AveragePool: 2-D, NCHW, on oneDNN. Padded positions never
// count: a max ignores them, an average divides by the number of input
// elements under the window.
#include "conv_pool_op_base.h"
#include "dnnl_utils.h"
#include "operator_utils.h"

namespace caffe2 {
namespace {

using dnnl::memory;

// Runs one pooling algorithm, fixed by kAlgorithm, through a plan that is kept until the dims of X
// change. RunOnDevice settles the kernel and the output size first, then EnsurePlan builds from
// them.
template <class Context, dnnl::algorithm kAlgorithm>
class PoolOp final : public ConvPoolOpBase<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;
  using Base = ConvPoolOpBase<Context>;

  PoolOp(const OperatorDef& def, Workspace* ws) : Base(def, ws) {
    const std::string& type = this->type();
    CAFFE_ENFORCE(this->global_pooling_ || this->has_kernel_, type, ": needs a kernel or global_pooling");
    CAFFE_ENFORCE(this->dilation_[0] == 1 && this->dilation_[1] == 1, type, ": dilation is not supported");
    CAFFE_ENFORCE_EQ(this->group_, 1, type, ": group is not an argument of pooling");
    CAFFE_ENFORCE(!this->template GetSingleArgument<bool>("count_include_pad", false), type,
                  ": count_include_pad is not supported; padded elements are never counted");
    if (this->has_kernel_) {
      for (int i = 0; i < 4; ++i) {
        // pads_ is top, left, bottom, right, so i % 2 pairs 0 and 2 with the kernel height, 1 and
        // 3 with its width. With a kernel of 3, a pad of 2 leaves one input row under the first
        // window; a pad of 3 would leave none, and an average would have nothing to divide by.
        CAFFE_ENFORCE_LT(this->pads_[i], this->kernel_[i % 2], type,
                         ": each pad must be smaller than the kernel, so that every window covers input");
      }
    }
    EnforceNotInPlace(*this, 0, {0});
  }

  bool RunOnDevice() override {
    const std::string& type = this->type();
    const auto& X = Input(0);
    CAFFE_ENFORCE_EQ(X.ndim(), 4, type, ": X must be 4-D (N, C, H, W), got ", DimsText(X.dims()));
    // Height and width must be positive, whereas N or C of 0 is accepted and ends at the
    // empty-output return below.
    CAFFE_ENFORCE(X.dim(2) > 0 && X.dim(3) > 0, type, ": X ", DimsText(X.dims()), " has no pixels");
    // Set anew on each run because the input size may change, and before OutputHW and EnsurePlan,
    // which both read it. An input of 7 x 7 gives a 7 x 7 kernel and an output of (7 - 7) / 1 + 1
    // = 1 each way.
    if (this->global_pooling_) this->kernel_ = {X.dim32(2), X.dim32(3)};
    const auto out = this->OutputHW(X.dim(2), X.dim(3));
    auto* Y = Output(0);
    Y->Resize(X.dim(0), X.dim(1), out[0], out[1]);
    float* y = Y->template mutable_data<float>();
    if (Y->size() == 0) return true;

    EnsurePlan(X.dims(), Y->dims());
    // The memories in args share these objects, so the primitive sees the new pointers.
    plan_->x.set_data_handle(const_cast<float*>(X.template data<float>()));
    plan_->y.set_data_handle(y);
    dnnl_utils::Execute(plan_->pool, plan_->args);
    return true;
  }

 private:
  struct Plan {
    std::vector<TIndex> x_dims;
    dnnl::pooling_forward pool;
    memory x, y;
    std::unordered_map<int, memory> args;
  };

  void EnsurePlan(const std::vector<TIndex>& x_dims, const std::vector<TIndex>& y_dims) {
    // The dims of X suffice as the key: the other arguments are fixed at construction, and both a
    // global kernel and the dims of Y follow from X.
    if (plan_ && plan_->x_dims == x_dims) return;
    // Releases the old scratchpad before a new one is made, and leaves no stale plan if the build
    // throws.
    plan_.reset();
    const auto& engine = dnnl_utils::Engine();
    auto plan = std::make_unique<Plan>();
    plan->x_dims = x_dims;
    try {
      const memory::desc x_desc = dnnl_utils::PlainDesc(dnnl_utils::Dims(x_dims));
      const memory::desc y_desc = dnnl_utils::PlainDesc(dnnl_utils::Dims(y_dims));
      // oneDNN takes the pads as two pairs, the leading ones (top, left) and then the trailing
      // ones (bottom, right).
      const dnnl::pooling_forward::desc desc(
          dnnl::prop_kind::forward_inference, kAlgorithm, x_desc, y_desc, {this->stride_[0], this->stride_[1]},
          {this->kernel_[0], this->kernel_[1]}, {this->pads_[0], this->pads_[1]}, {this->pads_[2], this->pads_[3]});
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      const dnnl::pooling_forward::primitive_desc pd(desc, attr, engine);
      plan->pool = dnnl::pooling_forward(pd);
      plan->x = memory(x_desc, engine, DNNL_MEMORY_NONE);
      plan->y = memory(y_desc, engine, DNNL_MEMORY_NONE);
      plan->args = {{DNNL_ARG_SRC, plan->x},
                    {DNNL_ARG_DST, plan->y},
                    {DNNL_ARG_SCRATCHPAD, dnnl_utils::OwnedMemory(pd.scratchpad_desc())}};
    } catch (const dnnl::error& e) {
      dnnl_utils::Rethrow(e, "to make " + this->type() + " for X " + DimsText(x_dims));
    }
    plan_ = std::move(plan);
  }

  std::unique_ptr<Plan> plan_;
};

}  // namespace

REGISTER_CPU_OPERATOR(MaxPool, PoolOp<CPUContext, dnnl::algorithm::pooling_max>);
// A 3 x 3 window with one row and one column in the padding is divided by 4, not 9.
REGISTER_CPU_OPERATOR(AveragePool, PoolOp<CPUContext, dnnl::algorithm::pooling_avg_exclude_padding>);
OPERATOR_SCHEMA(MaxPool).NumInputs(1).NumOutputs(1);
OPERATOR_SCHEMA(AveragePool).NumInputs(1).NumOutputs(1);

}  // namespace caffe2
