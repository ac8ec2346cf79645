#include "net_optimizer.h"

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chain_ops.h"

namespace caffe2 {
namespace optimizer {

namespace {

// A run [begin, end) of chainable operators, worth fusing when it holds a
// convolution and something to fuse with it.
struct Run {
  int begin, end;
};

// For Relu, Conv, SpatialBN, Softmax, Conv the result is the one run [0, 3): Softmax closes it at
// 3, and the last Conv stands alone, so it is dropped.
std::vector<Run> FindRuns(const NetDef& def) {
  std::vector<Run> runs;
  int begin = -1;
  bool has_conv = false;
  auto close = [&](int end) {
    if (begin >= 0 && has_conv && end - begin >= 2) runs.push_back({begin, end});
    begin = -1;
    has_conv = false;
  };
  for (int i = 0; i < def.op_size(); ++i) {
    if (!IsChainable(def.op(i))) {
      close(i);
      continue;
    }
    // A fused operator carries one device option for all it runs.
    if (begin >= 0 && def.op(i).has_device_option() != def.op(begin).has_device_option()) close(i);
    // After a split on the device option, this same operator starts the next run.
    if (begin < 0) begin = i;
    has_conv = has_conv || def.op(i).type() == "Conv";
  }
  // Closes a run that reaches the end of the net.
  close(def.op_size());
  return runs;
}

// The fused operator for ops [run.begin, run.end) of def.
OperatorDef FuseRun(const NetDef& def, const Run& run) {
  // Blobs that must be visible after the run: read by any operator outside
  // it (earlier ones read them on the next run), declared outputs, those
  // that the net's creator asked to keep, and blobs the run reads before it
  // writes them (their new value is what the next run reads).
  std::set<std::string> visible(def.external_output().begin(), def.external_output().end());
  for (const Argument& arg : def.arg()) {
    if (arg.name() == kKeepVisibleArgument) visible.insert(arg.strings().begin(), arg.strings().end());
  }
  for (int i = 0; i < def.op_size(); ++i) {
    if (i >= run.begin && i < run.end) continue;
    for (const std::string& input : def.op(i).input()) visible.insert(input);
  }

  OperatorDef fused;
  fused.set_type(kFusedChainType);
  fused.set_name(def.op(run.begin).name());
  if (def.op(run.begin).has_device_option()) *fused.mutable_device_option() = def.op(run.begin).device_option();
  Argument* subnet_arg = fused.add_arg();
  subnet_arg->set_name(kSubnetArgument);
  NetDef* subnet = subnet_arg->mutable_n();
  subnet->set_name(def.name() + "/fused" + std::to_string(run.begin));

  std::set<std::string> written, inputs;
  std::vector<std::string> written_order;
  for (int i = run.begin; i < run.end; ++i) {
    const OperatorDef& op = def.op(i);
    *subnet->add_op() = op;
    for (const std::string& input : op.input()) {
      if (!written.count(input) && inputs.insert(input).second) fused.add_input(input);
    }
    for (const std::string& output : op.output()) {
      if (written.insert(output).second) written_order.push_back(output);
    }
  }
  for (const std::string& name : written_order) {
    if (visible.count(name) || inputs.count(name)) fused.add_output(name);
  }
  return fused;
}

bool OptimizerEnabled(const NetDef& def) {
  for (const Argument& arg : def.arg()) {
    // The first argument of this name decides, and one without an integer value leaves the
    // optimiser on.
    if (arg.name() == kOptimizeArgument) return !arg.has_i() || arg.i() != 0;
  }
  return true;
}

}  // namespace

std::shared_ptr<const NetDef> OptimizeNet(const std::shared_ptr<const NetDef>& def) {
  if (!OptimizerEnabled(*def)) return def;
  std::vector<Run> runs;
  std::vector<OperatorDef> fused_runs;
  for (const Run& run : FindRuns(*def)) {
    OperatorDef fused = FuseRun(*def, run);
    // A run whose values nothing reads keeps its operators: a fused
    // operator needs an output.
    if (fused.output_size() == 0) continue;
    runs.push_back(run);
    fused_runs.push_back(std::move(fused));
  }
  if (runs.empty()) return def;

  auto optimized = std::make_shared<NetDef>();
  {
    // Everything but the operators, without copying them twice.
    NetDef header;
    header.CopyFrom(*def);
    header.clear_op();
    optimized->Swap(&header);
  }
  size_t next = 0;
  for (int i = 0; i < def->op_size();) {
    if (next < runs.size() && runs[next].begin == i) {
      *optimized->add_op() = std::move(fused_runs[next]);
      i = runs[next].end;
      ++next;
    } else {
      *optimized->add_op() = def->op(i);
      ++i;
    }
  }
  return optimized;
}

}  // namespace optimizer
}  // namespace caffe2
