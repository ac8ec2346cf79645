#pragma once
// A convolution (group 1, blocked output) by the algorithm that suits its
// shape: Winograd F(4x4) or F(2x2) for 3x3 stride-1 kernels where they
// measure faster, direct tiles otherwise. The choice depends only on the
// shape and the instruction set, so it is the same on every run.
#include <string>

#include "direct_conv.h"
#include "winograd_conv.h"

namespace caffe2 {
namespace kernels {

class Convolution {
 public:
  enum class Algorithm { kDirect, kWinograd2, kWinograd4 };
  static Algorithm Choose(const ConvProblem& p);

  void Plan(const ConvProblem& p, int threads) { Plan(p, Choose(p), threads); }
  void Plan(const ConvProblem& p, Algorithm algorithm, int threads);
  // Winograd with a given tiling (for benchmarks).
  void Plan(const ConvProblem& p, Algorithm algorithm, const WinogradTiling& tiling);
  bool planned() const { return planned_; }
  const ConvProblem& problem() const { return problem_; }
  Algorithm algorithm() const { return algorithm_; }

  void SetWeights(ThreadPool* pool, const float* weights, const float* bias, const float* scale = nullptr);
  // With in_alpha and in_beta (per input channel, padded to whole blocks),
  // the input is taken as x * alpha + beta; the zero padding stays zero.
  // scratch, when given, holds scratch_bytes() (64-byte aligned) for the
  // run; else the convolution keeps storage of its own.
  void Run(ThreadPool* pool, const float* src, float* dst, const Epilogue& epilogue,
           const float* in_alpha = nullptr, const float* in_beta = nullptr, float* scratch = nullptr);
  size_t scratch_bytes() const { return algorithm_ == Algorithm::kDirect ? 0 : winograd_.scratch_bytes(); }
  std::string Describe() const;

 private:
  bool planned_ = false;
  ConvProblem problem_;
  Algorithm algorithm_ = Algorithm::kDirect;
  DirectConv direct_;
  WinogradConv winograd_;
};

}  // namespace kernels
}  // namespace caffe2
