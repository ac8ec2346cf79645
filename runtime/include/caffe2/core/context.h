#pragma once
// The CPU device context: memory and copies for CPU tensors.
#include <cstddef>
#include <cstring>

#include "caffe2/proto/caffe2.pb.h"

namespace caffe2 {

// Storage alignment of every tensor: a cache line, and enough for AVX-512.
constexpr size_t kTensorAlignment = 64;

class CPUContext {
 public:
  CPUContext() = default;
  explicit CPUContext(const DeviceOption& option);

  void SwitchToDevice(int /*stream_id*/ = 0) {}
  bool FinishDeviceComputation() { return true; }

  // Aligned allocation; throws std::bad_alloc when memory runs out.
  static void* New(size_t nbytes);
  static void Delete(void* data) noexcept;

  void CopyBytes(size_t nbytes, const void* src, void* dst) {
    if (nbytes > 0) std::memcpy(dst, src, nbytes);
  }
  template <typename T>
  void Copy(size_t n, const T* src, T* dst) {
    CopyBytes(n * sizeof(T), src, dst);
  }
};

}  // namespace caffe2
