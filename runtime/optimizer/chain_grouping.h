#pragma once
// How the operators of a fused chain become its steps: each Conv takes the
// SpatialBN before it (applied as it reads its input), the SpatialBN that
// follows it (folded into its weights) and then the ReLU, PRelu and Sum
// operators that follow as its epilogue, each being the only reader of the
// value before it; everything else is a step of its own.
#include <string>
#include <vector>

#include "caffe2/proto/caffe2.pb.h"

namespace caffe2 {
namespace optimizer {

struct StepGroup {
  enum class Kind { kConv, kBatchNorm, kPRelu, kRelu, kSum };
  Kind kind = Kind::kConv;
  int op = -1;                // the leading operator (index into the chain's operators)
  int input_batch_norm = -1;  // kConv: the SpatialBN of its input, or -1
  int batch_norm = -1;        // kConv: the SpatialBN folded into it, or -1
  std::vector<int> epilogue;  // kConv: Relu, PRelu and Sum operators, in order
  int last = -1;              // the group's last operator: where it runs
};

// The chain's operators' inputs and outputs as values: each output is a new
// value, so a blob written twice (an in-place operator) is two values.
// Values 0 .. inputs.size() - 1 are the chain's inputs, in their order.
struct ChainDataflow {
  std::vector<std::vector<int>> inputs;   // per operator: the values it reads
  std::vector<int> output;                // per operator: the value it writes
  std::vector<bool> external;             // per value: read from outside the chain
  std::vector<bool> visible;              // per value: must be visible after the chain
  std::vector<std::vector<int>> readers;  // per value: the operators that read it
  std::vector<int> visible_values;        // per visible blob: its last value, or -1
  size_t values() const { return external.size(); }
};

// `inputs` are the blobs that the chain reads from outside (any other blob
// that an operator reads before the chain writes it is added after them),
// `visible` those that must be visible after it.
ChainDataflow AnalyseChain(const std::vector<const OperatorDef*>& ops, const std::vector<std::string>& inputs,
                           const std::vector<std::string>& visible);

// The steps of `ops` (all chainable, in order), in the order they run. A
// value that is visible, or that more than one operator reads, is never
// folded away; parameters (weights, batch norm statistics, slopes) must come
// from outside for their operator to be folded.
std::vector<StepGroup> GroupChain(const std::vector<const OperatorDef*>& ops, const ChainDataflow& dataflow);

}  // namespace optimizer
}  // namespace caffe2
