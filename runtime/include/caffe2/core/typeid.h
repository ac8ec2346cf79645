#pragma once
// Run-time identity of the element types of tensors and the contents of blobs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>

namespace caffe2 {

using TypeIdentifier = const void*;

namespace typeid_detail {
std::string Demangle(const char* mangled);
template <typename T>
struct TypeTag {
  static const char id;
};
template <typename T>
const char TypeTag<T>::id = 0;
template <typename T>
const char* TypeNameOf() {
  static const std::string name = Demangle(typeid(T).name());
  return name.c_str();
}
template <typename T>
void Destroy(void* p) {
  delete static_cast<T*>(p);
}
}  // namespace typeid_detail

template <typename T>
TypeIdentifier GetTypeId() {
  return &typeid_detail::TypeTag<T>::id;
}

// Readable name of a type, for error messages.
template <typename T>
const char* TypeName() {
  return typeid_detail::TypeNameOf<T>();
}
template <> inline const char* TypeName<float>() { return "float"; }
template <> inline const char* TypeName<double>() { return "double"; }
template <> inline const char* TypeName<int>() { return "int"; }
template <> inline const char* TypeName<int64_t>() { return "long"; }
template <> inline const char* TypeName<bool>() { return "bool"; }
template <> inline const char* TypeName<uint8_t>() { return "unsigned char"; }
template <> inline const char* TypeName<int8_t>() { return "signed char"; }
template <> inline const char* TypeName<int16_t>() { return "short"; }
template <> inline const char* TypeName<uint16_t>() { return "unsigned short"; }

// Describes one type: identity, size of one item, name and how to delete a
// heap object of it. Tensors hold only trivially copyable element types.
class TypeMeta {
 public:
  using Deleter = void (*)(void*);

  TypeMeta() noexcept = default;

  template <typename T>
  static TypeMeta Make() {
    return TypeMeta(GetTypeId<T>(), sizeof(T), TypeName<T>(), &typeid_detail::Destroy<T>);
  }

  TypeIdentifier id() const noexcept { return id_; }
  size_t itemsize() const noexcept { return itemsize_; }
  const char* name() const noexcept { return name_; }
  Deleter deleter() const noexcept { return deleter_; }
  template <typename T>
  bool Match() const noexcept {
    return id_ == GetTypeId<T>();
  }
  bool operator==(const TypeMeta& o) const noexcept { return id_ == o.id_; }
  bool operator!=(const TypeMeta& o) const noexcept { return id_ != o.id_; }

 private:
  TypeMeta(TypeIdentifier id, size_t itemsize, const char* name, Deleter deleter) noexcept
      : id_(id), itemsize_(itemsize), name_(name), deleter_(deleter) {}

  TypeIdentifier id_ = nullptr;
  size_t itemsize_ = 0;
  const char* name_ = "nullptr (uninitialized)";
  Deleter deleter_ = nullptr;
};

}  // namespace caffe2
