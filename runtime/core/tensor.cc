#include "caffe2/core/tensor.h"

#include <cstdlib>
#include <new>

namespace caffe2 {
namespace tensor_detail {

int64_t CheckedSize(const std::vector<TIndex>& dims) {
  int64_t size = 1;
  for (size_t i = 0; i < dims.size(); ++i) {
    CAFFE_ENFORCE_GE(dims[i], 0, "Tensor dimension ", i, " is negative");
    if (dims[i] != 0 && size > std::numeric_limits<int64_t>::max() / dims[i]) {
      CAFFE_THROW("Tensor dimensions overflow the element count");
    }
    size *= dims[i];
  }
  return size;
}

}  // namespace tensor_detail

CPUContext::CPUContext(const DeviceOption& option) {
  CAFFE_ENFORCE_EQ(option.device_type(), static_cast<int>(CPU), "CPUContext needs a CPU device option");
}

void* CPUContext::New(size_t nbytes) {
  // aligned_alloc wants a multiple of the alignment.
  const size_t rounded = (nbytes + kTensorAlignment - 1) / kTensorAlignment * kTensorAlignment;
  if (rounded < nbytes) throw std::bad_alloc();
  void* data = std::aligned_alloc(kTensorAlignment, rounded == 0 ? kTensorAlignment : rounded);
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

void CPUContext::Delete(void* data) noexcept { std::free(data); }

}  // namespace caffe2
