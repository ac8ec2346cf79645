/*
 * Defines small CPU operators with predictable results: one records its tag, others fail, throw,
 * check an argument, or write a marker for the chosen engine. Recording operators append to one
 * list shared by the process, so a test can compare run order but must clear the list first. The
 * registrations at the end tie each class to the type name that nets use.
 */
#include "test_ops.h"

#include "caffe2/core/operator.h"

namespace kestrom_test {

std::vector<std::string>& RecordedTags() {
  // Built on the first call and kept until exit, so tags pile up across tests until cleared.
  static std::vector<std::string> tags;
  return tags;
}

namespace {

using caffe2::CPUContext;
using caffe2::Operator;
using caffe2::OperatorDef;
using caffe2::Workspace;

class RecordOp final : public Operator<CPUContext> {
 public:
  RecordOp(const OperatorDef& def, Workspace* ws)
      : Operator<CPUContext>(def, ws), tag_(GetSingleArgument<std::string>("tag", "")) {}
  bool RunOnDevice() override {
    RecordedTags().push_back(tag_);
    // The output is optional. It holds the list length after the push, so the third record since a
    // clear writes 3.
    if (OutputSize() > 0) {
      Output(0)->Resize(1);
      Output(0)->mutable_data<int32_t>()[0] = static_cast<int32_t>(RecordedTags().size());
    }
    return true;
  }

 private:
  std::string tag_;
};

class FailOp final : public Operator<CPUContext> {
 public:
  using Operator<CPUContext>::Operator;
  bool RunOnDevice() override { return false; }
};

class ThrowOp final : public Operator<CPUContext> {
 public:
  using Operator<CPUContext>::Operator;
  bool RunOnDevice() override {
    CAFFE_ENFORCE(false, "RuntimeTestThrow always fails");
    return true;
  }
};

// Reads an int argument when it is made, so creation can fail on it.
class ArgsOp final : public Operator<CPUContext> {
 public:
  ArgsOp(const OperatorDef& def, Workspace* ws) : Operator<CPUContext>(def, ws) {
    n_ = GetSingleArgument<int>("n", 0);
  }
  bool RunOnDevice() override { return n_ >= 0; }

 private:
  int n_;
};

// One body serves three registrations; only the compile-time marker differs, so the output tells
// which was picked.
template <int kMarker>
class EngineOp final : public Operator<CPUContext> {
 public:
  using Operator<CPUContext>::Operator;
  bool RunOnDevice() override {
    Output(0)->Resize(1);
    Output(0)->template mutable_data<int32_t>()[0] = kMarker;
    return true;
  }
};

}  // namespace

REGISTER_CPU_OPERATOR(RuntimeTestRecord, RecordOp);
REGISTER_CPU_OPERATOR(RuntimeTestFail, FailOp);
REGISTER_CPU_OPERATOR(RuntimeTestThrow, ThrowOp);
REGISTER_CPU_OPERATOR(RuntimeTestArgs, ArgsOp);
REGISTER_CPU_OPERATOR(RuntimeTestEngine, EngineOp<0>);
REGISTER_CPU_OPERATOR_WITH_ENGINE(RuntimeTestEngine, FAST, EngineOp<1>);
REGISTER_CPU_OPERATOR_WITH_ENGINE(RuntimeTestEngine, SLOW, EngineOp<2>);
OPERATOR_SCHEMA(RuntimeTestEngine).NumInputs(0).NumOutputs(1);

}  // namespace kestrom_test
