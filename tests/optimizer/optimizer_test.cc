#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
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
  cases.push_back({"nothing read", Net({Conv("x", "w", "c"), BatchNorm("c", "n")}, {})});
  NetDef disabled = Net({Conv("x", "w", "c"), BatchNorm("c", "n")}, {"n"});
  Argument* off = disabled.add_arg();
  off->set_name(optimizer::kOptimizeArgument);
  off->set_i(0);
  cases.push_back({"switched off", disabled});
  for (const Case& c : cases) {
    auto def = std::make_shared<const NetDef>(c.net);
    EXPECT_EQ(OptimizeNet(def), def) << c.what;
  }
}

// Fills blob `name` of ws with values drawn uniformly from [lo, hi).
void FeedUniform(Workspace* ws, std::mt19937& rng, const std::string& name, std::vector<TIndex> dims, float lo,
                 float hi) {
  TensorCPU* t = ws->CreateBlob(name)->GetMutable<TensorCPU>();
  t->Resize(dims);
  std::uniform_real_distribution<float> dist(lo, hi);
  float* p = t->mutable_data<float>();
  for (TIndex i = 0; i < t->size(); ++i) p[i] = dist(rng);
}

// Input "x" (2, 8, 9, 7), weights "w" (16, 8, 3, 3) and "w2" (16, 16, 3, 3),
// batch norm "s", "b", "m", "v" and slope "a" (16 values each).
void FeedParamsInto(Workspace* ws, std::mt19937& rng) {
  FeedUniform(ws, rng, "x", {2, 8, 9, 7}, -1.f, 1.f);
  FeedUniform(ws, rng, "w", {16, 8, 3, 3}, -0.2f, 0.2f);
  FeedUniform(ws, rng, "w2", {16, 16, 3, 3}, -0.15f, 0.15f);
  FeedUniform(ws, rng, "s", {16}, 0.5f, 1.5f);
  FeedUniform(ws, rng, "b", {16}, -0.3f, 0.3f);
  FeedUniform(ws, rng, "m", {16}, -0.3f, 0.3f);
  FeedUniform(ws, rng, "v", {16}, 0.5f, 1.5f);
  FeedUniform(ws, rng, "a", {16}, 0.1f, 0.4f);
}

// Largest difference relative to the largest magnitude of `reference`.
double RelativeDifference(const std::vector<float>& ours, const std::vector<float>& reference) {
  EXPECT_EQ(ours.size(), reference.size());
  double diff = 0, scale = 0;
  for (size_t i = 0; i < ours.size() && i < reference.size(); ++i) {
    diff = std::max(diff, std::fabs(static_cast<double>(ours[i]) - reference[i]));
    scale = std::max(scale, std::fabs(static_cast<double>(reference[i])));
  }
  return diff / scale;
}

// The net with the optimiser off.
NetDef Unoptimised(NetDef net) {
  Argument* off = net.add_arg();
  off->set_name(optimizer::kOptimizeArgument);
  off->set_i(0);
  return net;
}

