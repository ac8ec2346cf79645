// Operators that make tensors from their arguments: the initialisation net's
// parameter fills and constant fills.
#include <algorithm>
#include <cstring>
#include <limits>

#include "caffe2/core/operator.h"
#include "operator_utils.h"

namespace caffe2 {
namespace {

// Output dims: the `shape` argument, or the dims of the one input when given.
std::vector<TIndex> FillShape(OperatorBase& op) {
  // An input supplies only its dims; its values are not read. Dims {2, 3} with extra_shape {4}
  // give {2, 3, 4}. Each form rejects the other's argument, so neither is silently ignored.
  if (op.InputSize() == 1) {
    CAFFE_ENFORCE(!op.HasArgument("shape"), "Cannot set the shape argument and pass in an input at the same time");
    const auto& dims = op.Input<TensorCPU>(0).dims();
    std::vector<TIndex> shape(dims.begin(), dims.end());
    for (int64_t d : op.GetRepeatedArgument<int64_t>("extra_shape")) shape.push_back(d);
    return shape;
  }
  CAFFE_ENFORCE(!op.HasArgument("extra_shape"), "extra_shape needs an input tensor");
  return op.GetRepeatedArgument<int64_t>("shape");
}

template <typename T>
class GivenTensorFillOp final : public Operator<CPUContext> {
 public:
  GivenTensorFillOp(const OperatorDef& def, Workspace* ws) : Operator<CPUContext>(def, ws), pool_(ws->GetThreadPool()) {
    // Only the pointer is kept, and each run reads the values through it, so the argument must
    // live as long as the operator.
    values_ = GetArgument("values");
    CAFFE_ENFORCE(values_ != nullptr, "GivenTensorFill needs the values argument");
  }

  bool RunOnDevice() override {
    const std::vector<TIndex> shape = FillShape(*this);
    const int64_t expected = tensor_detail::CheckedSize(shape);
    const int64_t given = Count();
    // Has to come before CopyValues, which writes as many elements as the argument holds and does
    // not look at the output's size. A mismatch also throws before the output is resized.
    CAFFE_ENFORCE_EQ(given, expected, "GivenTensorFill: the values argument holds ", given,
                     " values, but the shape needs ", expected);
    auto* output = Output(0);
    output->Resize(shape);
    T* dst = output->template mutable_data<T>();
    CopyValues(dst);
    return true;
  }

 private:
  // Counts only the field that belongs to T. Integers given to the float fill count as 0 values
  // and so fail the size check, unless the shape is empty too.
  int64_t Count() const {
    if constexpr (std::is_same_v<T, float>) return values_->floats_size();
    else return values_->ints_size();
  }
  // Straight from the message into the tensor: one copy of the parameters,
  // in blocks on the pool, which also spreads the new storage's first-touch
  // faults.
  void CopyValues(T* dst) const {
    if constexpr (std::is_same_v<T, float>) {
      const float* src = values_->floats().data();
      // begin and end count floats, not bytes: a block from 100 to 300 copies 800 bytes.
      ParallelBlocks(pool_, values_->floats_size(), int64_t{1} << 18, [=](int64_t begin, int64_t end) {
        std::memcpy(dst + begin, src + begin, static_cast<size_t>(end - begin) * sizeof(float));
      });
    } else {
      // Integers are stored as 64-bit values and narrowed one at a time: 3000000000 throws for
      // int32_t but passes for int64_t. A throw midway leaves the output resized and partly
      // filled.
      for (int64_t v : values_->ints()) {
        CAFFE_ENFORCE(v >= std::numeric_limits<T>::lowest() && v <= std::numeric_limits<T>::max(),
                      "GivenTensorFill: value ", v, " does not fit the element type");
        *dst++ = static_cast<T>(v);
      }
    }
  }

