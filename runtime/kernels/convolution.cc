#include "convolution.h"

namespace caffe2 {
namespace kernels {

Convolution::Algorithm Convolution::Choose(const ConvProblem& p) {
  if (!WinogradConv::Supports(p)) return Algorithm::kDirect;
  // Until measured shape by shape: direct.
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
                      const float* in_beta) {
  if (algorithm_ == Algorithm::kDirect) {
    direct_.Run(pool, src, dst, epilogue, in_alpha, in_beta);
  } else {
    winograd_.Run(pool, src, dst, epilogue, in_alpha, in_beta);
  }
}

std::string Convolution::Describe() const {
  return algorithm_ == Algorithm::kDirect ? direct_.Describe() : winograd_.Describe();
}

}  // namespace kernels
}  // namespace caffe2
