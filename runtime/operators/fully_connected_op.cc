// FC: Y = X * W^T + b, with X flattened to (M, K) at `axis` and W to (N, K)
// at `axis_w`. The outputs are split into chunks of consecutive columns,
// each an inner product of its own (single-threaded, with its rows of W
// packed once into the primitive's layout) that the pool runs.
#include <algorithm>
#include <cstring>

#include "../kernels/kernel_utils.h"
#include "dnnl_utils.h"
#include "operator_utils.h"

namespace caffe2 {
namespace {

using dnnl::memory;

// Holds one plan of primitives and packed weights for a single (M, N, K), rebuilt when that shape
// changes. The weights are packed again only when the tensor or its version changes, so repeated
// runs with one shape go straight to the chunks.
template <class Context>
class FullyConnectedOp final : public Operator<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;

  FullyConnectedOp(const OperatorDef& def, Workspace* ws)
      : Operator<Context>(def, ws),
        axis_(this->template GetSingleArgument<int>("axis", 1)),
        axis_w_(this->template GetSingleArgument<int>("axis_w", 1)),
        pool_(ws->GetThreadPool()) {
    // Y may not share a blob with any input, as chunks write their columns while others still read
    // X, W or the bias.
    EnforceNotInPlace(*this, 0, {0, 1, 2});
    // Weights that are there already are packed now, for one row of input
    // (a request's usual shape), rather than on the first run.
    try {
      const Blob& w_blob = InputBlob(1);
      if (w_blob.IsType<TensorCPU>()) {
        const TensorCPU& W = w_blob.Get<TensorCPU>();
        // The range check must come before the axis is canonicalised. A non-empty W also means K
        // is not 0, which EnsurePlan divides by.
        if (W.IsType<float>() && W.size() > 0 && axis_w_ >= -W.ndim() && axis_w_ < W.ndim()) {
          const int axis_w = W.canonical_axis_index(axis_w_);
          // A run with another M replaces this plan and packs the weights again.
          EnsurePlan(1, W.size_to_dim(axis_w), W.size_from_dim(axis_w));
          PackIfChanged(W);
        }
      }
    } catch (const std::exception&) {
      // Dropping the plan makes the first run build and pack everything anew.
      plan_.reset();  // the run reports what is wrong
    }
  }

  bool RunOnDevice() override {
    const auto& X = Input(0);
    const auto& W = Input(1);
    const auto& b = Input(2);
    CAFFE_ENFORCE(axis_ >= -X.ndim() && axis_ < X.ndim(), "FC: axis ", axis_,
                  " is out of range for X ", DimsText(X.dims()));
    CAFFE_ENFORCE(axis_w_ >= -W.ndim() && axis_w_ < W.ndim(), "FC: axis_w ", axis_w_,
                  " is out of range for W ", DimsText(W.dims()));
    const int axis = X.canonical_axis_index(axis_);
    const int axis_w = W.canonical_axis_index(axis_w_);
    // The dims before the axis multiply to M, the rest to K: X of (2, 3, 4) at axis 1 gives M = 2
    // and K = 12, so W must flatten to (N, 12).
    const TIndex M = X.size_to_dim(axis), K = X.size_from_dim(axis);
    const TIndex N = W.size_to_dim(axis_w), KW = W.size_from_dim(axis_w);
    CAFFE_ENFORCE_EQ(K, KW, "FC: X ", DimsText(X.dims()), " flattened at axis ", axis, " has K = ", K,
                     " columns, but W ", DimsText(W.dims()), " flattened at axis_w ", axis_w, " has ", KW);
    CAFFE_ENFORCE(b.ndim() == 1 && b.dim(0) == N, "FC: the bias must hold one value per output (", N,
                  "), got ", DimsText(b.dims()));

    // Y keeps X's leading dims rather than the flattened M: X of (2, 3, 4) at axis 2 gives Y of
    // (2, 3, N).
    std::vector<TIndex> y_dims(X.dims().begin(), X.dims().begin() + axis);
    y_dims.push_back(N);
    auto* Y = Output(0);
    Y->Resize(y_dims);
    float* y = Y->template mutable_data<float>();
    // M or N is 0 here, and no plan is made for an empty output.
    if (Y->size() == 0) return true;
    const float* bias = b.template data<float>();
    // A product over no columns is 0, so each row is just the bias. EnsurePlan cannot take this
    // case, as it divides by K.
    if (K == 0) {
      for (TIndex i = 0; i < M; ++i) std::copy(bias, bias + N, y + i * N);
      return true;
    }

    // The plan comes first: packing writes into its chunks, and a new plan clears weights_from_ so
    // that the packing really happens.
    EnsurePlan(M, N, K);
    PackIfChanged(W);
    const float* x = X.template data<float>();
    Plan& p = *plan_;
    // Chunks cover disjoint columns of Y, so the tasks need no locking between them.
    pool_->run([&](size_t t) { RunChunk(p, t, x, bias, y); }, p.chunks.size());
    return true;
  }

