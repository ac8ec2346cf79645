// Blobs, type identity and CPU tensors.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "caffe2/core/blob.h"
#include "caffe2/core/tensor.h"

namespace caffe2 {
namespace {

using ::testing::HasSubstr;

// Counts live instances, to see that a blob deletes what it owns.
struct Tracked {
  // The count is shared by all instances and tests, so a test that checks absolute numbers sets it
  // to 0 first.
  static int live;
  // Copies would not pass through here but would still be counted down, so instances should only
  // be default constructed.
  Tracked() { ++live; }
  ~Tracked() { --live; }
};
int Tracked::live = 0;

TEST(TypeMetaTest, IdentityAndSizes) {
  EXPECT_EQ(TypeMeta::Make<float>(), TypeMeta::Make<float>());
  EXPECT_NE(TypeMeta::Make<float>(), TypeMeta::Make<int32_t>());
  EXPECT_NE(TypeMeta::Make<int32_t>(), TypeMeta::Make<int64_t>());
  // The two may have the same size, so the identity must come from the type and not from its
  // width.
  EXPECT_NE(TypeMeta::Make<bool>(), TypeMeta::Make<uint8_t>());
  EXPECT_EQ(TypeMeta::Make<float>().itemsize(), 4u);
  EXPECT_EQ(TypeMeta::Make<int64_t>().itemsize(), 8u);
  // The size of bool is left to the implementation, hence no literal number.
  EXPECT_EQ(TypeMeta::Make<bool>().itemsize(), sizeof(bool));
  EXPECT_EQ(TypeMeta::Make<uint8_t>().itemsize(), 1u);
  EXPECT_STREQ(TypeMeta::Make<float>().name(), "float");
  // A default TypeMeta stands for no type: its size is 0 and it does not match float.
  EXPECT_EQ(TypeMeta().itemsize(), 0u);
  EXPECT_FALSE(TypeMeta().Match<float>());
  // Class types get their demangled name.
  EXPECT_THAT(std::string(TypeName<TensorCPU>()), HasSubstr("caffe2::Tensor<caffe2::CPUContext>"));
}

TEST(BlobTest, GetReturnsContentOfMatchingType) {
  Blob blob;
  EXPECT_TRUE(blob.IsEmpty());
  // An empty blob has no type yet; asking is allowed and simply gives false.
  EXPECT_FALSE(blob.IsType<int>());
  *blob.GetMutable<int>() = 7;
  EXPECT_TRUE(blob.IsType<int>());
  EXPECT_FALSE(blob.IsType<float>());
  EXPECT_EQ(blob.Get<int>(), 7);
  // Same type: the same object, unchanged.
  int* first = blob.GetMutable<int>();
  // A caller may therefore keep the pointer across further calls with the same type.
  EXPECT_EQ(blob.GetMutable<int>(), first);
  EXPECT_EQ(*first, 7);
}

TEST(BlobTest, GetOfWrongTypeNamesBothTypes) {
  Blob blob;
  try {
    blob.Get<TensorCPU>();
    FAIL() << "Get on an empty blob must throw";
  } catch (const EnforceNotMet& e) {
    // With no content there is no type name to report, so the message has this text in its place.
    EXPECT_THAT(e.what(), HasSubstr("nullptr (uninitialized)"));
    EXPECT_THAT(e.what(), HasSubstr("caffe2::Tensor<caffe2::CPUContext>"));
  }
  *blob.GetMutable<int>() = 1;
  try {
    blob.Get<TensorCPU>();
    FAIL() << "Get of another type must throw";
  } catch (const EnforceNotMet& e) {
    EXPECT_THAT(e.what(), HasSubstr("Blob contains int while caller expects caffe2::Tensor<caffe2::CPUContext>"));
  }
}

TEST(BlobTest, GetMutableReplacesOtherContentAndOwnsIt) {
  Tracked::live = 0;
  {
    // The inner scope ends the blob's life before the count is checked for the last time.
    Blob blob;
    // The call is made for its side effect: it creates a default object that the blob owns.
    blob.GetMutable<Tracked>();
    EXPECT_EQ(Tracked::live, 1);
    TensorCPU* t = blob.GetMutable<TensorCPU>();
    EXPECT_EQ(Tracked::live, 0);  // the old content was deleted
    EXPECT_EQ(t->size(), -1);     // a new, empty tensor
    blob.GetMutable<Tracked>();
    EXPECT_EQ(Tracked::live, 1);
  }
  EXPECT_EQ(Tracked::live, 0);  // the blob's destructor deletes its content

  Blob a, b;
  a.GetMutable<Tracked>();
  // Moving hands over the single Tracked object and leaves a empty, so the object is deleted once,
  // by the Reset below.
  b = std::move(a);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_TRUE(b.IsType<Tracked>());
  b.Reset();
  EXPECT_EQ(Tracked::live, 0);
}

TEST(TensorTest, DefaultIsUninitialisedAndDimsGiveSize) {
  TensorCPU t;
  // A size of -1 means that no dimensions were ever given, which is different from 0, a tensor
  // with no elements.
  EXPECT_EQ(t.size(), -1);
  EXPECT_EQ(t.ndim(), 0);
  EXPECT_THROW(t.mutable_data<float>(), EnforceNotMet);

  struct Case {
    std::vector<TIndex> dims;
    TIndex size;
  };
  // The size is the product of the dimensions: 2 * 3 * 4 = 24. An empty list gives 1, as for a
  // scalar, and a zero in any place gives 0.
  for (const Case& c : {Case{{}, 1}, Case{{0}, 0}, Case{{5}, 5}, Case{{2, 3, 4}, 24}, Case{{2, 0, 7}, 0}}) {
    TensorCPU x(c.dims);
    EXPECT_EQ(x.dims(), c.dims);
    EXPECT_EQ(x.ndim(), static_cast<int>(c.dims.size()));
    EXPECT_EQ(x.size(), c.size);
  }
  TensorCPU x(std::vector<int>{2, 3});
  EXPECT_EQ(x.dim(1), 3);
  EXPECT_EQ(x.dim32(0), 2);
  // For {2, 3}, the first call multiplies the dimensions before axis 1, giving 2, and the second
  // those from axis 1 on, giving 3.
  EXPECT_EQ(x.size_to_dim(1), 2);
  EXPECT_EQ(x.size_from_dim(1), 3);
  // Negative axes count from the end: -1 + 2 = 1. Axis 2 is already one past the last.
  EXPECT_EQ(x.canonical_axis_index(-1), 1);
  EXPECT_THROW(x.dim(2), EnforceNotMet);
  EXPECT_THROW(x.canonical_axis_index(2), EnforceNotMet);
}

TEST(TensorTest, BadDimsAreRefused) {
  // The product big * big is 2^64 and overflows int64. In {big, 0, -1} the zero would make the
  // product 0, so the negative dimension has to be noticed on its own.
  const int64_t big = int64_t{1} << 32;
  for (const std::vector<TIndex>& dims : {std::vector<TIndex>{-1}, std::vector<TIndex>{3, -2},
                                          std::vector<TIndex>{big, big}, std::vector<TIndex>{big, 0, -1}}) {
    TensorCPU t;
    EXPECT_THROW(t.Resize(dims), EnforceNotMet);
    EXPECT_EQ(t.size(), -1);  // unchanged
  }
}

TEST(TensorTest, StorageIsAlignedAndTypedPerElementKind) {
  // The tag's value is never used; it only carries the element type into the generic lambda.
  auto check = [](auto tag) {
    using T = decltype(tag);
    TensorCPU t(std::vector<TIndex>{3, 5});
    T* data = t.mutable_data<T>();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % kTensorAlignment, 0u);
    EXPECT_TRUE(t.IsType<T>());
    EXPECT_EQ(t.itemsize(), sizeof(T));
    EXPECT_EQ(t.nbytes(), 15 * sizeof(T));
    // The values 0 and 1 exist in every type tested, bool included. Index 13 is odd and so must
    // read back as 1.
    for (int i = 0; i < 15; ++i) data[i] = static_cast<T>(i % 2);
    EXPECT_EQ(t.data<T>(), data);
    EXPECT_EQ(t.data<T>()[13], static_cast<T>(1));
  };
  check(float{});
  check(int32_t{});
  check(int64_t{});
  check(bool{});
  check(uint8_t{});
}

TEST(TensorTest, DataErrors) {
  TensorCPU t(std::vector<TIndex>{4});
  try {
    // Dimensions alone allocate nothing; storage appears with the first mutable_data call.
    t.data<float>();
    FAIL() << "data of an unallocated tensor must throw";
  } catch (const EnforceNotMet& e) {
    EXPECT_THAT(e.what(), HasSubstr("data is not allocated yet"));
  }
  t.mutable_data<int32_t>();
  try {
    t.data<float>();
    FAIL() << "data of another type must throw";
  } catch (const EnforceNotMet& e) {
    EXPECT_THAT(e.what(), HasSubstr("caller expects elements to be float while tensor contains int"));
  }
  // No elements: no data needed.
  TensorCPU empty(std::vector<TIndex>{0, 3});
  empty.mutable_data<float>();
  // Null is a valid result when there are no elements, so callers must go by the size before they
  // read.
  EXPECT_EQ(empty.data<float>(), nullptr);
}

TEST(TensorTest, ResizeKeepsStorageThatIsLargeEnough) {
  TensorCPU t(std::vector<TIndex>{4, 4});
  float* data = t.mutable_data<float>();
  data[0] = 42.0f;
  t.Resize(2, 4);  // shrinking keeps the storage and its values
  EXPECT_EQ(t.mutable_data<float>(), data);
  EXPECT_EQ(t.data<float>()[0], 42.0f);
  t.Resize(4, 4);  // back within capacity
  EXPECT_EQ(t.mutable_data<float>(), data);
  // The capacity is still that of the first 16 floats, 16 * 4 = 64 bytes, although the tensor had
  // been shrunk to 8.
  EXPECT_EQ(t.capacity_nbytes(), 64u);

  t.Resize(5, 4);  // needs more: storage is released and reallocated later
  // The old pointer must not be used from here on, and reading fails until mutable_data has
  // allocated again.
  EXPECT_THROW(t.data<float>(), EnforceNotMet);
  EXPECT_NE(t.mutable_data<float>(), nullptr);
  // The 5 * 4 = 20 floats need 80 bytes.
  EXPECT_GE(t.capacity_nbytes(), 80u);

  // A wider type needs more bytes for the same count.
  t.Resize(20);
  // The count stays at 20, but 20 * 8 = 160 bytes exceed what the floats needed, so the capacity
  // has to be judged in bytes and not in elements.
  t.mutable_data<int64_t>();
  EXPECT_EQ(t.capacity_nbytes(), 160u);

  t.Reshape({4, 5});
  EXPECT_EQ(t.dims(), (std::vector<TIndex>{4, 5}));
  // Reshape must keep the element count: 4 * 5 is 20, but 3 * 5 is only 15.
  EXPECT_THROW(t.Reshape({3, 5}), EnforceNotMet);
}

TEST(TensorTest, HugeTensorsGiveBadAllocNotACrash) {
  struct Case {
    std::vector<TIndex> dims;
    bool as_int64;
  };
  // Element counts that fit int64 but whose bytes exceed size_t or any memory.
  for (const Case& c : {Case{{int64_t{1} << 62}, false}, Case{{int64_t{1} << 61}, true},
                        Case{{1000000, 1000000}, false}, Case{{int64_t{1} << 40}, true}}) {
    // Construction succeeds because no memory is requested yet. Later, 2^62 floats and 2^61 int64
    // values both need 2^64 bytes, which wraps to 0 in a 64-bit size_t, while the other two cases
    // ask for 4 * 10^12 and 2^43 bytes.
    TensorCPU t(c.dims);
    if (c.as_int64) {
      EXPECT_THROW(t.mutable_data<int64_t>(), std::bad_alloc);
    } else {
      EXPECT_THROW(t.mutable_data<float>(), std::bad_alloc);
    }
    // A failed allocation must not leave the tensor looking as if it had data.
    EXPECT_THROW(t.data<float>(), EnforceNotMet);
  }
  // Storage that exists must not be reused for a count whose bytes wrap.
  TensorCPU t(std::vector<TIndex>{16});
  t.mutable_data<int64_t>();
  t.Resize(int64_t{1} << 61);  // 2^61 * 8 bytes wraps to 0
  // Taken at face value, a need of 0 bytes would seem to fit in the 128 bytes already held.
  EXPECT_THROW(t.mutable_data<int64_t>(), std::bad_alloc);
}

TEST(TensorTest, CopyFromTakesTypeDimsAndValues) {
  TensorCPU src(std::vector<TIndex>{2, 3});
  int64_t* s = src.mutable_data<int64_t>();
  for (int i = 0; i < 6; ++i) s[i] = 10 + i;

  // The destination starts with another type and another size, so the copy has to replace both.
  TensorCPU dst(std::vector<TIndex>{7});
  dst.mutable_data<float>();
  dst.CopyFrom(src);
  EXPECT_TRUE(dst.IsType<int64_t>());
  EXPECT_EQ(dst.dims(), src.dims());
  // Different addresses show that the values were copied and the storage is not shared.
  ASSERT_NE(dst.data<int64_t>(), src.data<int64_t>());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(dst.data<int64_t>()[i], 10 + i);
  // Independent afterwards.
  s[0] = -1;
  EXPECT_EQ(dst.data<int64_t>()[0], 10);

  dst.CopyFrom(dst);  // self-copy is a no-op
  EXPECT_EQ(dst.data<int64_t>()[5], 15);

  TensorCPU uninit;
  // Copying from an uninitialised tensor is allowed and makes the destination uninitialised too.
  dst.CopyFrom(uninit);
  EXPECT_EQ(dst.size(), -1);

  TensorCPU empty(std::vector<TIndex>{0});
  empty.mutable_data<float>();
  dst.CopyFrom(empty);
  EXPECT_EQ(dst.size(), 0);
  // The element type is taken over even when there are no elements to copy.
  EXPECT_TRUE(dst.IsType<float>());
}

TEST(TensorTest, CopyFromSourceWithoutDataFailsAndLeavesDestination) {
  TensorCPU src(std::vector<TIndex>{3});  // elements, but never allocated
  TensorCPU dst(std::vector<TIndex>{2});
  dst.mutable_data<float>()[1] = 5.0f;
  // The source has to be checked before the destination is touched; otherwise the old dimensions
  // and values below would be lost.
  EXPECT_THROW(dst.CopyFrom(src), EnforceNotMet);
  EXPECT_EQ(dst.dims(), (std::vector<TIndex>{2}));
  EXPECT_EQ(dst.data<float>()[1], 5.0f);
}

TEST(TensorTest, VersionChangesWhenWritableDataIsHandedOut) {
  TensorCPU a(std::vector<TIndex>{2});
  TensorCPU b(std::vector<TIndex>{2});
  // Two tensors with the same history still differ, so a version cannot be a count that starts
  // afresh in each tensor.
  EXPECT_NE(a.version(), b.version());
  const uint64_t v0 = a.version();
  a.mutable_data<float>();
  const uint64_t v1 = a.version();
  EXPECT_NE(v1, v0);
  // Reading must leave the version alone, or unchanged data would look modified.
  a.data<float>();
  EXPECT_EQ(a.version(), v1);
  // The source needs storage first, since copying from elements that were never allocated throws.
  b.mutable_data<float>();
  a.CopyFrom(b);
  EXPECT_NE(a.version(), v1);
}

}  // namespace
}  // namespace caffe2
