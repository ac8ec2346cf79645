// Conv: 2-D convolution, NCHW, on oneDNN.
//
// The primitive is made for one input shape and kept until the shape
// changes; weights are reordered into its preferred (blocked) layout once
// and again only when the weight tensor changes.
#include <optional>

#include "conv_pool_op_base.h"
#include "dnnl_utils.h"
#include "operator_utils.h"

namespace caffe2 {
namespace {

using dnnl::memory;
using Tag = memory::format_tag;

// Computes a 2-D convolution of X with the weights W and an optional bias by validating shapes and
// handing the arithmetic to a oneDNN primitive. Each run checks the inputs, sizes Y, gets a
// matching Plan from EnsurePlan, points the plan's memory objects at the current tensors, and
// executes. The plan and the packed weights are state carried from run to run, so the plan must be
// settled before the weights are fetched or any buffer is attached.
template <class Context>
class ConvOp final : public ConvPoolOpBase<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;
  using Base = ConvPoolOpBase<Context>;

  ConvOp(const OperatorDef& def, Workspace* ws) : Base(def, ws) {
    CAFFE_ENFORCE(!this->global_pooling_, "Conv: global_pooling is for pooling operators");
    // Y is resized before X's dims and data are last read, so sharing a tensor would change the
    // input midway.
    EnforceNotInPlace(*this, 0, {0, 1, 2});
  }

  bool RunOnDevice() override {
    const auto& X = Input(0);
    const auto& W = Input(1);
    const bool has_bias = InputSize() == 3;
    CAFFE_ENFORCE_EQ(X.ndim(), 4, "Conv: X must be 4-D (N, C, H, W), got ", DimsText(X.dims()));
    CAFFE_ENFORCE_EQ(W.ndim(), 4, "Conv: W must be 4-D (M, C / group, kernel_h, kernel_w), got ",
                     DimsText(W.dims()));
    const TIndex N = X.dim(0), C = X.dim(1), M = W.dim(0);
    const int G = this->group_;
    CAFFE_ENFORCE(C > 0 && X.dim(2) > 0 && X.dim(3) > 0, "Conv: X ", DimsText(X.dims()),
                  " has no channels or no pixels");
    CAFFE_ENFORCE_EQ(C % G, 0, "Conv: the input channels (", C, ") are not divisible by group (", G, ")");
    CAFFE_ENFORCE_EQ(M % G, 0, "Conv: the output channels of W (", M, ") are not divisible by group (", G, ")");
    // With 32 input channels and group 2, dimension 1 of W must be 16.
    CAFFE_ENFORCE_EQ(W.dim(1), C / G, "Conv: W ", DimsText(W.dims()), " takes ", W.dim(1),
                     " input channels per group, but X has ", C, " channels in ", G, " group(s)");
    CAFFE_ENFORCE(W.dim(2) > 0 && W.dim(3) > 0, "Conv: W ", DimsText(W.dims()), " has an empty kernel");
    if (this->has_kernel_) {
      CAFFE_ENFORCE(W.dim(2) == this->kernel_[0] && W.dim(3) == this->kernel_[1], "Conv: W ", DimsText(W.dims()),
                    " does not match the kernel ", this->kernel_[0], "x", this->kernel_[1]);
    } else {
      // Without a kernel argument the size follows W on every run. It has to be set before
      // EnsurePlan, because PlainInput reads kernel_.
      this->kernel_ = {W.dim32(2), W.dim32(3)};
    }
    if (has_bias) {
      const auto& b = Input(2);
      CAFFE_ENFORCE(b.ndim() == 1 && b.dim(0) == M, "Conv: the bias must hold one value per output channel (",
                    M, "), got ", DimsText(b.dims()));
    }
    const auto out = this->OutputHW(X.dim(2), X.dim(3));

    auto* Y = Output(0);
    Y->Resize(N, M, out[0], out[1]);
    float* y = Y->template mutable_data<float>();
    // An empty batch passes the checks above; it leaves here with Y shaped and typed, and no
    // primitive is made for it.
    if (Y->size() == 0) return true;

    EnsurePlan(X.dims(), W.dims(), memory::dims{N, M, out[0], out[1]}, has_bias);
    Plan& p = *plan_;
    // Replaces the empty weights entry that EnsurePlan leaves in a new plan.
    p.conv_args[DNNL_ARG_WEIGHTS] = weights_.Get(W, p.weights_user_desc, p.weights_desc);
    // Tensors may have moved since the last run, so the pointers are set each time. Copies of a
    // dnnl::memory share one handle, so this also reaches the copies in the argument maps. The
    // const_cast only satisfies the API: X is read, not written.
    p.x_user.set_data_handle(const_cast<float*>(X.template data<float>()));
    p.y_user.set_data_handle(y);
    if (has_bias) p.bias.set_data_handle(const_cast<float*>(Input(2).template data<float>()));
    if (p.x_reorder) dnnl_utils::Execute(*p.x_reorder, p.x_reorder_args);
    dnnl_utils::Execute(p.conv, p.conv_args);
    if (p.y_reorder) dnnl_utils::Execute(*p.y_reorder, p.y_reorder_args);
    return true;
  }