 private:
  // Memory objects for one thread and one variant. Their data handles are changed for each chunk,
  // so two threads must not share them.
  struct TileContext {
    bool made = false;
    memory x, bias, y, scratchpad;
  };
  // The primitive for one chunk width, shared by the chunks of that width.
  struct Variant {
    TIndex columns = 0;
    dnnl::inner_product_forward primitive;
    memory::desc x_desc, weights_desc, bias_desc, y_desc, scratchpad_desc;
    std::vector<TileContext> contexts;  // one per thread of the pool
  };
  // Outputs n0 onwards, as many as the variant has columns, with their own packed rows of W.
  struct Chunk {
    TIndex n0 = 0;
    int variant = 0;
    memory weights;
  };
  struct Plan {
    TIndex M = 0, N = 0, K = 0;
    std::vector<Variant> variants;  // whole chunks, and the last one
    std::vector<Chunk> chunks;
  };

  void RunChunk(Plan& p, size_t t, const float* x, const float* bias, float* y) {
    Chunk& chunk = p.chunks[t];
    Variant& v = p.variants[static_cast<size_t>(chunk.variant)];
    // The index must be below the thread count that sized contexts in EnsurePlan.
    TileContext& ctx = v.contexts[static_cast<size_t>(ThreadPool::CurrentThreadIndex())];
    const auto& engine = dnnl_utils::Engine();
    if (!ctx.made) {
      // DNNL_MEMORY_NONE makes a memory object without a buffer; the real pointers are set below
      // before each execution. Only the scratchpad owns storage.
      ctx.x = memory(v.x_desc, engine, DNNL_MEMORY_NONE);
      ctx.bias = memory(v.bias_desc, engine, DNNL_MEMORY_NONE);
      ctx.y = memory(v.y_desc, engine, DNNL_MEMORY_NONE);
      ctx.scratchpad = dnnl_utils::OwnedMemory(v.scratchpad_desc);
      ctx.made = true;
    }
    // One row of outputs is written in place; more rows go through a
    // buffer, since a chunk's columns are not contiguous in Y then.
    float* out = p.M == 1 ? y + chunk.n0 : kernels::ThreadScratch(0, v.y_desc.get_size());
    // Each chunk reads all of X but only its own part of the bias. The const_cast is needed
    // because oneDNN takes a non-const pointer even for inputs.
    ctx.x.set_data_handle(const_cast<float*>(x));
    ctx.bias.set_data_handle(const_cast<float*>(bias + chunk.n0));
    ctx.y.set_data_handle(out);
    dnnl_exec_arg_t args[5] = {{DNNL_ARG_SRC, ctx.x.get()},
                               {DNNL_ARG_WEIGHTS, chunk.weights.get()},
                               {DNNL_ARG_BIAS, ctx.bias.get()},
                               {DNNL_ARG_DST, ctx.y.get()},
                               {DNNL_ARG_SCRATCHPAD, ctx.scratchpad.get()}};
    dnnl_utils::ExecuteArgs(v.primitive, 5, args, "FC");
    if (p.M > 1) {
      for (TIndex i = 0; i < p.M; ++i) {
        // With N = 20, a chunk at n0 = 16 has 4 columns, so row i goes to y + i * 20 + 16.
        std::memcpy(y + i * p.N + chunk.n0, out + i * v.columns, static_cast<size_t>(v.columns) * sizeof(float));
      }
    }
  }

  // Needs a plan whose N and K match W.
  void PackIfChanged(const TensorCPU& W) {
    if (weights_from_ == &W && weights_version_ == W.version()) return;
    // Cleared before packing, so that an exception halfway leaves the weights marked as not
    // packed.
    weights_from_ = nullptr;
    const float* w = W.template data<float>();
    Plan& p = *plan_;
    pool_->run(
        [&](size_t t) {
          Chunk& chunk = p.chunks[t];
          const Variant& v = p.variants[static_cast<size_t>(chunk.variant)];
          // The rows of the flattened W are contiguous, so a chunk's source is a plain (columns,
          // K) block starting at row n0.
          memory user(dnnl_utils::PlainDesc({v.columns, p.K}), dnnl_utils::Engine(),
                      const_cast<float*>(w + chunk.n0 * p.K));
          dnnl_utils::Reorder(user, chunk.weights);
        },
        p.chunks.size());
    weights_from_ = &W;
    weights_version_ = W.version();
  }