// Runs the net twice in one workspace, fused and plain, and compares "out".
class FusedRun : public ::testing::Test {
 protected:
  void Feed(const std::string& name, std::vector<TIndex> dims, float lo, float hi) {
    FeedUniform(&ws_, rng_, name, std::move(dims), lo, hi);
  }
  void FeedParams() { FeedParamsInto(&ws_, rng_); }
  std::vector<float> Run(const NetDef& net, bool optimise) {
    NetDef def = optimise ? net : Unoptimised(net);
    def.set_name(optimise ? "fused" : "plain");
    NetBase* created = ws_.CreateNet(def, true);
    EXPECT_NE(created, nullptr);
    EXPECT_TRUE(ws_.RunNet(def.name()));
    const TensorCPU& out = ws_.GetBlob("out")->Get<TensorCPU>();
    return std::vector<float>(out.data<float>(), out.data<float>() + out.size());
  }
  // Largest difference relative to the largest magnitude of the plain run.
  double Difference(const NetDef& net) {
    const std::vector<float> fused = Run(net, true);
    return RelativeDifference(fused, Run(net, false));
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

TEST_F(FusedRun, RunWhoseValuesNothingReadsKeepsItsOperators) {
  FeedParams();
  // "n" is read by nothing and declared nowhere; the second run makes "out".
  const NetDef net = Net({Conv("x", "w", "c"), BatchNorm("c", "n"), Op("Flatten", {"x"}, "f"), Conv("x", "w", "d"),
                          BatchNorm("d", "out")},
                         {"out"});
  std::shared_ptr<const NetDef> optimized = OptimizeNet(std::make_shared<const NetDef>(net));
  std::vector<std::string> types;
  for (const OperatorDef& op : optimized->op()) types.push_back(op.type());
  EXPECT_EQ(types, (std::vector<std::string>{"Conv", "SpatialBN", "Flatten", optimizer::kFusedChainType}));
  EXPECT_LE(Difference(net), 1e-5);
  EXPECT_TRUE(ws_.HasBlob("n"));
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

// The same blobs in every workspace that this feeds.
void FeedUnit(Workspace* ws) {
  std::mt19937 rng(9);
  FeedParamsInto(ws, rng);
}

NetDef Unit() {
  return Net({Conv("x", "w", "c1"), BatchNorm("c1", "n1"), Op("PRelu", {"n1", "a"}, "p1"), Conv("p1", "w2", "c2"),
              BatchNorm("c2", "out")},
             {"out"});
}

std::vector<float> Values(const Workspace& ws, const std::string& name) {
  const TensorCPU& t = ws.GetBlob(name)->Get<TensorCPU>();
  return std::vector<float>(t.data<float>(), t.data<float>() + t.size());
}

// What a workspace holds under a name: whether the blob exists, holds a
// tensor, and the tensor's version (renewed by every write).
std::string BlobState(const Workspace& ws, const std::string& name) {
  if (!ws.HasBlob(name)) return "missing";
  const Blob* blob = ws.GetBlob(name);
  if (!blob->IsType<TensorCPU>()) return "not a tensor";
  return "tensor version " + std::to_string(blob->Get<TensorCPU>().version());
}

// The message of the EnforceNotMet that running the net throws.
std::string RunError(Workspace* ws, const std::string& net) {
  try {
    ws->RunNet(net);
  } catch (const EnforceNotMet& e) {
    return e.what();
  }
  return "(nothing thrown)";
}

TEST(FusedChainPlan, MadeAgainWhenTheBlobsItFailedOnChange) {
  // A parameter blob that the net cannot run with yet when it is created.
  struct Case {
    const char* what;
    const char* blob;
    std::function<void(Blob*)> spoil;
  };
  const Case cases[] = {
      {"weights: empty blob", "w", [](Blob* b) { b->Reset(); }},
      {"weights: dims without data", "w", [](Blob* b) { b->Reset(); b->GetMutable<TensorCPU>()->Resize(16, 8, 3, 3); }},
      {"weights: int32 data",
       "w",
       [](Blob* b) {
         TensorCPU* t = b->GetMutable<TensorCPU>();
         t->Resize(16, 8, 3, 3);
         t->mutable_data<int32_t>();
       }},
      {"folded batch norm variance: dims without data", "v",
       [](Blob* b) { b->Reset(); b->GetMutable<TensorCPU>()->Resize(16); }},
      {"slope: empty blob", "a", [](Blob* b) { b->Reset(); }},
  };
  const std::vector<std::string> intermediates = {"c1", "n1", "p1", "c2"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Workspace fused_ws, plain_ws, good;
    FeedUnit(&good);
    FeedUnit(&fused_ws);
    FeedUnit(&plain_ws);
    c.spoil(fused_ws.GetBlob(c.blob));
    c.spoil(plain_ws.GetBlob(c.blob));
    NetDef fused = Unit(), plain = Unoptimised(Unit());
    fused.set_name("fused");
    plain.set_name("plain");
    ASSERT_NE(fused_ws.CreateNet(fused), nullptr);
    ASSERT_NE(plain_ws.CreateNet(plain), nullptr);

    const std::string plain_error = RunError(&plain_ws, "plain");
    ASSERT_NE(plain_error, "(nothing thrown)");
    EXPECT_EQ(RunError(&fused_ws, "fused").rfind(plain_error, 0), 0u) << "plain: " << plain_error;

    // The blob gets its data: the net runs, and runs fused, leaving the
    // operators' blobs (made by the failed run) as they were.
    for (Workspace* ws : {&fused_ws, &plain_ws}) {
      ws->GetBlob(c.blob)->GetMutable<TensorCPU>()->CopyFrom(good.GetBlob(c.blob)->Get<TensorCPU>());
    }
    std::vector<std::string> before;
    for (const std::string& name : intermediates) before.push_back(BlobState(fused_ws, name));
    ASSERT_TRUE(fused_ws.RunNet("fused"));
    ASSERT_TRUE(plain_ws.RunNet("plain"));
    EXPECT_LE(RelativeDifference(Values(fused_ws, "out"), Values(plain_ws, "out")), 1e-5);
    for (size_t i = 0; i < intermediates.size(); ++i) {
      EXPECT_EQ(BlobState(fused_ws, intermediates[i]), before[i]) << intermediates[i] << " was written";
    }
    EXPECT_NE(BlobState(plain_ws, "c2"), "missing");
  }
}

TEST(CreateNet, KeepVisibleNamesBlobsThatMustKeepTheirValues) {
  // "p1" lies inside the fused run: visible only when the creator asks.
  Workspace plain_ws;
  FeedUnit(&plain_ws);
  NetDef plain = Unoptimised(Unit());
  ASSERT_NE(plain_ws.CreateNet(plain), nullptr);
  ASSERT_TRUE(plain_ws.RunNet(plain.name()));
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    Workspace ws;
    FeedUnit(&ws);
    ASSERT_NE(ws.CreateNet(Unit(), false, keep ? std::vector<std::string>{"p1"} : std::vector<std::string>{}), nullptr);
    ASSERT_TRUE(ws.RunNet("net"));
    EXPECT_LE(RelativeDifference(Values(ws, "out"), Values(plain_ws, "out")), 1e-5);
    ASSERT_EQ(ws.HasBlob("p1"), keep);
    if (keep) {
      EXPECT_LE(RelativeDifference(Values(ws, "p1"), Values(plain_ws, "p1")), 1e-5);
      EXPECT_EQ(ws.GetBlob("p1")->Get<TensorCPU>().dims(), (std::vector<TIndex>{2, 16, 9, 7}));
    }
    for (const char* name : {"c1", "n1", "c2"}) EXPECT_FALSE(ws.HasBlob(name)) << name;
  }
}

}  // namespace
}  // namespace caffe2
