#include "caffe2/core/tensor.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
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

size_t CheckedBytes(int64_t count, size_t itemsize) {
  if (count <= 0 || itemsize == 0) return 0;
  if (static_cast<uint64_t>(count) > std::numeric_limits<size_t>::max() / itemsize) throw std::bad_alloc();
  return static_cast<size_t>(count) * itemsize;
}

}  // namespace tensor_detail

namespace {
// No single tensor can usefully be larger than the machine's memory. Refusing
// it here gives std::bad_alloc even where the kernel would overcommit and
// kill the process later, when the pages are touched.
size_t PhysicalMemoryBytes() {
  static const size_t bytes = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::numeric_limits<size_t>::max();
    return static_cast<size_t>(pages) * static_cast<size_t>(page_size);
  }();
  return bytes;
}

}  // namespace

CPUContext::CPUContext(const DeviceOption& option) {
  CAFFE_ENFORCE_EQ(option.device_type(), static_cast<int>(CPU), "CPUContext needs a CPU device option");
}

void* CPUContext::New(size_t nbytes) {
  if (nbytes > PhysicalMemoryBytes()) throw std::bad_alloc();
  // aligned_alloc wants a multiple of the alignment.
  const size_t rounded = (nbytes + kTensorAlignment - 1) / kTensorAlignment * kTensorAlignment;
  if (rounded < nbytes) throw std::bad_alloc();
  void* data = std::aligned_alloc(kTensorAlignment, rounded == 0 ? kTensorAlignment : rounded);
  if (data == nullptr) throw std::bad_alloc();
  return data;
}

void CPUContext::Delete(void* data) noexcept { std::free(data); }

}  // namespace caffe2