 private:
  // Everything that depends on the shapes. The first three fields are the key EnsurePlan compares;
  // x_reorder and y_reorder stay empty when the primitive works directly on the tensor's layout.
  struct Plan {
    std::vector<TIndex> x_dims, w_dims;
    bool has_bias = false;
    dnnl::convolution_forward conv;
    memory x_user, y_user, bias;
    memory::desc weights_user_desc, weights_desc;
    std::optional<dnnl::reorder> x_reorder, y_reorder;
    std::unordered_map<int, memory> conv_args, x_reorder_args, y_reorder_args;
  };

  // oneDNN takes grouped weights with a leading group dimension: W {64, 16, 3, 3} with group 2
  // becomes {2, 32, 16, 3, 3}. The division is exact because RunOnDevice has checked M against the
  // group.
  memory::dims WeightDims(const std::vector<TIndex>& w) const {
    const int G = this->group_;
    if (G == 1) return dnnl_utils::Dims(w);
    return {G, w[0] / G, w[1], w[2], w[3]};
  }

  // Whether the primitive should read X as it is, in NCHW, instead of a
  // reordered copy in the layout oneDNN prefers. Measured on this network's
  // shapes: a 1x1 kernel that strides over the input reads only part of it,
  // less than the reorder would write; a few input channels have a direct
  // kernel for plain input. Everything else is faster reordered.
  bool PlainInput(const std::vector<TIndex>& x_dims) const {
    const bool strided_1x1 = this->kernel_[0] == 1 && this->kernel_[1] == 1 &&
                             (this->stride_[0] > 1 || this->stride_[1] > 1);
    // An ungrouped input of 3 channels is read in place, while one of 8 leaves the layout to
    // oneDNN.
    return strided_1x1 || (this->group_ == 1 && x_dims[1] < 8);
  }

