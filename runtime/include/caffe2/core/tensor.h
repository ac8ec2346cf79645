#pragma once
// An n-dimensional array of one element type, on the device of its Context.
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "caffe2/core/context.h"
#include "caffe2/core/logging.h"
#include "caffe2/core/typeid.h"

namespace caffe2 {

using TIndex = int64_t;

namespace tensor_detail {
// Number of elements of dims; throws on a negative dimension or overflow.
int64_t CheckedSize(const std::vector<TIndex>& dims);
// Bytes of count items of itemsize bytes; throws std::bad_alloc when that
// does not fit in a size_t, as no allocation could hold it.
size_t CheckedBytes(int64_t count, size_t itemsize);
// Source of tensor versions, unique across all tensors of the process.
inline std::atomic<uint64_t> g_next_version{1};
}  // namespace tensor_detail

// A tensor has dims and an element type. Storage is allocated lazily, on the
// first mutable_data() after a Resize, and kept when a later Resize needs no
// more bytes than it holds, so a steady shape allocates once.
// A default-constructed tensor is uninitialised: size() is -1 and it has no
// dims. A tensor of dims {} is a scalar of one element.
template <class Context>
class Tensor {
 public:
  Tensor() = default;
  explicit Tensor(const std::vector<TIndex>& dims) { Resize(dims); }
  explicit Tensor(const std::vector<int>& dims) { Resize(std::vector<TIndex>(dims.begin(), dims.end())); }

  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  Tensor(Tensor&&) noexcept = default;
  Tensor& operator=(Tensor&&) noexcept = default;

  void Resize(const std::vector<TIndex>& dims) {
    const int64_t new_size = tensor_detail::CheckedSize(dims);
    dims_ = dims;
    if (new_size != size_) {
      size_ = new_size;
      if (data_ && !FitsCapacity()) FreeStorage();
    }
  }
  void Resize(const std::vector<int>& dims) { Resize(std::vector<TIndex>(dims.begin(), dims.end())); }
  template <typename... Ts>
  void Resize(Ts... dims) {
    Resize(std::vector<TIndex>{static_cast<TIndex>(dims)...});
  }
  template <class OtherContext>
  void ResizeLike(const Tensor<OtherContext>& src) {
    Resize(src.dims());
  }

  // Changes the dims without touching the data; the element count must stay.
  void Reshape(const std::vector<TIndex>& dims) {
    const int64_t new_size = tensor_detail::CheckedSize(dims);
    CAFFE_ENFORCE_EQ(new_size, size_, "New shape has a different number of elements");
    dims_ = dims;
  }

  // Makes this tensor a copy of src: element type, dims and values.
  template <class SrcContext>
  void CopyFrom(const Tensor<SrcContext>& src, Context* context = nullptr) {
    if (static_cast<const void*>(&src) == static_cast<const void*>(this)) return;
    if (src.size() == -1) {
      FreeMemory();
      meta_ = src.meta();
      return;
    }
    // Checked before anything changes here: a failed copy leaves this tensor as it was.
    const void* src_data = src.raw_data();
    if (meta_ != src.meta()) {
      FreeStorage();
      meta_ = src.meta();
    }
    Resize(src.dims());
    if (size_ > 0) {
      void* dst = raw_mutable_data(meta_);
      Context local;
      (context ? context : &local)->CopyBytes(nbytes(), src_data, dst);
    }
  }

  // Drops dims, type and storage: back to uninitialised.
  void FreeMemory() {
    FreeStorage();
    dims_.clear();
    size_ = -1;
    meta_ = TypeMeta();
  }

