/*
 * Checks OptimizeNet in two ways: by the operators and blob names of the net it returns, and by
 * the numbers that net computes. The structural tests build small nets by hand and use pointer
 * identity to tell a rewritten net from one left alone. The numerical tests run one definition
 * with the optimiser on and off in a shared workspace and compare the blob "out". Parameters must
 * be fed before the first run and may be fed again between runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "caffe2/core/workspace.h"
#include "optimizer/net_optimizer.h"

namespace caffe2 {
namespace {

using optimizer::OptimizeNet;

OperatorDef Op(const std::string& type, std::initializer_list<std::string> inputs, const std::string& output) {
  OperatorDef op;
  op.set_type(type);
  for (const std::string& in : inputs) op.add_input(in);
  op.add_output(output);
  return op;
}

void IntArg(OperatorDef* op, const std::string& name, int64_t value) {
  Argument* arg = op->add_arg();
  arg->set_name(name);
  arg->set_i(value);
}

OperatorDef Conv(const std::string& x, const std::string& w, const std::string& y, int kernel = 3) {
  OperatorDef op = Op("Conv", {x, w}, y);
  IntArg(&op, "kernel", kernel);
  // Half the kernel keeps height and width at stride 1 for odd kernels, so the outputs of separate
  // convolutions can be summed: 9 + 2 * 1 - 3 + 1 = 9.
  IntArg(&op, "pad", kernel / 2);
  return op;
}

// The four parameter names are fixed, so all batch norms of a net share them and need the same
// number of channels.
OperatorDef BatchNorm(const std::string& x, const std::string& y) {
  OperatorDef op = Op("SpatialBN", {x, "s", "b", "m", "v"}, y);
  IntArg(&op, "is_test", 1);
  return op;
}

NetDef Net(std::vector<OperatorDef> ops, std::initializer_list<std::string> outputs) {
  NetDef net;
  net.set_name("net");
  for (OperatorDef& op : ops) *net.add_op() = std::move(op);
  for (const std::string& out : outputs) net.add_external_output(out);
  return net;
}

std::vector<std::string> Strings(const google::protobuf::RepeatedPtrField<std::string>& field) {
  return std::vector<std::string>(field.begin(), field.end());
}

TEST(OptimizeNet, FusesARunAndKeepsWhatOthersRead) {
  // Conv, BN, PRelu, Sum are one run; Flatten stops it and reads "c".
  auto def = std::make_shared<const NetDef>(
      Net({Conv("x", "w", "c"), BatchNorm("c", "n"), Op("PRelu", {"n", "a"}, "p"), Op("Sum", {"p", "x"}, "q"),
           Op("Flatten", {"c"}, "f"), Op("Relu", {"q"}, "324")},
          {"f"}));
  std::shared_ptr<const NetDef> net = OptimizeNet(def);
  // A different pointer shows that the net was rewritten; the definition passed in is const and
  // stays as it was.
  ASSERT_NE(net, def);
  // Four of the six operators become one, followed by Flatten and the last Relu.
  ASSERT_EQ(net->op_size(), 3);
  const OperatorDef& fused = net->op(0);
  EXPECT_EQ(fused.type(), optimizer::kFusedChainType);
  // Inputs come in the order the run first needs them, and "x" appears once although both Conv and
  // Sum read it. Blobs made inside the run, such as "n", are not inputs.
  EXPECT_EQ(Strings(fused.input()), (std::vector<std::string>{"x", "w", "s", "b", "m", "v", "a"}));
  // "c" is read by Flatten, "q" by the Relu after it; "n" and "p" stay inside.
  EXPECT_EQ(Strings(fused.output()), (std::vector<std::string>{"c", "q"}));
  EXPECT_EQ(net->op(1).type(), "Flatten");
  // A lone Relu is no run worth fusing.
  EXPECT_EQ(net->op(2).type(), "Relu");
  EXPECT_EQ(Strings(net->external_output()), (std::vector<std::string>{"f"}));
}

TEST(OptimizeNet, LeavesNetsAloneWhenNothingApplies) {
  struct Case {
    const char* what;
    NetDef net;
  };
  std::vector<Case> cases;
  cases.push_back({"no convolution", Net({BatchNorm("x", "n"), Op("Relu", {"n"}, "r")}, {"r"})});
  cases.push_back({"one operator", Net({Conv("x", "w", "c")}, {"c"})});
  // From here on each case is a convolution followed by a batch norm, with one property changed,
  // so that property alone must be what prevents fusing.
  OperatorDef grouped = Conv("x", "w", "c");
  IntArg(&grouped, "group", 2);
  cases.push_back({"grouped convolution", Net({grouped, BatchNorm("c", "n")}, {"n"})});
  OperatorDef nhwc = Conv("x", "w", "c");
  Argument* order = nhwc.add_arg();
  order->set_name("order");
  order->set_s("NHWC");
  cases.push_back({"NHWC", Net({nhwc, BatchNorm("c", "n")}, {"n"})});
  OperatorDef engine = Conv("x", "w", "c");
  engine.set_engine("OTHER");
  cases.push_back({"engine", Net({engine, BatchNorm("c", "n")}, {"n"})});
  OperatorDef training = Op("SpatialBN", {"c", "s", "b", "m", "v"}, "n");
  cases.push_back({"batch norm without is_test", Net({Conv("x", "w", "c"), training}, {"n"})});
  NetDef disabled = Net({Conv("x", "w", "c"), BatchNorm("c", "n")}, {"n"});
  Argument* off = disabled.add_arg();
  off->set_name(optimizer::kOptimizeArgument);
  off->set_i(0);
  cases.push_back({"switched off", disabled});
  for (const Case& c : cases) {
    auto def = std::make_shared<const NetDef>(c.net);
    // Compares the pointers, so the very same definition has to come back, not an equal copy.
    EXPECT_EQ(OptimizeNet(def), def) << c.what;
  }
}

// Runs the net twice in one workspace, fused and plain, and compares "out".
class FusedRun : public ::testing::Test {
 protected:
  void Feed(const std::string& name, std::vector<TIndex> dims, float lo, float hi) {
    TensorCPU* t = ws_.CreateBlob(name)->GetMutable<TensorCPU>();
    t->Resize(dims);
    std::uniform_real_distribution<float> dist(lo, hi);
    float* p = t->mutable_data<float>();
    // The generator carries on from one call to the next, so the values depend on the order of the
    // Feed calls; its fixed seed makes them the same on each test run.
    for (TIndex i = 0; i < t->size(); ++i) p[i] = dist(rng_);
  }
  // w takes 8 channels to 16 and w2 keeps 16, which is why the per-channel parameters hold 16
  // values. Variances stay above zero because batch norm divides by their square root. Height and
  // width differ, so mixing them up would show.
  void FeedParams() {
    Feed("x", {2, 8, 9, 7}, -1.f, 1.f);
    Feed("w", {16, 8, 3, 3}, -0.2f, 0.2f);
    Feed("w2", {16, 16, 3, 3}, -0.15f, 0.15f);
    Feed("s", {16}, 0.5f, 1.5f);
    Feed("b", {16}, -0.3f, 0.3f);
    Feed("m", {16}, -0.3f, 0.3f);
    Feed("v", {16}, 0.5f, 1.5f);
    Feed("a", {16}, 0.1f, 0.4f);
  }
  std::vector<float> Run(const NetDef& net, bool optimise) {
    NetDef def = net;
    // Different names let both nets exist in one workspace, while they read the same parameters
    // and write the same "out".
    def.set_name(optimise ? "fused" : "plain");
    if (!optimise) {
      Argument* off = def.add_arg();
      off->set_name(optimizer::kOptimizeArgument);
      off->set_i(0);
    }
    // The second argument permits replacing a net of the same name, which is needed because the
    // tests call Run several times with the same mode.
    NetBase* created = ws_.CreateNet(def, true);
    EXPECT_NE(created, nullptr);
    EXPECT_TRUE(ws_.RunNet(def.name()));
    const TensorCPU& out = ws_.GetBlob("out")->Get<TensorCPU>();
    // Copied out, because the next run overwrites the blob.
    return std::vector<float>(out.data<float>(), out.data<float>() + out.size());
  }
  // Largest difference relative to the largest magnitude of the plain run.
  double Difference(const NetDef& net) {
    const std::vector<float> fused = Run(net, true);
    const std::vector<float> plain = Run(net, false);
    EXPECT_EQ(fused.size(), plain.size());
    double diff = 0, scale = 0;
    // The size check above does not stop the test, so the loop ends at the shorter vector to stay
    // in bounds.
    for (size_t i = 0; i < plain.size() && i < fused.size(); ++i) {
      diff = std::max(diff, std::fabs(static_cast<double>(fused[i]) - plain[i]));
      scale = std::max(scale, std::fabs(static_cast<double>(plain[i])));
    }
    // A gap of 2e-6 with a largest plain value of 0.5 gives 4e-6, within the 1e-5 the tests allow.
    // If the plain run is all zeros the quotient is NaN or infinite, and the comparison fails.
    return diff / scale;
  }

  Workspace ws_;
  std::mt19937 rng_{5};
};

TEST_F(FusedRun, MatchesThePlainOperators) {
  FeedParams();
  // A residual unit: conv + bn + prelu, conv + bn + sum with the input's
  // projection, then an in-place ReLU.
  const NetDef net = Net({Conv("x", "w", "c1"), BatchNorm("c1", "n1"), Op("PRelu", {"n1", "a"}, "p1"),
                          Conv("p1", "w2", "c2"), BatchNorm("c2", "n2"), Conv("x", "w", "sc"),
                          Op("Sum", {"n2", "sc"}, "y"), Op("Relu", {"y"}, "y"), BatchNorm("y", "out")},
                         {"out"});
  EXPECT_LE(Difference(net), 1e-5);
  // The parameters change between runs: the fused net follows.
  const std::vector<float> before = Run(net, true);
  Feed("w2", {16, 16, 3, 3}, -0.3f, 0.3f);
  Feed("v", {16}, 2.f, 3.f);
  // Shows that the new parameters do change the result; otherwise the comparison below could pass
  // on stale values in both runs.
  EXPECT_NE(Run(net, true), before);
  EXPECT_LE(Difference(net), 1e-5);
}

TEST_F(FusedRun, ConvolutionOutputWithTwoReadersIsNotFolded) {
  FeedParams();
  // Relu needs "c" as the convolution wrote it, while the batch norm needs it as input. Folding
  // the normalisation into the convolution's weights would hand Relu normalised values and change
  // "out".
  const NetDef net =
      Net({Conv("x", "w", "c"), BatchNorm("c", "n"), Op("Relu", {"c"}, "r"), Op("Sum", {"n", "r"}, "out")}, {"out"});
  EXPECT_LE(Difference(net), 1e-5);
}

}  // namespace
}  // namespace caffe2
