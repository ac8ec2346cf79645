// Flatten: Y is X as 2-D, (X.dims[0:axis] product, X.dims[axis:] product);
// any element type; in place it only changes the dims.
#include "operator_utils.h"

namespace caffe2 {
namespace {

template <class Context>
class FlattenOp final : public Operator<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;
  FlattenOp(const OperatorDef& def, Workspace* ws)
      : Operator<Context>(def, ws), axis_(this->template GetSingleArgument<int>("axis", 1)) {}

  bool RunOnDevice() override {
    const auto& X = Input(0);
    CAFFE_ENFORCE(axis_ >= 0 && axis_ <= X.ndim(), "Flatten: axis ", axis_, " is out of range for X ",
                  DimsText(X.dims()));
    const std::vector<TIndex> dims = {X.size_to_dim(axis_), X.size_from_dim(axis_)};
    auto* Y = Output(0);
    if (static_cast<const void*>(Y) != static_cast<const void*>(&X)) Y->CopyFrom(X, &context_);
    Y->Reshape(dims);
    return true;
  }

 private:
  const int axis_;
};

}  // namespace

REGISTER_CPU_OPERATOR(Flatten, FlattenOp<CPUContext>);
OPERATOR_SCHEMA(Flatten).NumInputs(1).NumOutputs(1);

}  // namespace caffe2
