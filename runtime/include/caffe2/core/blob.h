#pragma once
// A named slot's content: one heap object of any type, owned by the blob.
#include <utility>

#include "caffe2/core/logging.h"
#include "caffe2/core/typeid.h"

namespace caffe2 {

class Blob {
 public:
  Blob() noexcept = default;
  ~Blob() { Reset(); }
  Blob(const Blob&) = delete;
  Blob& operator=(const Blob&) = delete;
  Blob(Blob&& other) noexcept : meta_(other.meta_), pointer_(other.pointer_) {
    other.meta_ = TypeMeta();
    other.pointer_ = nullptr;
  }
  Blob& operator=(Blob&& other) noexcept {
    if (this != &other) {
      Reset();
      std::swap(meta_, other.meta_);
      std::swap(pointer_, other.pointer_);
    }
    return *this;
  }

  template <typename T>
  bool IsType() const noexcept {
    return pointer_ != nullptr && meta_.Match<T>();
  }
  bool IsEmpty() const noexcept { return pointer_ == nullptr; }
  const TypeMeta& meta() const noexcept { return meta_; }
  const char* TypeName() const noexcept { return pointer_ ? meta_.name() : "nullptr (uninitialized)"; }

  template <typename T>
  const T& Get() const {
    CAFFE_ENFORCE(IsType<T>(), "wrong type for the Blob instance. Blob contains ", TypeName(),
                  " while caller expects ", ::caffe2::TypeName<T>());
    return *static_cast<const T*>(pointer_);
  }

  // The content as a T; any other content is replaced by a new empty T.
  template <typename T>
  T* GetMutable() {
    if (IsType<T>()) return static_cast<T*>(pointer_);
    return Reset<T>(new T());
  }

  // Takes ownership of allocated, releasing the previous content.
  template <typename T>
  T* Reset(T* allocated) {
    Reset();
    meta_ = TypeMeta::Make<T>();
    pointer_ = allocated;
    return allocated;
  }

  void Reset() noexcept {
    if (pointer_ != nullptr) meta_.deleter()(pointer_);
    pointer_ = nullptr;
    meta_ = TypeMeta();
  }

  void swap(Blob& other) noexcept {
    std::swap(meta_, other.meta_);
    std::swap(pointer_, other.pointer_);
  }

 private:
  TypeMeta meta_;
  void* pointer_ = nullptr;
};

}  // namespace caffe2
