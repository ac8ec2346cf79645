// Conv: 2-D convolution, NCHW.
//
// Group 1 runs on the pool by the algorithm that suits the shape
// (kernels/convolution.h): the input is turned into the blocked layout the
// kernels use (inputs of a few channels are read as they are), the kernels
// write a blocked output, which is turned back into NCHW. Grouped
// convolutions run as one single-threaded primitive.
// Primitives are made for one set of shapes and kept until the shapes
// change; weights are packed once and again only when their tensors change.
#include <optional>

#include "../kernels/blocked_kernels.h"
#include "../kernels/convolution.h"
#include "conv_pool_op_base.h"
#include "dnnl_utils.h"
#include "operator_utils.h"

namespace caffe2 {
namespace {

using dnnl::memory;
using Tag = memory::format_tag;

// What derived data was made from: tensors are identified by address and
// version (every writer goes through mutable_data(), which renews it).
struct SourceStamp {
  // A default stamp matches no real W, whose address is never null, so resetting a stamp to {}
  // marks the weights as not packed.
  const void* tensor = nullptr;
  uint64_t version = 0;
  bool operator==(const SourceStamp& o) const { return tensor == o.tensor && version == o.version; }
};

// Both paths keep plans, packed weights and buffers in the operator between runs, so one instance
// must not run twice at the same time.
template <class Context>
class ConvOp final : public ConvPoolOpBase<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;
  using Base = ConvPoolOpBase<Context>;

  ConvOp(const OperatorDef& def, Workspace* ws) : Base(def, ws), pool_(ws->GetThreadPool()) {
    CAFFE_ENFORCE(!this->window_.global_pooling, "Conv: global_pooling is for pooling operators");
    // RunOnDevice resizes Y and takes its storage for writing before it reads X, W or the bias, so
    // Y can share a blob with none of them.
    EnforceNotInPlace(*this, 0, {0, 1, 2});
  }

  bool RunOnDevice() override {
    const auto& X = Input(0);
    const auto& W = Input(1);
    const bool has_bias = InputSize() == 3;
    std::vector<TIndex> y_dims;
    // The returned window has its kernel filled in from W if the arguments gave none. X {1, 3,
    // 224, 224} and W {64, 3, 7, 7} with stride 2 and pads of 3 give y_dims {1, 64, 112, 112}.
    const ConvWindow window =
        CheckConvInputs(this->window_, X.dims(), W.dims(), has_bias ? &Input(2).dims() : nullptr, &y_dims);
    auto* Y = Output(0);
    Y->Resize(y_dims);
    float* y = Y->template mutable_data<float>();
    // Y is empty when N or M is 0, since the checks make its height and width at least 1. Its
    // shape and element type are already set here, and neither path below meets a zero size.
    if (Y->size() == 0) return true;
    const float* x = X.template data<float>();
    W.template data<float>();
    const float* b = has_bias ? Input(2).template data<float>() : nullptr;
    if (window.group == 1) {
      RunTiled(window, X.dims(), y_dims, x, W, b, y);
    } else {
      RunGrouped(window, X.dims(), W.dims(), y_dims, x, has_bias ? &Input(2) : nullptr, y, W);
    }
    return true;
  }

 private:
  void RunTiled(const ConvWindow& window, const std::vector<TIndex>& x_dims, const std::vector<TIndex>& y_dims,
                const float* x, const TensorCPU& W, const float* b, float* y) {
    // A few input channels have a direct kernel for NCHW input.
    const kernels::ConvProblem p = kernels::ConvProblem::Of(x_dims, y_dims, window, x_dims[1] < 8);
    if (!conv_.planned() || !(conv_.problem() == p)) {
      // Cleared before planning, so that SetWeights below runs for the new plan even when W is
      // unchanged.
      weights_from_ = {};
      conv_.Plan(p, pool_->getNumThreads());
    }
    const SourceStamp w_stamp{&W, W.version()};
    // The bias is stamped by its data pointer, not by its tensor. Without a bias the stamp equals
    // a default one, so the first packing is then triggered by weights_from_ alone.
    const SourceStamp b_stamp{b, b != nullptr ? Input(2).version() : 0};
    if (!(weights_from_ == w_stamp) || !(bias_from_ == b_stamp)) {
      // If SetWeights throws, the stamp stays empty and the next run packs again instead of using
      // half-made weights. bias_from_ needs no reset, as one mismatch is enough.
      weights_from_ = {};
      conv_.SetWeights(pool_, W.template data<float>(), b);
      weights_from_ = w_stamp;
      bias_from_ = b_stamp;
    }
    const kernels::BlockedShape in{p.n, p.c, p.h, p.w, p.block};
    const kernels::BlockedShape out{p.n, p.m, p.oh, p.ow, p.block};
    const float* src = x;
    if (!p.plain_src) {
      blocked_in_.Resize(static_cast<size_t>(in.bytes()));
      kernels::PlainToBlocked(pool_, x, blocked_in_.data(), in);
      src = blocked_in_.data();
    }
    blocked_out_.Resize(static_cast<size_t>(out.bytes()));
    conv_.Run(pool_, src, blocked_out_.data(), kernels::Epilogue());
    kernels::BlockedToPlain(pool_, blocked_out_.data(), y, out);
  }

