#include "convolution.h"

namespace caffe2 {
namespace kernels {

Convolution::Algorithm Convolution::Choose(const ConvProblem& p) {
  if (!WinogradConv::Supports(p)) return Algorithm::kDirect;
  // Where AVX-512 runs the direct kernels, they have twice the width of
  // the Winograd ones; not measured against each other, they keep direct.
  if (p.block != 8) return Algorithm::kDirect;
  // Measured on the reference network's shapes within a request
  // (kernels_conv_bench --algorithms, AVX2): Winograd gains where each
  // weight serves many pixels, and loses where the transformed weights
  // (4x the weights for F(4x4), 1.8x for F(2x2)) must stream from memory
  // for few: 64@112 and 64@56 F(4x4) 1.5x and 1.2x faster, 64->128@56
  // and 128->256@28 F(4x4) 1.2x, 256@14 and 256->512@14 F(2x2) 1.1x,
  // 128@28 even, 512@7 direct 1.3x faster.
  const int64_t pixels = p.oh * p.ow;
  if (pixels >= 56 * 56) return Algorithm::kWinograd4;
  if (pixels >= 28 * 28) return p.m > p.c ? Algorithm::kWinograd4 : Algorithm::kDirect;
  if (pixels >= 14 * 14 && p.m >= 256) return Algorithm::kWinograd2;
  return Algorithm::kDirect;
}

void Convolution::Plan(const ConvProblem& p, Algorithm algorithm, int threads) {
  planned_ = false;
  if (algorithm != Algorithm::kDirect && !WinogradConv::Supports(p)) algorithm = Algorithm::kDirect;
  problem_ = p;
  algorithm_ = algorithm;
  switch (algorithm) {
    case Algorithm::kDirect:
      direct_.Plan(p, threads);
      break;
    case Algorithm::kWinograd2:
      winograd_.Plan(p, 2, threads);
      break;
    case Algorithm::kWinograd4:
      winograd_.Plan(p, 4, threads);
      break;
  }
  planned_ = true;
}

void Convolution::Plan(const ConvProblem& p, Algorithm algorithm, const WinogradTiling& tiling) {
  CAFFE_ENFORCE(algorithm != Algorithm::kDirect && WinogradConv::Supports(p), "Convolution: not a Winograd problem");
  planned_ = false;
  problem_ = p;
  algorithm_ = algorithm;
  winograd_.Plan(p, algorithm == Algorithm::kWinograd2 ? 2 : 4, tiling);
  planned_ = true;
}

void Convolution::SetWeights(ThreadPool* pool, const float* weights, const float* bias, const float* scale) {
  if (algorithm_ == Algorithm::kDirect) {
    direct_.SetWeights(pool, weights, bias, scale);
  } else {
    winograd_.SetWeights(pool, weights, bias, scale);
  }
}

void Convolution::Run(ThreadPool* pool, const float* src, float* dst, const Epilogue& epilogue, const float* in_alpha,
                      const float* in_beta, float* scratch) {
  if (algorithm_ == Algorithm::kDirect) {
    direct_.Run(pool, src, dst, epilogue, in_alpha, in_beta);
  } else {
    winograd_.Run(pool, src, dst, epilogue, in_alpha, in_beta, scratch);
  }
}

std::string Convolution::Describe() const {
  return algorithm_ == Algorithm::kDirect ? direct_.Describe() : winograd_.Describe();
}

}  // namespace kernels
}  // namespace caffe2
