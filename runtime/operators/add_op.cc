// Add: C = A + B. Without broadcast the shapes are equal; with broadcast = 1,
// B's shape is the run of A's dims that starts at `axis` (default: A's last
// B.ndim() dims) and B repeats over the others. C may be A or B.
#include "operator_utils.h"

namespace caffe2 {
namespace {

template <class Context>
class AddOp final : public Operator<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;
  AddOp(const OperatorDef& def, Workspace* ws)
      : Operator<Context>(def, ws),
        broadcast_(this->template GetSingleArgument<bool>("broadcast", false)),
        axis_(this->template GetSingleArgument<int>("axis", -1)),
        pool_(ws->GetThreadPool()) {
    EnforceOrderNCHW(*this);
  }

  bool RunOnDevice() override {
    const auto& A = Input(0);
    const auto& B = Input(1);
    TIndex pre = 1, n = A.size(), post = 1;
    if (!broadcast_) {
      CAFFE_ENFORCE(A.dims() == B.dims(), "Add: A ", DimsText(A.dims()), " and B ", DimsText(B.dims()),
                    " differ in shape; give broadcast = 1 to broadcast B");
    } else {
      const int axis = axis_ == -1 ? A.ndim() - B.ndim() : axis_;
      CAFFE_ENFORCE(axis >= 0 && axis + B.ndim() <= A.ndim(), "Add: B ", DimsText(B.dims()),
                    " does not fit into A ", DimsText(A.dims()), " at axis ", axis);
      for (int i = 0; i < B.ndim(); ++i) {
        CAFFE_ENFORCE_EQ(B.dim(i), A.dim(axis + i), "Add: B ", DimsText(B.dims()), " does not match A ",
                         DimsText(A.dims()), " at axis ", axis, " (dim ", i, " of B)");
      }
      pre = A.size_to_dim(axis);
      n = B.size();
      post = A.size_from_dim(axis + B.ndim());
    }
    const float* a = A.template data<float>();
    const float* b = B.template data<float>();
    auto* C = Output(0);
    if (static_cast<const void*>(C) == static_cast<const void*>(&B) && B.size() != A.size()) {
      // C is B and grows: keep B's values apart before C takes A's shape.
      b_copy_.assign(b, b + B.size());
      b = b_copy_.data();
    }
    C->Resize(A.dims());
    float* c = C->template mutable_data<float>();
    if (C->size() == 0) return true;
    if (!broadcast_ || (pre == 1 && post == 1)) {
      ParallelBlocks(pool_, A.size(), kParallelGrain, [=](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) c[i] = a[i] + b[i];
      });
      return true;
    }
    if (post == 1) {
      // B repeats along the leading dims: rows of n elements plus B.
      ParallelBlocks(pool_, pre, kParallelGrain / n, [=](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
          for (TIndex j = 0; j < n; ++j) c[r * n + j] = a[r * n + j] + b[j];
        }
      });
      return true;
    }
    // Rows of `post` elements, each adding one value of B.
    ParallelBlocks(pool_, pre * n, kParallelGrain / post, [=](int64_t begin, int64_t end) {
      for (int64_t r = begin; r < end; ++r) {
        const float v = b[r % n];
        const float* ar = a + r * post;
        float* cr = c + r * post;
        for (TIndex i = 0; i < post; ++i) cr[i] = ar[i] + v;
      }
    });
    return true;
  }

 private:
  const bool broadcast_;
  const int axis_;
  ThreadPool* pool_;
  std::vector<float> b_copy_;
};

}  // namespace

REGISTER_CPU_OPERATOR(Add, AddOp<CPUContext>);
OPERATOR_SCHEMA(Add).NumInputs(2).NumOutputs(1);

}  // namespace caffe2