  // One primitive over all groups, on one thread: NCHW in and out.
  void RunGrouped(const ConvWindow& window, const std::vector<TIndex>& x_dims, const std::vector<TIndex>& w_dims,
                  const std::vector<TIndex>& y_dims, const float* x, const TensorCPU* bias, float* y,
                  const TensorCPU& W) {
    EnsureGroupedPlan(window, x_dims, w_dims, y_dims, bias != nullptr);
    Grouped& g = *grouped_;
    g.args[DNNL_ARG_WEIGHTS] = weights_.Get(W, g.weights_user_desc, g.weights_desc);
    // Copies of a dnnl::memory share one object, so a pointer set on g.x, g.y or g.bias also
    // reaches the copy in g.args. They are set on each run because the tensors' storage may have
    // moved.
    g.x.set_data_handle(const_cast<float*>(x));
    g.y.set_data_handle(y);
    if (bias != nullptr) g.bias.set_data_handle(const_cast<float*>(bias->template data<float>()));
    dnnl_utils::Execute(g.conv, g.args);
  }

  struct Grouped {
    ConvWindow window;
    std::vector<TIndex> x_dims, w_dims;
    bool has_bias = false;
    dnnl::convolution_forward conv;
    memory x, y, bias;
    memory::desc weights_user_desc, weights_desc;
    std::unordered_map<int, memory> args;
  };

  void EnsureGroupedPlan(const ConvWindow& window, const std::vector<TIndex>& x_dims,
                         const std::vector<TIndex>& w_dims, const std::vector<TIndex>& y_dims, bool has_bias) {
    // Stride, pads, dilation and group are not compared: they come from the window read at
    // construction. The output dims follow from what is compared.
    if (grouped_ && grouped_->x_dims == x_dims && grouped_->w_dims == w_dims && grouped_->has_bias == has_bias &&
        grouped_->window.kernel == window.kernel) {
      return;
    }
    // If building the plan throws, grouped_ stays empty and the next run starts afresh; it is set
    // only once the plan is complete.
    grouped_.reset();
    SingleThreadedKernels single;
    const auto& engine = dnnl_utils::Engine();
    auto g = std::make_unique<Grouped>();
    g->window = window;
    g->x_dims = x_dims;
    g->w_dims = w_dims;
    g->has_bias = has_bias;
    try {
      const int G = window.group;
      // oneDNN takes grouped weights as 5-D with the groups first: W {8, 3, 3, 3} in 2 groups
      // becomes {2, 4, 3, 3, 3}, with the values in the same order.
      const memory::dims w = {G, w_dims[0] / G, w_dims[1], w_dims[2], w_dims[3]};
      const memory::desc x_desc = dnnl_utils::PlainDesc(dnnl_utils::Dims(x_dims));
      const memory::desc y_desc = dnnl_utils::PlainDesc(dnnl_utils::Dims(y_dims));
      const memory::desc w_any(w, memory::data_type::f32, Tag::any);
      const memory::desc b_desc = has_bias ? dnnl_utils::PlainDesc({y_dims[1]}) : memory::desc();
      // oneDNN counts dilation from 0, so 1 here becomes 0 and 2 becomes 1. The pads go in as
      // {top, left}, then {bottom, right}.
      const dnnl::convolution_forward::desc desc(
          dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, x_desc, w_any, b_desc, y_desc,
          {window.stride[0], window.stride[1]}, {window.dilation[0] - 1, window.dilation[1] - 1},
          {window.pads[0], window.pads[1]}, {window.pads[2], window.pads[3]});
      dnnl::primitive_attr attr;
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      const dnnl::convolution_forward::primitive_desc pd(desc, attr, engine);
      dnnl_utils::EnsureJitMemory();
      g->conv = dnnl::convolution_forward(pd);
      g->x = memory(x_desc, engine, DNNL_MEMORY_NONE);
      g->y = memory(y_desc, engine, DNNL_MEMORY_NONE);
      g->weights_user_desc = dnnl_utils::PlainDesc(w);
      g->weights_desc = pd.weights_desc();
      g->args = {{DNNL_ARG_SRC, g->x},
                 {DNNL_ARG_WEIGHTS, memory()},
                 {DNNL_ARG_DST, g->y},
                 {DNNL_ARG_SCRATCHPAD, dnnl_utils::OwnedMemory(pd.scratchpad_desc())}};
      if (has_bias) {
        g->bias = memory(b_desc, engine, DNNL_MEMORY_NONE);
        g->args[DNNL_ARG_BIAS] = g->bias;
      }
    } catch (const dnnl::error& e) {
      dnnl_utils::Rethrow(e, "to make a convolution for X " + DimsText(x_dims) + " and W " + DimsText(w_dims));
    }
    grouped_ = std::move(g);
  }

  ThreadPool* pool_;
  kernels::Convolution conv_;
  SourceStamp weights_from_, bias_from_;
  dnnl_utils::Buffer blocked_in_, blocked_out_;
  std::unique_ptr<Grouped> grouped_;
  // Lives outside Grouped, so packed weights outlast a plan: if only the size of X changes and
  // oneDNN picks the same layout, they are not reordered again.
  dnnl_utils::PackedWeights weights_;
};

}  // namespace

REGISTER_CPU_OPERATOR(Conv, ConvOp<CPUContext>);
OPERATOR_SCHEMA(Conv).NumInputs(2, 3).NumOutputs(1);

}  // namespace caffe2
