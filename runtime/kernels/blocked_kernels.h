#pragma once
// Element-wise kernels and layout changes on the blocked activation layout
// (kernel_utils.h). Each works on one run: `pixels` consecutive pixels of one
// channel block, so a caller tiles a tensor by channel blocks and rows.
#include <cstdint>

#include "caffe2/core/thread_pool.h"
#include "kernel_utils.h"

namespace caffe2 {
namespace kernels {

// y = x * alpha[channel] + beta[channel]; alpha and beta hold the block's
// `block` channels.
void AffineRun(const float* x, float* y, int64_t pixels, int block, const float* alpha, const float* beta);
// y = x where x > 0, else x * slope[channel].
void PReluRun(const float* x, float* y, int64_t pixels, int block, const float* slope);
// y = max(x, 0), over n floats.
void ReluRun(const float* x, float* y, int64_t n);
// y = a + b, over n floats.
void AddRun(const float* a, const float* b, float* y, int64_t n);

// What a convolution applies to its output on the way out, in order.
struct Epilogue {
  enum class Op { kAddResidual, kRelu, kPRelu };
  static constexpr int kMaxOps = 4;
  Op ops[kMaxOps] = {};
  int count = 0;
  // A tensor of the output's blocked shape that kAddResidual adds.
  const float* residual = nullptr;
  // kPRelu's slope per channel, padded to whole blocks.
  const float* slope = nullptr;

  bool empty() const { return count == 0; }
  void Add(Op op) { ops[count++] = op; }
};

// dst = epilogue(src) over one run; `offset` is the run's position in the
// output tensor (for the residual), `channel` its first channel (for the
// slope). src may be dst.
void ApplyEpilogue(const Epilogue& e, const float* src, float* dst, int64_t offset, int64_t channel,
                   int64_t pixels, int block);

// One channel block of one image between NCHW and the blocked layout: the
// block's channels of plain (image n at plain + n * c * h * w) to or from
// blocked (its block at blocked + (n * blocks + cb) * plane). Channels past
// C are written as zeros in the blocked layout.
void PlainToBlocked(const float* plain, float* blocked, const BlockedShape& s, int64_t n, int64_t cb);
void BlockedToPlain(const float* blocked, float* plain, const BlockedShape& s, int64_t n, int64_t cb);

// Whole tensors, one task of the pool per channel block of an image.
void PlainToBlocked(ThreadPool* pool, const float* plain, float* blocked, const BlockedShape& s);
void BlockedToPlain(ThreadPool* pool, const float* blocked, float* plain, const BlockedShape& s);

}  // namespace kernels
}  // namespace caffe2
