/*
 * Does arithmetic on runs of blocked activations and moves activations between NCHW planes and the
 * blocked layout. The run functions choose an AVX2 body when HasAvx2Fma() allows it, and a plain
 * loop otherwise; those with per-channel coefficients also need a block that is a multiple of 8.
 * ApplyEpilogue chains these functions over one run, feeding each result to the next step through
 * dst. The pool versions of the layout changes make one task per channel block of an image, and
 * the tasks write separate ranges. Nothing is kept between calls.
 */
#include "blocked_kernels.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace caffe2 {
namespace kernels {

namespace {

void AffineScalar(const float* x, float* y, int64_t pixels, int block, const float* alpha, const float* beta) {
  for (int64_t p = 0; p < pixels; ++p) {
    for (int j = 0; j < block; ++j) y[p * block + j] = x[p * block + j] * alpha[j] + beta[j];
  }
}

void PReluScalar(const float* x, float* y, int64_t pixels, int block, const float* slope) {
  for (int64_t p = 0; p < pixels; ++p) {
    for (int j = 0; j < block; ++j) {
      const float v = x[p * block + j];
      // A NaN fails the comparison and stays NaN through the product.
      y[p * block + j] = v > 0.f ? v : v * slope[j];
    }
  }
}

#if defined(__x86_64__)
// Blocks are 8 or 16 channels: one or two vectors per pixel.
KESTROM_AVX2 void AffineAvx2(const float* x, float* y, int64_t pixels, int block, const float* alpha,
                             const float* beta) {
  const int vectors = block / 8;
  // The vector of channels is the outer loop, so its coefficients are loaded once for all pixels.
  // With block 16, v = 1 handles channels 8 to 15, and pixel 3 is at i = 3 * 16 + 8 = 56.
  for (int v = 0; v < vectors; ++v) {
    const __m256 a = _mm256_loadu_ps(alpha + 8 * v), b = _mm256_loadu_ps(beta + 8 * v);
    for (int64_t p = 0; p < pixels; ++p) {
      const int64_t i = p * block + 8 * v;
      // The fused form rounds once, so its last bit can differ from that of a separate multiply
      // and add.
      _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(x + i), a, b));
    }
  }
}

KESTROM_AVX2 void PReluAvx2(const float* x, float* y, int64_t pixels, int block, const float* slope) {
  const int vectors = block / 8;
  const __m256 zero = _mm256_setzero_ps();
  for (int v = 0; v < vectors; ++v) {
    const __m256 s = _mm256_loadu_ps(slope + 8 * v);
    for (int64_t p = 0; p < pixels; ++p) {
      const int64_t i = p * block + 8 * v;
      const __m256 value = _mm256_loadu_ps(x + i);
      // The ordered comparison is false for NaN, which selects the product, as in the scalar loop.
      const __m256 positive = _mm256_cmp_ps(value, zero, _CMP_GT_OQ);
      _mm256_storeu_ps(y + i, _mm256_blendv_ps(_mm256_mul_ps(value, s), value, positive));
    }
  }
}

KESTROM_AVX2 void ReluAvx2(const float* x, float* y, int64_t n) {
  const __m256 zero = _mm256_setzero_ps();
  int64_t i = 0;
  // The operand order matters: this instruction returns its second operand when either is NaN, so
  // NaN becomes 0 here just as in the tail and the scalar path.
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_max_ps(_mm256_loadu_ps(x + i), zero));
  for (; i < n; ++i) y[i] = x[i] > 0.f ? x[i] : 0.f;
}

KESTROM_AVX2 void AddAvx2(const float* a, const float* b, float* y, int64_t n) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, _mm256_add_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  // Finishes the last n % 8 floats: for n = 20 the vector loop covers 16 and this one 4.
  for (; i < n; ++i) y[i] = a[i] + b[i];
}

