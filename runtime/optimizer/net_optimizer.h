#pragma once
// The net-level optimiser: runs of convolution-family operators become one
// fused operator that keeps blocked layouts between its steps, folds batch
// norms into convolutions, applies ReLU and residual sums as post-ops
// and reuses intermediate buffers.
#include <memory>

#include "caffe2/proto/caffe2.pb.h"

namespace caffe2 {
namespace optimizer {

// Type of the fused operator; its argument kSubnetArgument holds the
// operators it replaces, its inputs are the blobs they read from outside the
// run, its outputs the blobs that must be visible after it.
inline constexpr const char kFusedChainType[] = "_FusedConvChain";
inline constexpr const char kSubnetArgument[] = "subnet";
// A net argument that turns the optimiser off when 0 (for comparisons).
inline constexpr const char kOptimizeArgument[] = "kestrom_optimize";
// A net argument whose strings name blobs that must keep their values after
// every run, as the declared external outputs do (Workspace::CreateNet adds
// it for the blobs that its caller names).
inline constexpr const char kKeepVisibleArgument[] = "kestrom_keep_visible";

// The net to create in place of def: def itself when nothing applies, else a
// copy in which every recognised run of operators is one fused operator.
// The declared external outputs, the blobs that kKeepVisibleArgument names
// and every blob that an operator outside a run reads keep their values.
std::shared_ptr<const NetDef> OptimizeNet(const std::shared_ptr<const NetDef>& def);

}  // namespace optimizer
}  // namespace caffe2
