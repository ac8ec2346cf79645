#pragma once
// Direct convolution (group 1) as tiles of single-threaded oneDNN
// primitives that the pool runs: each tile computes a chunk of output
// channels for a slab of output rows of one image. A slab that needs only
// part of the input rows reads a dense copy of them (with their halo); a
// tile that covers only part of the output rows writes a dense buffer that
// its epilogue copies out.
#include <oneapi/dnnl/dnnl.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "../operators/conv_window.h"
#include "blocked_kernels.h"
#include "caffe2/core/thread_pool.h"

namespace caffe2 {
namespace kernels {

struct ConvProblem {
  int64_t n = 0, c = 0, h = 0, w = 0;  // input
  int64_t m = 0, oh = 0, ow = 0;       // output
  ConvWindow window;                   // group 1
  bool plain_src = false;              // NCHW input, else blocked
  int block = 8;                       // of the blocked tensors

  bool operator==(const ConvProblem& o) const;
  // For input dims x and output dims y (NCHW), on the activation block.
  static ConvProblem Of(const std::vector<int64_t>& x, const std::vector<int64_t>& y, const ConvWindow& window,
                        bool plain_src);
};

// How a problem is cut into tiles: the output channel blocks into `chunks`
// runs of consecutive blocks (as even as they divide), times slabs of
// `rows` output rows.
struct ConvTiling {
  int64_t chunks = 0;
  int64_t rows = 0;
};

// The tiling used for a problem on `threads` threads.
ConvTiling ChooseConvTiling(const ConvProblem& p, int threads);

class DirectConv {
 public:
  // Creates the tile primitives. Throws EnforceNotMet when oneDNN cannot.
  void Plan(const ConvProblem& p, int threads);
  void Plan(const ConvProblem& p, const ConvTiling& tiling);
  bool planned() const { return !tiles_.empty(); }
  const ConvProblem& problem() const { return problem_; }

  // Packs weights (m, c, kh, kw as NCHW), each output channel's scaled by
  // scale[o] when scale is given, and the bias (m values, or null for none)
  // for every tile, on the pool.
  void SetWeights(ThreadPool* pool, const float* weights, const float* bias, const float* scale = nullptr);

  // src as the problem says, dst blocked; epilogue.residual has dst's shape.
  // With in_alpha and in_beta (per input channel, padded to whole blocks),
  // the input is taken as x * alpha + beta; the zero padding stays zero.
  void Run(ThreadPool* pool, const float* src, float* dst, const Epilogue& epilogue,
           const float* in_alpha = nullptr, const float* in_beta = nullptr);

  size_t tile_count() const { return tiles_.size(); }
  // Tiling and the primitives' implementations, for benchmarks.
  std::string Describe() const;

 private:
  struct Variant {
    int64_t oc = 0, rows_out = 0, rows_in = 0;
    int pad_t = 0, pad_b = 0;
    bool full_input = false;   // reads the image in place
    bool full_output = false;  // writes the output in place
    dnnl::convolution_forward primitive;
    dnnl::memory::desc src_desc, dst_desc, weights_desc;
    size_t scratchpad_bytes = 0;
    std::string impl;
  };
  struct Tile {
    int64_t n = 0, oc0 = 0, y0 = 0, row0 = 0;  // row0: first input row read
    int variant = 0;
    int weights = 0;  // index into packed_
    int chunk = 0;    // index into bias_mems_
  };
  struct Packed {
    int64_t oc0 = 0;
    int variant = 0;  // whose weights layout it has
    dnnl::memory memory;
  };
  struct Context {
    bool made = false;
    dnnl::memory src, dst, scratchpad;
  };

  void RunTile(const Tile& tile, const float* src, float* dst, const Epilogue& epilogue, const float* in_alpha,
               const float* in_beta);

  ConvProblem problem_;
  ConvTiling tiling_;
  std::vector<Variant> variants_;
  std::vector<Tile> tiles_;
  std::vector<Packed> packed_;
  std::vector<float> bias_;  // padded to whole chunks; zeros without a bias
  std::vector<dnnl::memory> bias_mems_;
  std::vector<std::vector<Context>> contexts_;  // [thread][variant]
};

}  // namespace kernels
}  // namespace caffe2
