/*
 * Wraps oneDNN for the operators: a shared engine with a stream per thread, reusable aligned
 * storage, and ways to reorder and run primitives. PackedWeights::Get checks its cache first and
 * goes through Reorder and then Execute only on a mismatch. Failures that oneDNN reports pass
 * through Rethrow, which separates running out of memory from other errors, so callers see
 * std::bad_alloc or the runtime's own exception.
 */
#include "dnnl_utils.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "caffe2/core/logging.h"
#include "caffe2/core/thread_pool.h"

namespace caffe2 {
namespace dnnl_utils {

const dnnl::engine& Engine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

dnnl::stream& Stream() {
  thread_local dnnl::stream stream(Engine());
  return stream;
}

dnnl::memory::desc PlainDesc(const dnnl::memory::dims& dims) {
  dnnl::memory::dims strides(dims.size(), 1);
  // Fills the strides from the last axis back, each being the product of the dims after it: {2, 3,
  // 4} gives {12, 4, 1}.
  for (size_t i = dims.size(); i-- > 1;) strides[i - 1] = strides[i] * dims[i];
  return dnnl::memory::desc(dims, dnnl::memory::data_type::f32, strides);
}

dnnl::memory OwnedMemory(const dnnl::memory::desc& desc) { return dnnl::memory(desc, Engine()); }

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    Free();
    data_ = o.data_;
    size_ = o.size_;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void Buffer::Resize(size_t bytes) {
  // The null test makes Resize(0) on a new buffer allocate as well, so data() is not null after
  // any successful call.
  if (bytes <= size_ && data_ != nullptr) return;
  // The old block goes before the new one is requested, so its contents are lost; if the
  // allocation fails, the buffer is left empty.
  Free();
  // Rounds up to a multiple of the alignment, as aligned_alloc requires: 100 bytes become 128, and
  // 0 becomes 64.
  const size_t rounded = (std::max<size_t>(bytes, 1) + 63) / 64 * 64;
  data_ = std::aligned_alloc(64, rounded);
  if (data_ == nullptr) throw std::bad_alloc();
  size_ = rounded;
}

void Buffer::Free() noexcept {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
}

namespace {

class OutOfMemory : public std::bad_alloc {
 public:
  explicit OutOfMemory(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace

void EnsureJitMemory() {
  // A primitive's kernels take 256 KiB of code each; threads making them
  // side by side take several.
  constexpr size_t kRoom = size_t{16} << 20;
  // Only tests that the mapping can be made: the pages are never touched, and the room is handed
  // back at once for oneDNN to use.
  void* room = mmap(nullptr, kRoom, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (room == MAP_FAILED) throw OutOfMemory("Too little memory is left to generate oneDNN's code for a primitive");
  munmap(room, kRoom);
}

void Reorder(const dnnl::memory& from, const dnnl::memory& to) {
  EnsureJitMemory();
  dnnl::reorder reorder;
  try {
    reorder = dnnl::reorder(from, to);
  } catch (const dnnl::error& e) {
    Rethrow(e, "to make a reorder");
  }
  Execute(reorder, {{DNNL_ARG_FROM, from}, {DNNL_ARG_TO, to}});
}

void Execute(const dnnl::primitive& primitive, const std::unordered_map<int, dnnl::memory>& args) {
  SingleThreadedKernels single;
  try {
    dnnl::stream& stream = Stream();  // made on a thread's first use, and can fail
    primitive.execute(stream, args);
    stream.wait();
  } catch (const dnnl::error& e) {
    Rethrow(e, "running a primitive");
  }
}

const dnnl::memory& PackedWeights::Get(const TensorCPU& W, const dnnl::memory::desc& plain,
                                       const dnnl::memory::desc& packed) {
  if (source_ == &W && version_ == W.version() && plain_ == plain && packed_.get_desc() == packed) return packed_;
  // Cleared until the reorder has succeeded, so that after a throw the next call packs again and
  // does not return partly written weights.
  source_ = nullptr;
  const float* data = W.data<float>();
  CAFFE_ENFORCE_EQ(static_cast<size_t>(W.nbytes()), plain.get_size(), "Weights of ", W.size(),
                   " values do not fill the layout of the primitive");
  SingleThreadedKernels single;
  try {
    if (!packed_ || packed_.get_desc() != packed) packed_ = OwnedMemory(packed);
  } catch (const dnnl::error& e) {
    Rethrow(e, "to allocate packed weights");
  }
  Reorder(dnnl::memory(plain, Engine(), const_cast<float*>(data)), packed_);
  source_ = &W;
  version_ = W.version();
  plain_ = plain;
  return packed_;
}

void ExecuteArgs(const dnnl::primitive& primitive, int count, const dnnl_exec_arg_t* args, const char* what) {
  dnnl_status_t status;
  try {
    // The C call reports failure by its status, while Stream() may throw when it makes the
    // thread's stream; both end in Rethrow.
    status = dnnl_primitive_execute(primitive.get(), Stream().get(), count, args);
  } catch (const dnnl::error& e) {
    Rethrow(e, std::string("running ") + what);
  }
  if (status != dnnl_success) Rethrow(dnnl::error(status, "execution failed"), std::string("running ") + what);
}

void Rethrow(const dnnl::error& error, const std::string& what) {
  // Its own allocations failing is the process running out of memory, not a
  // fault of the net: callers and Python see an allocation failure.
  if (error.status == dnnl_out_of_memory) {
    throw OutOfMemory("oneDNN ran out of memory " + what + ": " + error.what());
  }
  CAFFE_THROW("oneDNN failed ", what, ": ", error.what(), " (status ", static_cast<int>(error.status), ")");
}

}  // namespace dnnl_utils
}  // namespace caffe2