  // Makes the primitive for these shapes unless the current one fits.
  void EnsurePlan(const std::vector<TIndex>& x_dims, const std::vector<TIndex>& w_dims,
                  const memory::dims& y_dims, bool has_bias) {
    // y_dims needs no comparison, as it is computed from the other two shapes and the operator's
    // settings.
    if (plan_ && plan_->x_dims == x_dims && plan_->w_dims == w_dims && plan_->has_bias == has_bias) return;
    // Dropping the old plan first frees its buffers before new ones are allocated. If creation
    // then throws, plan_ stays null and the next run tries again.
    plan_.reset();
    const auto& engine = dnnl_utils::Engine();
    auto plan = std::make_unique<Plan>();
    plan->x_dims = x_dims;
    plan->w_dims = w_dims;
    plan->has_bias = has_bias;
    try {
      const memory::dims x = dnnl_utils::Dims(x_dims), w = WeightDims(w_dims);
      const memory::dims strides = {this->stride_[0], this->stride_[1]};
      // oneDNN counts the gaps between kernel elements, so an ordinary dilation of 1 is passed as
      // 0 and 2 as 1.
      const memory::dims dilates = {this->dilation_[0] - 1, this->dilation_[1] - 1};
      // pads_ holds both leading pads (height, width), then both trailing ones: {0, 0, 1, 1} pads
      // only the bottom and the right.
      const memory::dims pad_l = {this->pads_[0], this->pads_[1]}, pad_r = {this->pads_[2], this->pads_[3]};
      const memory::desc x_any(x, memory::data_type::f32, PlainInput(x_dims) ? Tag::nchw : Tag::any);
      const memory::desc y_any(y_dims, memory::data_type::f32, Tag::any);
      const memory::desc w_any(w, memory::data_type::f32, Tag::any);
      const memory::desc b_desc = has_bias ? dnnl_utils::PlainDesc({y_dims[1]}) : memory::desc();
      const dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference,
                                                 dnnl::algorithm::convolution_direct, x_any, w_any, b_desc,
                                                 y_any, strides, dilates, pad_l, pad_r);
      dnnl::primitive_attr attr;
      // In this mode the primitive's temporary space comes from the caller, so conv_args must
      // include a scratchpad.
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      const dnnl::convolution_forward::primitive_desc pd(desc, attr, engine);
      plan->conv = dnnl::convolution_forward(pd);

      // Created without a buffer; RunOnDevice must set the data handle before anything executes.
      plan->x_user = memory(dnnl_utils::PlainDesc(x), engine, DNNL_MEMORY_NONE);
      plan->y_user = memory(dnnl_utils::PlainDesc(y_dims), engine, DNNL_MEMORY_NONE);
      // Starting as the same memory as the tensor's, these are swapped for an owned buffer only if
      // the primitive chose another layout.
      memory x_conv = plan->x_user, y_conv = plan->y_user;
      if (pd.src_desc() != plan->x_user.get_desc()) {
        x_conv = dnnl_utils::OwnedMemory(pd.src_desc());
        plan->x_reorder.emplace(plan->x_user, x_conv);
        plan->x_reorder_args = {{DNNL_ARG_FROM, plan->x_user}, {DNNL_ARG_TO, x_conv}};
      }
      if (pd.dst_desc() != plan->y_user.get_desc()) {
        y_conv = dnnl_utils::OwnedMemory(pd.dst_desc());
        // Runs opposite to the input reorder: the primitive writes its own buffer, which is then
        // copied into Y as NCHW.
        plan->y_reorder.emplace(y_conv, plan->y_user);
        plan->y_reorder_args = {{DNNL_ARG_FROM, y_conv}, {DNNL_ARG_TO, plan->y_user}};
      }
      plan->weights_user_desc = dnnl_utils::PlainDesc(w);
      plan->weights_desc = pd.weights_desc();
      plan->conv_args = {{DNNL_ARG_SRC, x_conv},
                         {DNNL_ARG_WEIGHTS, memory()},
                         {DNNL_ARG_DST, y_conv},
                         {DNNL_ARG_SCRATCHPAD, dnnl_utils::OwnedMemory(pd.scratchpad_desc())}};
      if (has_bias) {
        // The bias is described to the primitive in plain layout, so it is read straight from the
        // tensor with no reorder.
        plan->bias = memory(b_desc, engine, DNNL_MEMORY_NONE);
        plan->conv_args[DNNL_ARG_BIAS] = plan->bias;
      }
    } catch (const dnnl::error& e) {
      dnnl_utils::Rethrow(e, "to make a convolution for X " + DimsText(x_dims) + " and W " + DimsText(w_dims));
    }
    // Stored only once complete, so a non-null plan_ can always be run.
    plan_ = std::move(plan);
  }

  std::unique_ptr<Plan> plan_;
  // Kept outside Plan, so replacing the plan does not by itself discard the packed weights.
  dnnl_utils::PackedWeights weights_;
};

}  // namespace

REGISTER_CPU_OPERATOR(Conv, ConvOp<CPUContext>);
// The optional third input is the bias, which RunOnDevice detects from the input count.
OPERATOR_SCHEMA(Conv).NumInputs(2, 3).NumOutputs(1);

}  // namespace caffe2