  const std::vector<TIndex>& dims() const { return dims_; }
  int ndim() const { return static_cast<int>(dims_.size()); }
  TIndex size() const { return size_; }
  size_t itemsize() const { return meta_.itemsize(); }
  size_t nbytes() const { return size_ > 0 ? static_cast<size_t>(size_) * meta_.itemsize() : 0; }
  size_t capacity_nbytes() const { return capacity_; }
  const TypeMeta& meta() const { return meta_; }
  template <typename T>
  bool IsType() const {
    return meta_.Match<T>();
  }
  // Changes whenever writable data is handed out (mutable_data, CopyFrom),
  // and no two tensors share a value: an operator that derives something from
  // an input (packed weights) compares it to know whether to derive again.
  uint64_t version() const { return version_; }

  TIndex dim(int i) const {
    CAFFE_ENFORCE(i >= 0 && i < ndim(), "Dimension ", i, " out of range for a tensor of ", ndim(), " dims");
    return dims_[i];
  }
  int dim32(int i) const {
    const TIndex d = dim(i);
    CAFFE_ENFORCE(d <= std::numeric_limits<int>::max(), "Dimension ", i, " does not fit into int");
    return static_cast<int>(d);
  }
  int canonical_axis_index(int axis) const {
    CAFFE_ENFORCE(axis >= -ndim() && axis < ndim(), "Axis ", axis, " out of range for a tensor of ", ndim(), " dims");
    return axis < 0 ? axis + ndim() : axis;
  }
  TIndex size_to_dim(int k) const {
    CAFFE_ENFORCE(k >= 0 && k <= ndim(), "Dimension ", k, " out of range");
    TIndex r = 1;
    for (int i = 0; i < k; ++i) r *= dims_[i];
    return r;
  }
  TIndex size_from_dim(int k) const {
    CAFFE_ENFORCE(k >= 0 && k <= ndim(), "Dimension ", k, " out of range");
    TIndex r = 1;
    for (int i = k; i < ndim(); ++i) r *= dims_[i];
    return r;
  }

  const void* raw_data() const {
    CAFFE_ENFORCE(data_ != nullptr || size_ <= 0,
                  "The tensor is of non-zero shape, but its data is not allocated yet.");
    return data_.get();
  }
  template <typename T>
  const T* data() const {
    CAFFE_ENFORCE(data_ != nullptr || size_ <= 0,
                  "The tensor is of non-zero shape, but its data is not allocated yet.");
    CAFFE_ENFORCE(IsType<T>(), "Tensor type mismatch, caller expects elements to be ", TypeName<T>(),
                  " while tensor contains ", meta_.name());
    return static_cast<const T*>(data_.get());
  }

  // Storage for size() items of type meta, allocated if it is not there yet.
  void* raw_mutable_data(const TypeMeta& meta) {
    CAFFE_ENFORCE(size_ >= 0, "Tensor is not initialized. Call Resize() before mutable_data().");
    if (meta_ != meta) {
      FreeStorage();
      meta_ = meta;
    }
    const size_t need = tensor_detail::CheckedBytes(size_, meta_.itemsize());
    version_ = tensor_detail::g_next_version.fetch_add(1, std::memory_order_relaxed);
    if (!data_ || need > capacity_) {
      FreeStorage();
      if (need > 0) {
        data_.reset(Context::New(need), &Context::Delete);
        capacity_ = need;
      }
    }
    return data_.get();
  }
  template <typename T>
  T* mutable_data() {
    static_assert(std::is_trivially_copyable_v<T>, "tensor elements are copied as bytes");
    return static_cast<T*>(raw_mutable_data(TypeMeta::Make<T>()));
  }

 private:
  // Whether the storage held can take size_ items of the current type.
  bool FitsCapacity() const {
    return meta_.itemsize() == 0 || static_cast<uint64_t>(size_) <= capacity_ / meta_.itemsize();
  }
  void FreeStorage() {
    data_.reset();
    capacity_ = 0;
  }

  std::vector<TIndex> dims_;
  TIndex size_ = -1;
  TypeMeta meta_;
  std::shared_ptr<void> data_;
  size_t capacity_ = 0;
  uint64_t version_ = tensor_detail::g_next_version.fetch_add(1, std::memory_order_relaxed);
};

using TensorCPU = Tensor<CPUContext>;

}  // namespace caffe2
