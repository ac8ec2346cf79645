// MaxPool and AveragePool: 2-D, NCHW, on oneDNN. Padded positions never
// count: a max ignores them, an average divides by the number of input
// elements under the window. Channels are independent: the pool runs tiles
// of consecutive channels of one image, each a single-threaded primitive.
#include "conv_pool_op_base.h"
#include "dnnl_utils.h"
#include "operator_utils.h"

namespace caffe2 {
namespace {

using dnnl::memory;

// The algorithm is fixed at compile time, so both operators share the tiling. The plan is kept
// between runs and rebuilt when X's dims or the kernel change.
template <class Context, dnnl::algorithm kAlgorithm>
class PoolOp final : public ConvPoolOpBase<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;
  using Base = ConvPoolOpBase<Context>;

  PoolOp(const OperatorDef& def, Workspace* ws) : Base(def, ws), pool_(ws->GetThreadPool()) {
    const std::string& type = this->type();
    const ConvWindow& w = this->window_;
    CAFFE_ENFORCE(w.global_pooling || w.has_kernel, type, ": needs a kernel or global_pooling");
    CAFFE_ENFORCE(w.dilation[0] == 1 && w.dilation[1] == 1, type, ": dilation is not supported");
    CAFFE_ENFORCE_EQ(w.group, 1, type, ": group is not an argument of pooling");
    CAFFE_ENFORCE(!this->template GetSingleArgument<bool>("count_include_pad", false), type,
                  ": count_include_pad is not supported; padded elements are never counted");
    if (w.has_kernel) {
      // Pads 0 and 2 lie along the height and 1 and 3 along the width, hence i % 2. A window
      // wholly in the padding would give an average nothing to divide by.
      for (int i = 0; i < 4; ++i) {
        CAFFE_ENFORCE_LT(w.pads[i], w.kernel[i % 2], type,
                         ": each pad must be smaller than the kernel, so that every window covers input");
      }
    }
    // Tiles write Y while others still read X, so the two must be different blobs.
    EnforceNotInPlace(*this, 0, {0});
  }

  bool RunOnDevice() override {
    const std::string& type = this->type();
    const auto& X = Input(0);
    CAFFE_ENFORCE_EQ(X.ndim(), 4, type, ": X must be 4-D (N, C, H, W), got ", DimsText(X.dims()));
    CAFFE_ENFORCE(X.dim(2) > 0 && X.dim(3) > 0, type, ": X ", DimsText(X.dims()), " has no pixels");
    // The kernel becomes the whole image on each run. It must be set before OutputHW and
    // EnsurePlan, which depend on it, and the limit keeps the casts to int from overflowing.
    if (this->window_.global_pooling) {
      CAFFE_ENFORCE(X.dim(2) <= INT32_MAX && X.dim(3) <= INT32_MAX, type, ": X ", DimsText(X.dims()), " is too large");
      this->window_.kernel = {static_cast<int>(X.dim(2)), static_cast<int>(X.dim(3))};
    }
    const auto out = this->OutputHW(X.dim(2), X.dim(3));
    auto* Y = Output(0);
    Y->Resize(X.dim(0), X.dim(1), out[0], out[1]);
    float* y = Y->template mutable_data<float>();
    // Leaves before EnsurePlan, which divides by the number of images and would get zero channels
    // per tile if C were 0.
    if (Y->size() == 0) return true;

    EnsurePlan(X.dims(), Y->dims());
    const float* x = X.template data<float>();
    const TIndex C = X.dim(1), in_plane = X.dim(2) * X.dim(3), out_plane = out[0] * out[1];
    // Rounded up to count a short last tile: C = 10 with 4 channels per tile gives 3 tiles, of 4,
    // 4 and 2 channels.
    const TIndex per_image = (C + plan_->channels - 1) / plan_->channels;
    pool_->run(
        [&](size_t t) {
          // Tasks number the tiles image by image. With 3 tiles per image and C = 10, task 4 is
          // image 1 from channel 4, so it starts at plane 14.
          const TIndex n = static_cast<TIndex>(t) / per_image;
          const TIndex c0 = static_cast<TIndex>(t) % per_image * plan_->channels;
          // Fewer channels left than a whole tile means the short last one: at c0 = 8 of 10, only
          // 2 of 4 remain.
          const int variant = C - c0 < plan_->channels ? 1 : 0;
          Variant& v = plan_->variants[variant];
          auto& ctx = v.contexts[static_cast<size_t>(ThreadPool::CurrentThreadIndex())];
          // Made by the first tile of this variant that the thread runs. Later tiles only move the
          // two data handles, while the scratchpad keeps its own storage.
          if (!ctx.made) {
            ctx.x = memory(v.x_desc, dnnl_utils::Engine(), DNNL_MEMORY_NONE);
            ctx.y = memory(v.y_desc, dnnl_utils::Engine(), DNNL_MEMORY_NONE);
            ctx.scratchpad = dnnl_utils::OwnedMemory(v.scratchpad_desc);
            ctx.made = true;
          }
          ctx.x.set_data_handle(const_cast<float*>(x + (n * C + c0) * in_plane));
          ctx.y.set_data_handle(y + (n * C + c0) * out_plane);
          dnnl_exec_arg_t args[3] = {{DNNL_ARG_SRC, ctx.x.get()},
                                     {DNNL_ARG_DST, ctx.y.get()},
                                     {DNNL_ARG_SCRATCHPAD, ctx.scratchpad.get()}};
          dnnl_utils::ExecuteArgs(v.primitive, 3, args, type.c_str());
        },
        static_cast<size_t>(X.dim(0) * per_image));
    return true;
  }

