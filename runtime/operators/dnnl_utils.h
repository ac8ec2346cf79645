#pragma once
// The process's oneDNN engine and streams, and small conversions used by the
// operators that run on oneDNN.
#include <oneapi/dnnl/dnnl.hpp>

#include <string>
#include <unordered_map>
#include <vector>

#include "caffe2/core/tensor.h"

namespace caffe2 {
namespace dnnl_utils {

// One CPU engine for the process, made on first use.
const dnnl::engine& Engine();
// An in-order stream on Engine(), one per calling thread.
dnnl::stream& Stream();

// A plain (row-major) float memory descriptor of dims.
dnnl::memory::desc PlainDesc(const dnnl::memory::dims& dims);
inline dnnl::memory::dims Dims(const std::vector<TIndex>& dims) {
  return dnnl::memory::dims(dims.begin(), dims.end());
}

// Storage for one memory of a primitive's own format (blocked weights,
// reordered activations, scratchpads), allocated once and owned by the
// memory object.
dnnl::memory OwnedMemory(const dnnl::memory::desc& desc);

// 64-byte aligned storage of the kernels (activations, copies, scratch);
// contents undefined until written. Throws std::bad_alloc.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(size_t bytes) { Resize(bytes); }
  ~Buffer() { Free(); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept : data_(o.data_), size_(o.size_) {
    o.data_ = nullptr;
    o.size_ = 0;
  }
  Buffer& operator=(Buffer&& o) noexcept;
  // Keeps the storage when it is large enough, else replaces it.
  void Resize(size_t bytes);
  float* data() const { return static_cast<float*>(data_); }
  size_t size() const { return size_; }

 private:
  void Free() noexcept;
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Runs the primitive on this thread's stream, on this thread alone, and
// waits for it.
void Execute(const dnnl::primitive& primitive, const std::unordered_map<int, dnnl::memory>& args);

// Runs the primitive on this thread's stream with the C API's arguments
// (no allocation), for tiles run by the pool; failures as Rethrow gives
// them, `what` naming the primitive.
void ExecuteArgs(const dnnl::primitive& primitive, int count, const dnnl_exec_arg_t* args, const char* what);

// oneDNN writes the code it generates for a primitive through a null
// pointer when it cannot allocate memory for it: whatever makes a primitive
// calls this first, which throws std::bad_alloc unless some address space
// is left. (It narrows the window only: other threads may take memory in
// between.)
void EnsureJitMemory();

// Copies `from` into `to` in to's layout, on this thread; oneDNN's errors
// as Rethrow gives them.
void Reorder(const dnnl::memory& from, const dnnl::memory& to);

// A weight tensor reordered into a primitive's preferred layout, redone only
// when the tensor's contents may have changed: every writer of a tensor goes
// through mutable_data(), which renews its version, so (address, version)
// identifies the contents that were reordered.
class PackedWeights {
 public:
  // W (float, laid out as plain) in the layout packed.
  const dnnl::memory& Get(const TensorCPU& W, const dnnl::memory::desc& plain, const dnnl::memory::desc& packed);

 private:
  dnnl::memory packed_;
  dnnl::memory::desc plain_;
  const TensorCPU* source_ = nullptr;
  uint64_t version_ = 0;
};

// Turns oneDNN's exception into the runtime's error, naming what failed; its
// running out of memory becomes a std::bad_alloc.
[[noreturn]] void Rethrow(const dnnl::error& error, const std::string& what);

}  // namespace dnnl_utils
}  // namespace caffe2
