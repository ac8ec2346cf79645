// Test-only operator: reports failure from its run without throwing.
#include "caffe2/core/operator.h"

namespace caffe2 {
namespace {

class KestromReportFailureOp final : public Operator<CPUContext> {
 public:
  KestromReportFailureOp(const OperatorDef& def, Workspace* ws) : Operator<CPUContext>(def, ws) {}
  bool RunOnDevice() override { return false; }
};

}  // namespace

REGISTER_CPU_OPERATOR(KestromReportFailure, KestromReportFailureOp);
OPERATOR_SCHEMA(KestromReportFailure).NumInputs(0).NumOutputs(0);

}  // namespace caffe2