 private:
  // Belongs to one thread, because the handles of x and y change with each tile.
  struct TileContext {
    bool made = false;
    memory x, y, scratchpad;
  };
  struct Variant {
    dnnl::pooling_forward primitive;
    memory::desc x_desc, y_desc, scratchpad_desc;
    std::vector<TileContext> contexts;  // one per thread of the pool
  };
  // x_dims and kernel are the key under which the plan is reused.
  struct Plan {
    std::vector<TIndex> x_dims;
    std::array<int, 2> kernel{};
    TIndex channels = 0;  // per tile
    // The second stays empty when the tile size divides C, and no task selects it then.
    Variant variants[2];  // whole tiles, and the last of an image
  };

  void EnsurePlan(const std::vector<TIndex>& x_dims, const std::vector<TIndex>& y_dims) {
    if (plan_ && plan_->x_dims == x_dims && plan_->kernel == this->window_.kernel) return;
    // A failure below leaves no plan, so the next run tries again.
    plan_.reset();
    SingleThreadedKernels single;
    const auto& engine = dnnl_utils::Engine();
    auto plan = std::make_unique<Plan>();
    plan->x_dims = x_dims;
    plan->kernel = this->window_.kernel;
    const TIndex C = x_dims[1];
    // About four tiles a thread, and not tiny ones.
    const TIndex elements = std::max<TIndex>(1, x_dims[2] * x_dims[3]);
    const TIndex threads = pool_->getNumThreads();
    // With 4 threads and X of (8, 64, 56, 56), this gives 2 tiles of 32 channels per image, 16 in
    // all; a single image gets 16 tiles of 4. The floor of about 4096 input elements per tile puts
    // all channels of a 1 x 1 image in one tile.
    const TIndex tasks_per_image = std::max<TIndex>(1, std::min<TIndex>(C, (4 * threads + x_dims[0] - 1) / x_dims[0]));
    plan->channels = std::max<TIndex>((C + tasks_per_image - 1) / tasks_per_image, std::min<TIndex>(C, (4096 + elements - 1) / elements));
    try {
      const ConvWindow& w = this->window_;
      for (int variant = 0; variant < 2; ++variant) {
        // The remainder is 0 when the tiles come out even, and a primitive with no channels is not
        // made.
        const TIndex channels = variant == 0 ? plan->channels : C % plan->channels;
        if (channels == 0) continue;
        // Plain layouts on both sides let a tile point straight into X and Y without copying.
        const memory::desc x_desc = dnnl_utils::PlainDesc({1, channels, x_dims[2], x_dims[3]});
        const memory::desc y_desc = dnnl_utils::PlainDesc({1, channels, y_dims[2], y_dims[3]});
        const dnnl::pooling_forward::desc desc(dnnl::prop_kind::forward_inference, kAlgorithm, x_desc, y_desc,
                                               {w.stride[0], w.stride[1]}, {w.kernel[0], w.kernel[1]},
                                               {w.pads[0], w.pads[1]}, {w.pads[2], w.pads[3]});
        dnnl::primitive_attr attr;
        // Tiles of one variant run at the same time on a shared primitive, so the scratchpad comes
        // from each thread's context.
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        const dnnl::pooling_forward::primitive_desc pd(desc, attr, engine);
        Variant& v = plan->variants[variant];
        dnnl_utils::EnsureJitMemory();
        v.primitive = dnnl::pooling_forward(pd);
        v.x_desc = x_desc;
        v.y_desc = y_desc;
        v.scratchpad_desc = pd.scratchpad_desc();
        v.contexts.resize(static_cast<size_t>(threads));
      }
    } catch (const dnnl::error& e) {
      dnnl_utils::Rethrow(e, "to make " + this->type() + " for X " + DimsText(x_dims));
    }
    plan_ = std::move(plan);
  }

  ThreadPool* pool_;
  std::unique_ptr<Plan> plan_;
};

}  // namespace

REGISTER_CPU_OPERATOR(MaxPool, PoolOp<CPUContext, dnnl::algorithm::pooling_max>);
// In a 3 x 3 window with padding 1, the corner output covers 4 input elements and is divided by 4,
// not 9.
REGISTER_CPU_OPERATOR(AveragePool, PoolOp<CPUContext, dnnl::algorithm::pooling_avg_exclude_padding>);
OPERATOR_SCHEMA(MaxPool).NumInputs(1).NumOutputs(1);
OPERATOR_SCHEMA(AveragePool).NumInputs(1).NumOutputs(1);

}  // namespace caffe2
