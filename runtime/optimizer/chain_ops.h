#pragma once
// Which operators a fused chain can take over, and their arguments.
#include "../operators/conv_window.h"
#include "caffe2/proto/caffe2.pb.h"

namespace caffe2 {
namespace optimizer {

// The window of a Conv that gives its kernel, with group 1 and order NCHW,
// in arguments that the operator accepts. False for anything else, which
// then stays with the Conv operator itself and its own checks.
bool ParseConvWindow(const OperatorDef& op, ConvWindow* window);

// Epsilon of a test-mode SpatialBN in NCHW.
bool ParseBatchNorm(const OperatorDef& op, float* epsilon);

// Whether a fused chain computes op exactly as the operator itself does:
// Conv, SpatialBN, PRelu, Sum of two, Relu, on the CPU, without engine,
// control inputs or arguments the chain does not know.
bool IsChainable(const OperatorDef& op);

}  // namespace optimizer
}  // namespace caffe2
