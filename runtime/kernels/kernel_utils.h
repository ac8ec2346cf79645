#pragma once
// What the hand-written kernels share: the blocked activation layout, the
// instruction set they may use, and per-thread scratch memory.
#include <cstddef>
#include <cstdint>

namespace caffe2 {
namespace kernels {

// Channels per block of the activation layout that the convolutions run on:
// 16 where oneDNN's convolutions use AVX-512, else 8 (nChw16c / nChw8c).
int ActivationBlock();
// Whether the AVX2 + FMA versions of the kernels may run here; they are
// compiled for it with KESTROM_AVX2.
bool HasAvx2Fma();
#if defined(__x86_64__)
#define KESTROM_AVX2 __attribute__((target("avx2,fma")))
#endif

// A 4-D activation (N, C, H, W) in blocks of `block` channels: image-major,
// then channel block, row, column, channel within the block. The channels
// past C up to the next whole block are zero.
struct BlockedShape {
  int64_t n = 0, c = 0, h = 0, w = 0;
  int block = 8;

  int64_t blocks() const { return (c + block - 1) / block; }
  int64_t padded_channels() const { return blocks() * block; }
  // Floats of one channel block of one image, and of one image.
  int64_t plane() const { return h * w * block; }
  int64_t image() const { return blocks() * plane(); }
  int64_t size() const { return n * image(); }
  int64_t bytes() const { return size() * static_cast<int64_t>(sizeof(float)); }
  bool operator==(const BlockedShape& o) const {
    return n == o.n && c == o.c && h == o.h && w == o.w && block == o.block;
  }
  bool operator!=(const BlockedShape& o) const { return !(*this == o); }
};

// A buffer of at least `bytes`, 64-byte aligned, owned by the calling thread
// and kept for its next use; `slot` tells apart buffers used at once.
// Contents are undefined. Throws std::bad_alloc.
float* ThreadScratch(int slot, size_t bytes);
constexpr int kScratchSlots = 4;

}  // namespace kernels
}  // namespace caffe2
