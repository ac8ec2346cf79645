#pragma once
// Winograd convolution F(m x m, 3 x 3), m = 2 or 4, for 3x3 kernels of
// stride and dilation 1 on the blocked layout (AVX2 + FMA). An output tile
// of m x m pixels takes (m + 2)^2 products per input and output channel
// instead of 9 m^2. Per run: (1) every input tile of every channel is
// transformed (V = B^T d B) into one matrix per transformed element, tiles
// by channels; (2) tasks of (tile block, output channel chunk) multiply
// those matrices by the transformed weights (U = G g G^T, made once when the
// weights are set) and transform the products back (Y = A^T M A), adding
// the bias and the epilogue on the way out.
#include <cstdint>
#include <string>
#include <vector>

#include "../operators/dnnl_utils.h"
#include "blocked_kernels.h"
#include "caffe2/core/thread_pool.h"
#include "direct_conv.h"

namespace caffe2 {
namespace kernels {

// How the products are cut into tasks: one pass (a task takes a block of
// tiles through input transform, products and output transform, for all
// output channels) or input first (all tiles transformed, then tasks of a
// tile block times a chunk of output-channel panels of 16).
struct WinogradTiling {
  bool one_pass = false;
  int64_t tile_block = 0;
  int64_t panel_chunk = 0;  // input first only
};

class WinogradConv {
 public:
  // Whether a problem can run this way here: 3x3, stride 1, dilation 1,
  // blocked input, and AVX2 with FMA.
  static bool Supports(const ConvProblem& p);

  // m is the output tile (2 or 4).
  void Plan(const ConvProblem& p, int m, int threads);
  void Plan(const ConvProblem& p, int m, const WinogradTiling& tiling);
  // The tiling used for a problem on `threads` threads.
  static WinogradTiling ChooseTiling(const ConvProblem& p, int m, int threads);
  bool planned() const { return m_ != 0; }
  const ConvProblem& problem() const { return problem_; }
  int tile() const { return m_; }

  // As DirectConv::SetWeights: weights (m, c, 3, 3), each output channel's
  // scaled by scale[o] when given; bias (m values) or null.
  void SetWeights(ThreadPool* pool, const float* weights, const float* bias, const float* scale = nullptr);

  // src and dst blocked; epilogue.residual has dst's shape. With in_alpha
  // and in_beta (per input channel, padded to whole blocks), the input is
  // taken as x * alpha + beta (zero padding stays zero).
  // scratch, when given, holds scratch_bytes() (64-byte aligned) for the
  // run; else the convolution keeps storage of its own.
  void Run(ThreadPool* pool, const float* src, float* dst, const Epilogue& epilogue,
           const float* in_alpha = nullptr, const float* in_beta = nullptr, float* scratch = nullptr);
  size_t scratch_bytes() const;

  std::string Describe() const;

 private:
  ConvProblem problem_;
  int m_ = 0, n_ = 0;              // output tile, input tile (m + 2)
  int64_t tiles_h_ = 0, tiles_w_ = 0, tiles_ = 0;
  int64_t k_ = 0;                  // input channels padded to blocks
  int64_t panels_ = 0;             // output channels in panels of 16
  int64_t tile_block_ = 0;         // tiles per task
  int64_t panel_chunk_ = 0;        // panels per task
  bool fused_ = false;             // a task runs all three stages
  dnnl_utils::Buffer u_;           // [element][panel][k][16]
  std::vector<float> bias_;        // padded to panels
  dnnl_utils::Buffer v_;           // [element][tile][k], without scratch
};

}  // namespace kernels
}  // namespace caffe2
