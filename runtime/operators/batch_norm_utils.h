#pragma once
// Test-mode batch norm as the per-channel affine map it is, and the checks
// of its inputs: one definition for SpatialBN and for the fused chains
// (which fold it into convolutions or run it on their own layout).
#include <cmath>
#include <cstdint>
#include <vector>

#include "caffe2/core/tensor.h"
#include "operator_utils.h"

namespace caffe2 {

// X of 2 or more dims, channels on axis 1, and scale, bias, mean and var of
// one value per channel each (1-D). Throws EnforceNotMet.
inline void CheckBatchNormInputs(const std::vector<TIndex>& x, const std::vector<TIndex>* const params[4]) {
  CAFFE_ENFORCE_GE(x.size(), 2u, "SpatialBN: X must have 2 or more dims (N, C, ...), got ", DimsText(x));
  static const char* const kNames[] = {"scale", "bias", "mean", "var"};
  for (int i = 0; i < 4; ++i) {
    const std::vector<TIndex>& p = *params[i];
    CAFFE_ENFORCE(p.size() == 1 && p[0] == x[1], "SpatialBN: ", kNames[i], " must hold one value per channel (",
                  x[1], "), got ", DimsText(p));
  }
}

// y = x * alpha[c] + beta[c], with alpha = scale / sqrt(var + epsilon) and
// beta = bias - mean * alpha, for channels [0, channels).
inline void BatchNormAffine(const float* scale, const float* bias, const float* mean, const float* var, float epsilon,
                            int64_t channels, float* alpha, float* beta) {
  for (int64_t c = 0; c < channels; ++c) {
    alpha[c] = scale[c] / std::sqrt(var[c] + epsilon);
    beta[c] = bias[c] - mean[c] * alpha[c];
  }
}

}  // namespace caffe2
