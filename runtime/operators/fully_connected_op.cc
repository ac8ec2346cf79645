// FC: Y = X * W^T + b, with X flattened to (M, K) at `axis` and W to (N, K)
// at `axis_w`; oneDNN inner product with weights kept in its own layout.
#include <algorithm>
#include <optional>

#include "dnnl_utils.h"
#include "operator_utils.h"

namespace caffe2 {
namespace {

using dnnl::memory;

// Builds a oneDNN plan for one (M, N, K) and reuses it while these stay the same, rebinding the
// data pointers on each run. RunOnDevice checks the shapes and settles the empty cases itself, so
// the primitive is made only for sizes above 0.
template <class Context>
class FullyConnectedOp final : public Operator<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;

  FullyConnectedOp(const OperatorDef& def, Workspace* ws)
      : Operator<Context>(def, ws),
        axis_(this->template GetSingleArgument<int>("axis", 1)),
        axis_w_(this->template GetSingleArgument<int>("axis_w", 1)) {
    EnforceNotInPlace(*this, 0, {0, 1, 2});
  }

  bool RunOnDevice() override {
    const auto& X = Input(0);
    const auto& W = Input(1);
    const auto& b = Input(2);
    // Negative axes count from the end, so -1 is the last dimension. An axis equal to ndim is
    // refused, which means at least one dimension goes into K.
    CAFFE_ENFORCE(axis_ >= -X.ndim() && axis_ < X.ndim(), "FC: axis ", axis_,
                  " is out of range for X ", DimsText(X.dims()));
    CAFFE_ENFORCE(axis_w_ >= -W.ndim() && axis_w_ < W.ndim(), "FC: axis_w ", axis_w_,
                  " is out of range for W ", DimsText(W.dims()));
    const int axis = X.canonical_axis_index(axis_);
    const int axis_w = W.canonical_axis_index(axis_w_);
    // X of (2, 3, 4, 4) at axis 1 gives M = 2 and K = 48; W of (10, 48) then gives N = 10.
    const TIndex M = X.size_to_dim(axis), K = X.size_from_dim(axis);
    const TIndex N = W.size_to_dim(axis_w), KW = W.size_from_dim(axis_w);
    CAFFE_ENFORCE_EQ(K, KW, "FC: X ", DimsText(X.dims()), " flattened at axis ", axis, " has K = ", K,
                     " columns, but W ", DimsText(W.dims()), " flattened at axis_w ", axis_w, " has ", KW);
    CAFFE_ENFORCE(b.ndim() == 1 && b.dim(0) == N, "FC: the bias must hold one value per output (", N,
                  "), got ", DimsText(b.dims()));

    // Y keeps the leading dims of X instead of their product: X of (2, 5, 8) at axis 2 with N = 4
    // gives Y (2, 5, 4), which the primitive fills as a (10, 4) matrix.
    std::vector<TIndex> y_dims(X.dims().begin(), X.dims().begin() + axis);
    y_dims.push_back(N);
    auto* Y = Output(0);
    Y->Resize(y_dims);
    float* y = Y->template mutable_data<float>();
    if (Y->size() == 0) return true;
    const float* bias = b.template data<float>();
    // A sum over no columns is 0, so each row of Y is just the bias.
    if (K == 0) {
      for (TIndex i = 0; i < M; ++i) std::copy(bias, bias + N, y + i * N);
      return true;
    }

    EnsurePlan(M, N, K);
    Plan& p = *plan_;
    // Must follow EnsurePlan, since the plan decides the layout the weights are packed into. It
    // replaces the empty memory put in args when the plan was made.
    p.args[DNNL_ARG_WEIGHTS] = weights_.Get(W, p.weights_user_desc, p.weights_desc);
    // args holds handles to these same memory objects, so a pointer set here reaches the primitive
    // without touching the map.
    p.x.set_data_handle(const_cast<float*>(X.template data<float>()));
    p.bias.set_data_handle(const_cast<float*>(bias));
    p.y.set_data_handle(y);
    dnnl_utils::Execute(p.ip, p.args);
    return true;
  }

 private:
  struct Plan {
    TIndex M = 0, N = 0, K = 0;
    dnnl::inner_product_forward ip;
    memory x, bias, y;
    memory::desc weights_user_desc, weights_desc;
    std::unordered_map<int, memory> args;
  };

  void EnsurePlan(TIndex M, TIndex N, TIndex K) {
    if (plan_ && plan_->M == M && plan_->N == N && plan_->K == K) return;
    // Drops the old plan first: its scratchpad is freed before the new one is allocated, and a
    // failed build leaves no plan behind.
    plan_.reset();
    const auto& engine = dnnl_utils::Engine();
    auto plan = std::make_unique<Plan>();
    plan->M = M;
    plan->N = N;
    plan->K = K;
    try {
      const memory::desc x_desc = dnnl_utils::PlainDesc({M, K});
      const memory::desc y_desc = dnnl_utils::PlainDesc({M, N});
      const memory::desc b_desc = dnnl_utils::PlainDesc({N});
      // The tag any lets oneDNN choose the weight layout; X, b and Y stay row-major, so they are
      // used without a reorder.
      const memory::desc w_any({N, K}, memory::data_type::f32, memory::format_tag::any);
      const dnnl::inner_product_forward::desc desc(dnnl::prop_kind::forward_inference, x_desc, w_any, b_desc,
                                                   y_desc);
      dnnl::primitive_attr attr;
      // In user mode the scratchpad is passed in through args, so it is allocated once with the
      // plan.
      attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      const dnnl::inner_product_forward::primitive_desc pd(desc, attr, engine);
      plan->ip = dnnl::inner_product_forward(pd);
      // Made without a buffer; RunOnDevice sets the pointer before each execution.
      plan->x = memory(pd.src_desc(), engine, DNNL_MEMORY_NONE);
      plan->bias = memory(pd.bias_desc(), engine, DNNL_MEMORY_NONE);
      plan->y = memory(pd.dst_desc(), engine, DNNL_MEMORY_NONE);
      plan->weights_user_desc = dnnl_utils::PlainDesc({N, K});
      plan->weights_desc = pd.weights_desc();
      plan->args = {{DNNL_ARG_SRC, plan->x},
                    {DNNL_ARG_WEIGHTS, memory()},
                    {DNNL_ARG_BIAS, plan->bias},
                    {DNNL_ARG_DST, plan->y},
                    {DNNL_ARG_SCRATCHPAD, dnnl_utils::OwnedMemory(pd.scratchpad_desc())}};
    } catch (const dnnl::error& e) {
      dnnl_utils::Rethrow(e, "to make an inner product of M=" + std::to_string(M) + ", N=" + std::to_string(N) +
                                 ", K=" + std::to_string(K));
    }
    plan_ = std::move(plan);
  }

  const int axis_;
  const int axis_w_;
  std::unique_ptr<Plan> plan_;
  // Kept outside the plan, so a new M causes another reorder only if oneDNN then picks a different
  // weight layout.
  dnnl_utils::PackedWeights weights_;
};

}  // namespace

REGISTER_CPU_OPERATOR(FC, FullyConnectedOp<CPUContext>);
OPERATOR_SCHEMA(FC).NumInputs(3).NumOutputs(1);

}  // namespace caffe2
