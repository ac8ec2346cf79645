/*
 * Decides which operators a fused chain may take over. IsChainable applies the checks common to
 * all types, then those of the operator's own type, and leaves Conv and SpatialBN to the two Parse
 * functions, which also hand out the settings they read. An EnforceNotMet raised while arguments
 * are read becomes false, so a malformed operator is refused here and not reported.
 */
#include "chain_ops.h"

#include <initializer_list>
#include <string>

#include "caffe2/core/logging.h"
#include "caffe2/core/operator.h"

namespace caffe2 {
namespace optimizer {

namespace {

// An unknown argument could change the result unnoticed, so a single name outside the list, such
// as legacy_pad on a Conv, is enough to refuse; an operator without arguments passes.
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

bool IsPlainCpuOperator(const OperatorDef& op) {
  return op.engine().empty() && op.control_input_size() == 0 && !op.is_gradient_op() &&
         (!op.has_device_option() || op.device_option().device_type() == 0);
}

}  // namespace

bool ParseConvWindow(const OperatorDef& op, ConvWindow* window) {
  try {
    if (!OnlyArguments(op, {"kernel", "kernels", "kernel_h", "kernel_w", "stride", "strides", "stride_h",
                            "stride_w", "pad", "pads", "pad_t", "pad_l", "pad_b", "pad_r", "dilation",
                            "dilations", "dilation_h", "dilation_w", "group", "order"})) {
      return false;
    }
    ArgumentHelper args(op);
    if (!IsOrderNCHW(args)) return false;
    *window = ReadConvWindow(args, op.type());
    // *window is already written here even when the answer is false, as for group 2, so callers
    // may rely on it only after true.
    return window->has_kernel && window->group == 1;
  } catch (const EnforceNotMet&) {
    return false;  // the operator reports it
  }
}

bool ParseBatchNorm(const OperatorDef& op, float* epsilon) {
  try {
    if (!OnlyArguments(op, {"is_test", "epsilon", "order"})) return false;
    ArgumentHelper args(op);
    // Without is_test the operator is in training mode and normalises by the batch's own
    // statistics, which the stored mean and var cannot stand in for.
    if (!args.HasArgument("is_test") || args.GetSingleArgument<int64_t>("is_test", 0) == 0) return false;
    *epsilon = args.GetSingleArgument<float>("epsilon", 1e-5f);
    return IsOrderNCHW(args) && *epsilon >= 0.f;
  } catch (const EnforceNotMet&) {
    return false;
  }
}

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
  // An order argument, accepted on PRelu, is enough to refuse a Sum or a Relu.
  if (type == "Sum") return op.input_size() == 2 && op.arg_size() == 0;
  if (type == "Relu") return op.input_size() == 1 && op.arg_size() == 0;
  return false;
}

}  // namespace optimizer
}  // namespace caffe2