// Rows r[0..7] of 8 floats become columns.
KESTROM_AVX2 inline void Transpose8x8(__m256 r[8]) {
  // Unpacking works within 128-bit lanes: t0 holds r0[0] r1[0] r0[1] r1[1], then the same for
  // elements 4 and 5.
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  // 0x44 joins the low pairs and 0xEE the high pairs, so u0 holds element 0 of rows 0 to 3, then
  // their element 4.
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  // 0x20 joins the low lanes, giving columns 0 to 3; 0x31 below joins the high lanes, giving
  // columns 4 to 7.
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// 8 channels (planes at plain, `valid` of them real) to 8-channel groups of
// the pixels, at stride `block`.
KESTROM_AVX2 void PlainToBlocked8(const float* plain, int64_t hw, int valid, float* blocked, int block) {
  int64_t p = 0;
  for (; p + 8 <= hw; p += 8) {
    __m256 r[8];
    // Planes from valid on are not read, since they belong to the next image or lie past the
    // tensor.
    for (int j = 0; j < 8; ++j) r[j] = j < valid ? _mm256_loadu_ps(plain + j * hw + p) : _mm256_setzero_ps();
    Transpose8x8(r);
    // After the transpose r[k] holds the 8 channels of pixel p + k. With block 16 this fills half
    // of the pixel's block, and another call fills the other half.
    for (int k = 0; k < 8; ++k) _mm256_storeu_ps(blocked + (p + k) * block, r[k]);
  }
  for (; p < hw; ++p) {
    for (int j = 0; j < 8; ++j) blocked[p * block + j] = j < valid ? plain[j * hw + p] : 0.f;
  }
}

KESTROM_AVX2 void BlockedToPlain8(const float* blocked, int block, int64_t hw, int valid, float* plain) {
  int64_t p = 0;
  for (; p + 8 <= hw; p += 8) {
    __m256 r[8];
    for (int k = 0; k < 8; ++k) r[k] = _mm256_loadu_ps(blocked + (p + k) * block);
    Transpose8x8(r);
    // Padding channels are dropped: writing them would overwrite the next image's planes or run
    // past the end.
    for (int j = 0; j < valid; ++j) _mm256_storeu_ps(plain + j * hw + p, r[j]);
  }
  for (; p < hw; ++p) {
    for (int j = 0; j < valid; ++j) plain[j * hw + p] = blocked[p * block + j];
  }
}
#endif

}  // namespace

void AffineRun(const float* x, float* y, int64_t pixels, int block, const float* alpha, const float* beta) {
#if defined(__x86_64__)
  // Other block sizes must take the scalar path, because block / 8 vectors would leave out the
  // remaining channels.
  if (HasAvx2Fma() && block % 8 == 0) return AffineAvx2(x, y, pixels, block, alpha, beta);
#endif
  AffineScalar(x, y, pixels, block, alpha, beta);
}

void PReluRun(const float* x, float* y, int64_t pixels, int block, const float* slope) {
#if defined(__x86_64__)
  if (HasAvx2Fma() && block % 8 == 0) return PReluAvx2(x, y, pixels, block, slope);
#endif
  PReluScalar(x, y, pixels, block, slope);
}

void ReluRun(const float* x, float* y, int64_t n) {
#if defined(__x86_64__)
  if (HasAvx2Fma()) return ReluAvx2(x, y, n);
#endif
  for (int64_t i = 0; i < n; ++i) y[i] = x[i] > 0.f ? x[i] : 0.f;
}

void AddRun(const float* a, const float* b, float* y, int64_t n) {
#if defined(__x86_64__)
  if (HasAvx2Fma()) return AddAvx2(a, b, y, n);
#endif
  for (int64_t i = 0; i < n; ++i) y[i] = a[i] + b[i];
}

