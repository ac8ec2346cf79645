/*
 * Rewrites a net so that stretches of consecutive CPU operators from a small known set become
 * single operators, each carrying the originals as a nested net. OptimizeNet first honours the
 * net's off switch, then FindRuns scans the operators once, asking IsChainable about each, and
 * FuseRun builds the replacement for each run found. The parsers accept only arguments they fully
 * understand; anything else ends the run and is copied unchanged. The given net is not modified,
 * and the same pointer comes back when there is no run.
 */
#include "net_optimizer.h"

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "caffe2/core/logging.h"
#include "caffe2/core/operator.h"
#include "chain_ops.h"

namespace caffe2 {
namespace optimizer {

namespace {

// An option this code does not know must keep the operator out of a run, or its effect would be
// lost silently. An operator without arguments passes.
bool OnlyArguments(const OperatorDef& op, std::initializer_list<const char*> allowed) {
  for (const Argument& arg : op.arg()) {
    bool known = false;
    for (const char* name : allowed) known = known || arg.name() == name;
    if (!known) return false;
  }
  return true;
}

bool IsOrderNCHW(const ArgumentHelper& args) {
  return args.GetSingleArgument<std::string>("order", "NCHW") == "NCHW";
}

// One of `single`, `h`+`w` or `repeated` (two values), or none (fallback).
bool ReadPair(const ArgumentHelper& args, const char* single, const char* repeated, const char* h,
              const char* w, int fallback, std::array<int, 2>* value, bool* given) {
  const bool has_single = args.HasArgument(single);
  const bool has_h = args.HasArgument(h), has_w = args.HasArgument(w);
  const bool has_repeated = args.HasArgument(repeated);
  // The bools add up as integers, so two spellings at once are refused: kernel=3 together with
  // kernel_h and kernel_w gives 2. The h and w forms count as one spelling but must come as a
  // pair.
  if (has_single + (has_h || has_w) + has_repeated > 1 || has_h != has_w) return false;
  *value = {fallback, fallback};
  if (has_single) {
    const int v = args.GetSingleArgument<int>(single, fallback);
    *value = {v, v};
  } else if (has_h) {
    *value = {args.GetSingleArgument<int>(h, fallback), args.GetSingleArgument<int>(w, fallback)};
  } else if (has_repeated) {
    const std::vector<int> v = args.GetRepeatedArgument<int>(repeated);
    if (v.size() != 2) return false;
    *value = {v[0], v[1]};
  }
  *given = has_single || has_h || has_repeated;
  // Zero and negative values are refused here, whichever spelling they came from.
  return (*value)[0] > 0 && (*value)[1] > 0;
}

// Device type 0 is the CPU, and a missing device option counts as CPU too. A named engine or a
// control input asks for behaviour that a fused step would not honour.
bool IsPlainCpuOperator(const OperatorDef& op) {
  return op.engine().empty() && op.control_input_size() == 0 && !op.is_gradient_op() &&
         (!op.has_device_option() || op.device_option().device_type() == 0);
}

}  // namespace

// The window is filled as parsing goes along, so after a false return it may be half written and
// must not be used.
bool ParseConvWindow(const OperatorDef& op, ConvWindow* window) {
  try {
    if (!OnlyArguments(op, {"kernel", "kernels", "kernel_h", "kernel_w", "stride", "strides", "stride_h",
                            "stride_w", "pad", "pads", "pad_t", "pad_l", "pad_b", "pad_r", "dilation",
                            "dilations", "dilation_h", "dilation_w", "group", "order"})) {
      return false;
    }
    ArgumentHelper args(op);
    if (!IsOrderNCHW(args) || args.GetSingleArgument<int>("group", 1) != 1) return false;
    bool given = false, ignored = false;
    // The kernel has no usable default, so it must be given; stride and dilation fall back to 1
    // below and need not be.
    if (!ReadPair(args, "kernel", "kernels", "kernel_h", "kernel_w", 1, &window->kernel, &given) || !given) {
      return false;
    }
    if (!ReadPair(args, "stride", "strides", "stride_h", "stride_w", 1, &window->stride, &ignored) ||
        !ReadPair(args, "dilation", "dilations", "dilation_h", "dilation_w", 1, &window->dilation, &ignored)) {
      return false;
    }
    const bool has_single = args.HasArgument("pad");
    const bool has_sides = args.HasArgument("pad_t") || args.HasArgument("pad_l") || args.HasArgument("pad_b") ||
                           args.HasArgument("pad_r");
    const bool has_repeated = args.HasArgument("pads");
    // Unlike the kernel's h and w, the four sides need not come together: pad_t=1 alone counts as
    // one spelling and gives {1, 0, 0, 0}.
    if (has_single + has_sides + has_repeated > 1) return false;
    window->pads = {0, 0, 0, 0};
    if (has_single) {
      window->pads.fill(args.GetSingleArgument<int>("pad", 0));
    } else if (has_sides) {
      // The order is top, left, bottom, right; the four values of "pads" are taken as they stand,
      // so they have to follow it.
      window->pads = {args.GetSingleArgument<int>("pad_t", 0), args.GetSingleArgument<int>("pad_l", 0),
                      args.GetSingleArgument<int>("pad_b", 0), args.GetSingleArgument<int>("pad_r", 0)};
    } else if (has_repeated) {
      const std::vector<int> v = args.GetRepeatedArgument<int>("pads");
      if (v.size() != 4) return false;
      window->pads = {v[0], v[1], v[2], v[3]};
    }
    for (int p : window->pads) {
      if (p < 0) return false;
    }
    return true;
  } catch (const EnforceNotMet&) {
    return false;  // wrong kinds or duplicates: the operator reports them
  }
}

bool ParseBatchNorm(const OperatorDef& op, float* epsilon) {
  try {
    if (!OnlyArguments(op, {"is_test", "epsilon", "order"})) return false;
    ArgumentHelper args(op);
    // Only inference mode qualifies, and it must be stated: a missing is_test is refused just like
    // 0.
    if (!args.HasArgument("is_test") || args.GetSingleArgument<int64_t>("is_test", 0) == 0) return false;
    *epsilon = args.GetSingleArgument<float>("epsilon", 1e-5f);
    // A NaN epsilon fails this comparison as well and is refused.
    return IsOrderNCHW(args) && *epsilon >= 0.f;
  } catch (const EnforceNotMet&) {
    return false;
  }
}

// The parsed window and epsilon are thrown away here; parsing serves as the test that the
// arguments can be understood. The input counts matter too: a Conv may lack its bias, and a Sum
// must have exactly two terms.
bool IsChainable(const OperatorDef& op) {
  if (!IsPlainCpuOperator(op) || op.output_size() != 1) return false;
  const std::string& type = op.type();
  if (type == "Conv") {
    ConvWindow window;
    return (op.input_size() == 2 || op.input_size() == 3) && ParseConvWindow(op, &window);
  }
  if (type == "SpatialBN") {
    float epsilon;
    return op.input_size() == 5 && ParseBatchNorm(op, &epsilon);
  }
  if (type == "PRelu") {
    try {
      return op.input_size() == 2 && OnlyArguments(op, {"order"}) && IsOrderNCHW(ArgumentHelper(op));
    } catch (const EnforceNotMet&) {
      return false;
    }
  }
  if (type == "Sum") return op.input_size() == 2 && op.arg_size() == 0;
  if (type == "Relu") return op.input_size() == 1 && op.arg_size() == 0;
  return false;
}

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
  // it (earlier ones read them on the next run), declared outputs, the
  // input and output of the contract, and blobs the run reads before it
  // writes them (their new value is what the next run reads).
  std::set<std::string> visible(def.external_output().begin(), def.external_output().end());
  visible.insert("1");
  visible.insert("324");
  for (int i = 0; i < def.op_size(); ++i) {
    // Operators of other runs are not skipped, so a blob handed from one fused run to another
    // stays visible.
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
    // Inputs are handled before the outputs of the same operator, so an in-place Relu on x records
    // x as read from outside before it counts as written. The set keeps repeated reads from adding
    // a second input.
    for (const std::string& input : op.input()) {
      if (!written.count(input) && inputs.insert(input).second) fused.add_input(input);
    }
    for (const std::string& output : op.output()) {
      if (written.insert(output).second) written_order.push_back(output);
    }
  }
  // Conv(x, w) to y, Relu(y) to y, Sum(y, x) to z has the inputs x and w; y and z become outputs
  // only if something outside needs them. Going through written_order keeps the order of first
  // writes, which the set would lose.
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
  const std::vector<Run> runs = FindRuns(*def);
  if (runs.empty()) return def;

  auto optimized = std::make_shared<NetDef>();
  {
    // Everything but the operators, without copying them twice.
    NetDef header;
    header.CopyFrom(*def);
    header.clear_op();
    optimized->Swap(&header);
  }
  // Runs are disjoint and in ascending order, so one index keeps pace with i. With five operators
  // and the run [1, 4), the result holds operator 0, the fused one and operator 4.
  size_t next = 0;
  for (int i = 0; i < def->op_size();) {
    if (next < runs.size() && runs[next].begin == i) {
      *optimized->add_op() = FuseRun(*def, runs[next]);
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