  const Argument* values_;
  ThreadPool* pool_;
};

// The constructor settles the element type and checks the value, so bad arguments fail when the
// net is built; a run only works out the shape and fills it.
class ConstantFillOp final : public Operator<CPUContext> {
 public:
  ConstantFillOp(const OperatorDef& def, Workspace* ws) : Operator<CPUContext>(def, ws) {
    dtype_ = GetSingleArgument<int>("dtype", TensorProto::FLOAT);
    // Without a dtype, the kind of value decides.
    if (!HasArgument("dtype") && HasArgument("value")) {
      // An integer value of 5 without a dtype gives an INT64 tensor, not a float one. With neither
      // dtype nor value the output is float zeros.
      if (HasSingleArgumentOfType<float>("value")) dtype_ = TensorProto::FLOAT;
      else if (HasSingleArgumentOfType<int64_t>("value")) dtype_ = TensorProto::INT64;
      else CAFFE_THROW("ConstantFill: argument value holds neither a float nor an integer");
    }
    switch (dtype_) {
      case TensorProto::FLOAT:
        fvalue_ = GetSingleArgument<float>("value", 0.0f);
        break;
      case TensorProto::INT32:
      case TensorProto::INT64:
      case TensorProto::BOOL:
        // The three integer kinds share ivalue_. INT32 alone needs the range check, as INT64 takes
        // the value whole and BOOL only asks whether it is nonzero.
        ivalue_ = GetSingleArgument<int64_t>("value", 0);
        if (dtype_ == TensorProto::INT32) {
          CAFFE_ENFORCE(ivalue_ >= std::numeric_limits<int32_t>::lowest() &&
                            ivalue_ <= std::numeric_limits<int32_t>::max(),
                        "ConstantFill: value ", ivalue_, " does not fit int32");
        }
        break;
      default:
        CAFFE_THROW("ConstantFill: unsupported dtype ", dtype_);
    }
  }

  bool RunOnDevice() override {
    auto* output = Output(0);
    // The shape is worked out anew on each run, since the input's dims may have changed.
    output->Resize(FillShape(*this));
    switch (dtype_) {
      case TensorProto::FLOAT:
        Fill(output->mutable_data<float>(), output->size(), fvalue_);
        break;
      case TensorProto::INT32:
        // The cast loses nothing, because the constructor has rejected values outside int32.
        Fill(output->mutable_data<int32_t>(), output->size(), static_cast<int32_t>(ivalue_));
        break;
      case TensorProto::INT64:
        Fill(output->mutable_data<int64_t>(), output->size(), ivalue_);
        break;
      case TensorProto::BOOL:
        Fill(output->mutable_data<bool>(), output->size(), ivalue_ != 0);
        break;
    }
    return true;
  }

 private:
  template <typename T>
  static void Fill(T* data, int64_t n, T value) {
    std::fill(data, data + n, value);
  }

  // Selects which of the two values below is used; the other keeps its 0.
  int dtype_;
  float fvalue_ = 0;
  int64_t ivalue_ = 0;
};

}  // namespace

REGISTER_CPU_OPERATOR(GivenTensorFill, GivenTensorFillOp<float>);
// Both integer fills read the same 64-bit field of the argument and differ only in the element
// type they write.
REGISTER_CPU_OPERATOR(GivenTensorIntFill, GivenTensorFillOp<int32_t>);
REGISTER_CPU_OPERATOR(GivenTensorInt64Fill, GivenTensorFillOp<int64_t>);
REGISTER_CPU_OPERATOR(ConstantFill, ConstantFillOp);
OPERATOR_SCHEMA(GivenTensorFill).NumInputs(0, 1).NumOutputs(1);
OPERATOR_SCHEMA(GivenTensorIntFill).NumInputs(0, 1).NumOutputs(1);
OPERATOR_SCHEMA(GivenTensorInt64Fill).NumInputs(0, 1).NumOutputs(1);
OPERATOR_SCHEMA(ConstantFill).NumInputs(0, 1).NumOutputs(1);

}  // namespace caffe2