void ApplyEpilogue(const Epilogue& e, const float* src, float* dst, int64_t offset, int64_t channel,
                   int64_t pixels, int block) {
  const int64_t n = pixels * block;
  if (e.count == 0) {
    // An in-place run needs no copy, and memcpy does not allow overlapping ranges.
    if (src != dst) std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
    return;
  }
  // Op by op over the run, which stays in cache: the first reads src, the
  // others work on dst.
  const float* in = src;
  for (int k = 0; k < e.count; ++k) {
    switch (e.ops[k]) {
      case Epilogue::Op::kAddResidual:
        // The residual is indexed by position in the whole tensor, the slope below by channel,
        // because in and dst already point at the run.
        AddRun(in, e.residual + offset, dst, n);
        break;
      case Epilogue::Op::kRelu:
        ReluRun(in, dst, n);
        break;
      case Epilogue::Op::kPRelu:
        PReluRun(in, dst, pixels, block, e.slope + channel);
        break;
    }
    in = dst;
  }
}

void PlainToBlocked(const float* plain, float* blocked, const BlockedShape& s, int64_t n, int64_t cb) {
  const int64_t hw = s.h * s.w;
  const int64_t c0 = cb * s.block;
  // The last block may be partly filled: with 20 channels and block 8, cb = 2 starts at channel 16
  // and has 4 valid.
  const int valid = static_cast<int>(std::min<int64_t>(s.block, s.c - c0));
  const float* src = plain + (n * s.c + c0) * hw;
  // The blocked side advances by whole blocks per image and the plain side by s.c planes, so the
  // two offsets differ when C is not a multiple of the block.
  float* dst = blocked + (n * s.blocks() + cb) * s.plane();
#if defined(__x86_64__)
  if (HasAvx2Fma() && s.block % 8 == 0) {
    for (int half = 0; half < s.block / 8; ++half) {
      // With block 16 and 4 valid channels the halves get 4 and 0. The second half is still
      // processed, to write its zeros.
      const int v = std::max(0, std::min(8, valid - 8 * half));
      PlainToBlocked8(src + 8 * half * hw, hw, v, dst + 8 * half, s.block);
    }
    return;
  }
#endif
  for (int64_t p = 0; p < hw; ++p) {
    for (int j = 0; j < s.block; ++j) dst[p * s.block + j] = j < valid ? src[j * hw + p] : 0.f;
  }
}

void BlockedToPlain(const float* blocked, float* plain, const BlockedShape& s, int64_t n, int64_t cb) {
  const int64_t hw = s.h * s.w;
  const int64_t c0 = cb * s.block;
  const int valid = static_cast<int>(std::min<int64_t>(s.block, s.c - c0));
  const float* src = blocked + (n * s.blocks() + cb) * s.plane();
  float* dst = plain + (n * s.c + c0) * hw;
#if defined(__x86_64__)
  if (HasAvx2Fma() && s.block % 8 == 0) {
    for (int half = 0; half < s.block / 8; ++half) {
      const int v = std::max(0, std::min(8, valid - 8 * half));
      if (v > 0) BlockedToPlain8(src + 8 * half, s.block, hw, v, dst + 8 * half * hw);
    }
    return;
  }
#endif
  for (int64_t p = 0; p < hw; ++p) {
    for (int j = 0; j < valid; ++j) dst[j * hw + p] = src[p * s.block + j];
  }
}

void PlainToBlocked(ThreadPool* pool, const float* plain, float* blocked, const BlockedShape& s) {
  const int64_t blocks = s.blocks();
  // Task t unfolds to an image and a block: with 3 blocks per image, t = 7 is block 1 of image 2.
  pool->run([&](size_t t) { PlainToBlocked(plain, blocked, s, static_cast<int64_t>(t) / blocks, static_cast<int64_t>(t) % blocks); },
            static_cast<size_t>(s.n * blocks));
}

void BlockedToPlain(ThreadPool* pool, const float* blocked, float* plain, const BlockedShape& s) {
  const int64_t blocks = s.blocks();
  pool->run([&](size_t t) { BlockedToPlain(blocked, plain, s, static_cast<int64_t>(t) / blocks, static_cast<int64_t>(t) % blocks); },
            static_cast<size_t>(s.n * blocks));
}

}  // namespace kernels
}  // namespace caffe2
