// Operator creation, the CPU registry with engines, and argument access.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "caffe2/core/operator.h"
#include "caffe2/core/workspace.h"
#include "net_builder.h"
#include "test_support.h"

namespace caffe2 {
namespace {

using ::testing::HasSubstr;
using kestrom_test::EnforceMessage;
using kestrom_test::FloatArg;
using kestrom_test::FloatsArg;
using kestrom_test::IntArg;
using kestrom_test::IntsArg;
using kestrom_test::StringArg;

// Returns a copy, because the net that owns the operator is destroyed on return.
OperatorDef MakeOp(const std::string& type, const std::vector<std::string>& inputs,
                   const std::vector<std::string>& outputs) {
  NetDef net;
  return *kestrom_test::AddOp(&net, type, inputs, outputs);
}

// Each case breaks one condition for creating an operator, and the expected message parts show
// that the refusal came from that condition and not from another.
TEST(CreateOperatorTest, RefusesWhatCannotRunHere) {
  Workspace ws;
  ws.CreateBlob("x");
  struct Case {
    const char* what;
    OperatorDef def;
    std::vector<std::string> message_parts;
  };
  OperatorDef cuda = MakeOp("RuntimeTestRecord", {}, {"y"});
  // The same type can be created with the default device, so only the device type causes the
  // refusal in this case and the next.
  cuda.mutable_device_option()->set_device_type(1);
  OperatorDef odd_device = MakeOp("RuntimeTestRecord", {}, {"y"});
  odd_device.mutable_device_option()->set_device_type(-7);
  // One output is accepted for this type in the engine test below, so the second one is what
  // breaks the schema.
  OperatorDef too_many_outputs = MakeOp("RuntimeTestEngine", {}, {"a", "b"});
  const std::vector<Case> cases = {
      {"unknown type", MakeOp("NoSuchOperator", {"x"}, {"y"}), {"NoSuchOperator", "no such operator"}},
      {"empty type", MakeOp("", {}, {"y"}), {"type ''"}},
      {"missing input", MakeOp("RuntimeTestRecord", {"x", "absent"}, {"y"}),
       {"RuntimeTestRecord", "non-existing input blob: absent"}},
      {"device type CUDA", cuda, {"RuntimeTestRecord", "device type 1"}},
      {"device type invalid", odd_device, {"device type -7"}},
      {"schema outputs", too_many_outputs, {"RuntimeTestEngine", "outputs, got 2"}},
  };
  for (const Case& c : cases) {
    const std::string msg = EnforceMessage([&] { CreateOperator(c.def, &ws); });
    // EnforceMessage gives an empty string when nothing was thrown. Stopping here avoids a row of
    // misleading substring failures.
    ASSERT_FALSE(msg.empty()) << c.what << " must throw EnforceNotMet";
    for (const auto& part : c.message_parts) EXPECT_THAT(msg, HasSubstr(part)) << c.what;
  }
}

// The operator is never run here: creation alone has to find the inputs and make the output blobs.
TEST(CreateOperatorTest, InputsAreLookedUpAndOutputsCreated) {
  Workspace ws;
  ws.CreateBlob("x");
  auto op = CreateOperator(MakeOp("RuntimeTestRecord", {"x"}, {"y", "z"}), &ws);
  ASSERT_NE(op, nullptr);
  EXPECT_TRUE(ws.HasBlob("y"));
  EXPECT_TRUE(ws.HasBlob("z"));
  EXPECT_EQ(op->InputSize(), 1);
  EXPECT_EQ(op->OutputSize(), 2);
  // Comparing addresses shows that the operator refers to the workspace's own blobs and not to
  // copies of them.
  EXPECT_EQ(&op->InputBlob(0), ws.GetBlob("x"));
  EXPECT_EQ(op->OutputBlob(1), ws.GetBlob("z"));
  // Index 1 is one past the only input, and -1 lies before the first output. Both ends of the
  // range are checked.
  EXPECT_THROW(op->InputBlob(1), EnforceNotMet);
  EXPECT_THROW(op->OutputBlob(-1), EnforceNotMet);
  EXPECT_EQ(op->type(), "RuntimeTestRecord");
  EXPECT_EQ(op->workspace(), &ws);
}

// Each implementation writes its own marker into y: 0 for the default, 1 for FAST and 2 for SLOW.
// The marker therefore tells which one was chosen.
TEST(CreateOperatorTest, EngineListFallsBackToDefault) {
  struct Case {
    const char* engine;
    int marker;
  };
  // The list is tried from left to right and the first registered name wins, so "NOPE,SLOW" gives
  // 2 and "FAST,SLOW" gives 1. Empty entries are passed over, so ",FAST" gives 1. Names must match
  // exactly: "fast" and "FAST " find nothing and fall back to 0.
  const std::vector<Case> cases = {
      {"", 0},          {"FAST", 1},      {"SLOW", 2},       {"NOPE", 0},        {"NOPE,SLOW", 2},
      {"SLOW,FAST", 2}, {"FAST,SLOW", 1}, {",FAST", 1},      {"NOPE,", 0},       {",,", 0},
      {"fast", 0},      {"FAST ", 0},
  };
  for (const Case& c : cases) {
    // A fresh workspace for each case keeps an earlier y from being taken for this result.
    Workspace ws;
    OperatorDef def = MakeOp("RuntimeTestEngine", {}, {"y"});
    def.set_engine(c.engine);
    auto op = CreateOperator(def, &ws);
    ASSERT_TRUE(op->Run());
    EXPECT_EQ(ws.GetBlob("y")->Get<TensorCPU>().data<int32_t>()[0], c.marker) << "engine \"" << c.engine << "\"";
  }
  EXPECT_TRUE(CPUOperatorRegistry::Has("RuntimeTestEngine", "FAST"));
  EXPECT_FALSE(CPUOperatorRegistry::Has("RuntimeTestEngine", "NOPE"));
  // An engine's variant is listed under the type followed by _ENGINE_ and the engine name, the
  // default under the bare type.
  const auto keys = CPUOperatorRegistry::Keys();
  EXPECT_THAT(keys, ::testing::Contains("RuntimeTestEngine_ENGINE_SLOW"));
  EXPECT_THAT(keys, ::testing::Contains("GivenTensorFill"));
}

TEST(CreateOperatorTest, ErrorsNameTheOperator) {
  Workspace ws;
  OperatorDef def = MakeOp("RuntimeTestArgs", {}, {"out_blob"});
  def.set_name("my_op");
  *def.add_arg() = FloatArg("n", 1.5f);  // n is read as an int
  // The argument is read while the operator is being constructed, so the mismatch already shows at
  // creation. The message must hold both the cause and the operator's definition.
  std::string msg = EnforceMessage([&] { CreateOperator(def, &ws); });
  EXPECT_THAT(msg, HasSubstr("Argument n does not have the right field: expected field i"));
  EXPECT_THAT(msg, HasSubstr("type: \"RuntimeTestArgs\" name: \"my_op\""));
  EXPECT_THAT(msg, HasSubstr("output: \"out_blob\""));

  // While running, too.
  auto op = CreateOperator(MakeOp("RuntimeTestThrow", {}, {"t"}), &ws);
  // Creation succeeded this time and the failure comes from Run, which has to add the definition
  // as well.
  msg = EnforceMessage([&] { op->Run(); });
  EXPECT_THAT(msg, HasSubstr("RuntimeTestThrow always fails"));
  EXPECT_THAT(msg, HasSubstr("Error from operator: type: \"RuntimeTestThrow\""));
}

// The type "X" need not be registered, because the helper reads only the arguments of the
// definition.
TEST(ArgumentHelperTest, ReadsEachKindWithDefaults) {
  OperatorDef def = MakeOp("X", {}, {});
  *def.add_arg() = IntArg("i", -3);
  *def.add_arg() = FloatArg("f", 0.25f);
  *def.add_arg() = StringArg("s", "NCHW");
  *def.add_arg() = IntsArg("ints", {1, -2, 3});
  *def.add_arg() = FloatsArg("floats", {0.5f, 1.5f});
  *def.add_arg() = IntArg("flag", 2);
  // The builder header has no helper for string lists, so this one is filled by hand.
  Argument strings;
  strings.set_name("strings");
  strings.add_strings("a");
  strings.add_strings("b");
  *def.add_arg() = strings;
  ArgumentHelper args(def);

  EXPECT_TRUE(args.HasArgument("i"));
  EXPECT_FALSE(args.HasArgument("absent"));
  // One stored integer serves both int and int64_t, and one stored float serves both float and
  // double. The value 0.25 is exact in binary, so the double comparison needs no tolerance.
  EXPECT_EQ(args.GetSingleArgument<int>("i", 0), -3);
  EXPECT_EQ(args.GetSingleArgument<int64_t>("i", 0), -3);
  EXPECT_EQ(args.GetSingleArgument<float>("f", 0), 0.25f);
  EXPECT_EQ(args.GetSingleArgument<double>("f", 0), 0.25);
  EXPECT_EQ(args.GetSingleArgument<std::string>("s", ""), "NCHW");
  // The flag holds 2, which shows that a value other than 1 also reads as true.
  EXPECT_TRUE(args.GetSingleArgument<bool>("flag", false));
  EXPECT_EQ(args.GetRepeatedArgument<int>("ints"), (std::vector<int>{1, -2, 3}));
  EXPECT_EQ(args.GetRepeatedArgument<int64_t>("ints"), (std::vector<int64_t>{1, -2, 3}));
  EXPECT_EQ(args.GetRepeatedArgument<float>("floats"), (std::vector<float>{0.5f, 1.5f}));
  EXPECT_EQ(args.GetRepeatedArgument<std::string>("strings"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(args.GetArgument("floats")->floats_size(), 2);
  // An absent name gives null here instead of a default or an exception, so a caller has to test
  // the pointer.
  EXPECT_EQ(args.GetArgument("absent"), nullptr);

  // Defaults for what is absent.
  EXPECT_EQ(args.GetSingleArgument<int>("absent", 9), 9);
  EXPECT_EQ(args.GetSingleArgument<std::string>("absent", "d"), "d");
  EXPECT_EQ(args.GetRepeatedArgument<int>("absent", {4, 5}), (std::vector<int>{4, 5}));

  // The answer depends on which field is set, not only on the name: i is no float, and a list is
  // not a single int.
  EXPECT_TRUE(args.HasSingleArgumentOfType<int>("i"));
  EXPECT_FALSE(args.HasSingleArgumentOfType<float>("i"));
  EXPECT_TRUE(args.HasSingleArgumentOfType<float>("f"));
  EXPECT_TRUE(args.HasSingleArgumentOfType<std::string>("s"));
  EXPECT_FALSE(args.HasSingleArgumentOfType<int>("ints"));
}

// An argument that is present but unreadable as the wanted type must throw. Returning the default
// instead would hide a mistake in the net.
TEST(ArgumentHelperTest, WrongKindAndOutOfRangeThrowNamingTheArgument) {
  OperatorDef def = MakeOp("X", {}, {});
  *def.add_arg() = FloatArg("f", 1.0f);
  *def.add_arg() = IntArg("i", 1);
  *def.add_arg() = IntArg("big", int64_t{1} << 40);
  *def.add_arg() = IntsArg("bigs", {1, int64_t{1} << 33});
  // The lambdas below capture args by reference, so it has to outlive the cases.
  ArgumentHelper args(def);
  struct Case {
    const char* what;
    std::function<void()> read;
    const char* part;
  };
  // The values 2^40 and 2^33 are both above the int maximum of 2^31 - 1. In bigs the first element
  // would fit, but one bad element fails the whole list.
  const std::vector<Case> cases = {
      {"int from float", [&] { args.GetSingleArgument<int>("f", 0); }, "Argument f does not have the right field: expected field i"},
      {"float from int", [&] { args.GetSingleArgument<float>("i", 0); }, "expected field f"},
      {"string from int", [&] { args.GetSingleArgument<std::string>("i", ""); }, "expected field s"},
      {"int out of range", [&] { args.GetSingleArgument<int>("big", 0); }, "argument big is out of the range"},
      {"repeated int out of range", [&] { args.GetRepeatedArgument<int>("bigs"); }, "argument bigs is out of the range"},
  };
  for (const Case& c : cases) EXPECT_THAT(EnforceMessage(c.read), HasSubstr(c.part)) << c.what;
  // The stored value is intact; only narrowing it to int was refused.
  EXPECT_EQ(args.GetSingleArgument<int64_t>("big", 0), int64_t{1} << 40);
}

// The range check on integers has no counterpart here: infinity, NaN and the largest float must
// all come through.
TEST(ArgumentHelperTest, FloatsPassThroughUnchanged) {
  OperatorDef def = MakeOp("X", {}, {});
  *def.add_arg() = FloatArg("inf", std::numeric_limits<float>::infinity());
  *def.add_arg() = FloatArg("nan", std::numeric_limits<float>::quiet_NaN());
  *def.add_arg() = FloatArg("max", std::numeric_limits<float>::max());
  ArgumentHelper args(def);
  EXPECT_TRUE(std::isinf(args.GetSingleArgument<float>("inf", 0)));
  // NaN is unequal to itself, so EXPECT_EQ could not be used.
  EXPECT_TRUE(std::isnan(args.GetSingleArgument<float>("nan", 0)));
  EXPECT_EQ(args.GetSingleArgument<double>("max", 0), static_cast<double>(std::numeric_limits<float>::max()));
}

// Duplicates are refused when the helper is built, before anyone asks for k.
TEST(ArgumentHelperTest, DuplicateNamesAreRefused) {
  OperatorDef def = MakeOp("RuntimeTestRecord", {}, {"y"});
  *def.add_arg() = IntArg("k", 1);
  *def.add_arg() = IntArg("k", 2);
  EXPECT_THAT(EnforceMessage([&] { ArgumentHelper{def}; }), HasSubstr("Duplicated argument name [k]"));
  Workspace ws;
  EXPECT_THAT(EnforceMessage([&] { CreateOperator(def, &ws); }),
              HasSubstr("type: \"RuntimeTestRecord\""));

  // The two entries have different kinds, i and f, yet still count as duplicates. For a net, the
  // message gives the net's name.
  NetDef net;
  net.set_name("n");
  *net.add_arg() = IntArg("k", 1);
  *net.add_arg() = FloatArg("k", 1);
  EXPECT_THAT(EnforceMessage([&] { ArgumentHelper{net}; }), HasSubstr("found in net n"));
}

}  // namespace
}  // namespace caffe2