  void EnsurePlan(TIndex M, TIndex N, TIndex K) {
    if (plan_ && plan_->M == M && plan_->N == N && plan_->K == K) return;
    // The old plan goes first: its packed weights are not held beside the new ones, and a failure
    // below leaves no plan of the wrong shape.
    plan_.reset();
    weights_from_ = nullptr;
    SingleThreadedKernels single;
    const auto& engine = dnnl_utils::Engine();
    auto plan = std::make_unique<Plan>();
    plan->M = M;
    plan->N = N;
    plan->K = K;
    // About four chunks a thread; a chunk streams its rows of W.
    const TIndex threads = pool_->getNumThreads();
    // With 4 threads, N = 1000 and K = 512, this gives 63 columns. The floor of 65536 weights per
    // chunk raises it to 128, already a multiple of 8, so there are 7 chunks of 128 and one of
    // 104.
    TIndex columns = (N + 4 * threads - 1) / (4 * threads);
    columns = std::max<TIndex>(columns, std::min<TIndex>(N, (65536 + K - 1) / K));
    columns = std::min(N, (columns + 7) / 8 * 8);
    try {
      for (TIndex n0 = 0; n0 < N; n0 += columns) {
        const TIndex count = std::min(columns, N - n0);
        int variant = -1;
        // Only the last chunk can be narrower, so at most two variants are made.
        for (size_t k = 0; k < plan->variants.size(); ++k) {
          if (plan->variants[k].columns == count) variant = static_cast<int>(k);
        }
        if (variant < 0) {
          Variant v;
          v.columns = count;
          v.x_desc = dnnl_utils::PlainDesc({M, K});
          v.y_desc = dnnl_utils::PlainDesc({M, count});
          v.bias_desc = dnnl_utils::PlainDesc({count});
          // The tag "any" lets oneDNN choose the layout of the weights. It is read back from the
          // primitive descriptor below and is what PackIfChanged reorders into.
          const memory::desc w_any({count, K}, memory::data_type::f32, memory::format_tag::any);
          const dnnl::inner_product_forward::desc desc(dnnl::prop_kind::forward_inference, v.x_desc, w_any,
                                                       v.bias_desc, v.y_desc);
          dnnl::primitive_attr attr;
          // Threads share a primitive at the same time, so each passes a scratchpad of its own.
          attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
          const dnnl::inner_product_forward::primitive_desc pd(desc, attr, engine);
          dnnl_utils::EnsureJitMemory();
          v.primitive = dnnl::inner_product_forward(pd);
          v.weights_desc = pd.weights_desc();
          v.scratchpad_desc = pd.scratchpad_desc();
          v.contexts.resize(static_cast<size_t>(threads));
          plan->variants.push_back(std::move(v));
          variant = static_cast<int>(plan->variants.size()) - 1;
        }
        // The buffer has no weights in it until PackIfChanged fills it.
        plan->chunks.push_back({n0, variant, dnnl_utils::OwnedMemory(plan->variants[static_cast<size_t>(variant)].weights_desc)});
      }
    } catch (const dnnl::error& e) {
      dnnl_utils::Rethrow(e, "to make an inner product of M=" + std::to_string(M) + ", N=" + std::to_string(N) +
                                 ", K=" + std::to_string(K));
    }
    // Installed only once complete, so an exception above never leaves a partial plan.
    plan_ = std::move(plan);
  }

  // Both axes are kept as given, possibly negative, since resolving them takes the number of dims
  // of the actual tensor.
  const int axis_;
  const int axis_w_;
  ThreadPool* pool_;
  std::unique_ptr<Plan> plan_;
  // Compared by address only, never read through; null means that the plan's chunks must be
  // packed.
  const TensorCPU* weights_from_ = nullptr;
  uint64_t weights_version_ = 0;
};

}  // namespace

REGISTER_CPU_OPERATOR(FC, FullyConnectedOp<CPUContext>);
OPERATOR_SCHEMA(FC).NumInputs(3).NumOutputs(1);

}  // namespace caffe2
