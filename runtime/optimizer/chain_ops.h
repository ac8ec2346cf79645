#pragma once
// Which operators a fused chain can take over, and their arguments.
#include <array>

#include "caffe2/proto/caffe2.pb.h"

namespace caffe2 {
namespace optimizer {

struct ConvWindow {
  std::array<int, 2> kernel{};
  std::array<int, 2> stride{1, 1};
  std::array<int, 2> dilation{1, 1};
  std::array<int, 4> pads{};  // top, left, bottom, right
};

// The window of a Conv in one of the plain argument forms, with positive
// kernel, stride and dilation, pads not negative, group 1 and order NCHW.
// False for anything else (conflicting forms, wrong kinds, other arguments),
// which then stays with the Conv operator itself and its own checks.
bool ParseConvWindow(const OperatorDef& op, ConvWindow* window);

// Epsilon of a test-mode SpatialBN in NCHW.
bool ParseBatchNorm(const OperatorDef& op, float* epsilon);

// Whether a fused chain computes op exactly as the operator itself does:
// Conv, SpatialBN, PRelu, Sum of two, Relu, on the CPU, without engine,
// control inputs or arguments the chain does not know.
bool IsChainable(const OperatorDef& op);

}  // namespace optimizer
}  // namespace caffe2
