// Workspaces and nets (the pool has a suite of its own).
#include <sched.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "caffe2/core/net.h"
#include "caffe2/core/workspace.h"
#include "net_builder.h"
#include "test_support.h"
#include "test_ops.h"

namespace caffe2 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using kestrom_test::AddOp;
using kestrom_test::CapturedStderr;
using kestrom_test::EnforceMessage;
using kestrom_test::RecordedTags;
using kestrom_test::StringArg;

// Builds one operator per tag, in order, with no inputs and one output blob. Tags {"a", "b"} give
// operators writing rec_a and rec_b, and an empty list gives a named net without operators. The
// net type stays unset unless the caller sets it.
NetDef RecordNet(const std::string& name, const std::vector<std::string>& tags) {
  NetDef net;
  net.set_name(name);
  for (const auto& tag : tags) AddOp(&net, "RuntimeTestRecord", {}, {"rec_" + tag}, {StringArg("tag", tag)});
  return net;
}

// The framework builds a new fixture object for each test, so ws starts fresh, but the list behind
// RecordedTags() outlives the object. Without the clearing in SetUp, tags from an earlier test
// would show up in the next one's exact comparisons.
class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { RecordedTags().clear(); }
  Workspace ws;
};

TEST(WorkspaceTest, Blobs) {
  Workspace ws;
  EXPECT_EQ(ws.RootFolder(), ".");
  EXPECT_FALSE(ws.HasBlob("a"));
  Blob* a = ws.CreateBlob("a");
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->IsEmpty());
  *a->GetMutable<int>() = 3;
  EXPECT_EQ(ws.CreateBlob("a"), a);  // existing blob, content kept
  EXPECT_EQ(a->Get<int>(), 3);
  ws.CreateBlob("b");
  EXPECT_THAT(ws.Blobs(), ElementsAre("a", "b"));
  EXPECT_EQ(ws.GetBlob("a"), a);
  // The cast selects the const overload, which has to find the same blob as the non-const one.
  EXPECT_EQ(static_cast<const Workspace&>(ws).GetBlob("a"), a);
  EXPECT_TRUE(ws.RemoveBlob("b"));
  // The return value tells whether there was a blob to remove, so a second removal is harmless and
  // gives false.
  EXPECT_FALSE(ws.RemoveBlob("b"));
  EXPECT_THAT(ws.Blobs(), ElementsAre("a"));
}

TEST(WorkspaceTest, MissingBlobIsNullWithWarningNamingIt) {
  Workspace ws;
  std::string log = CapturedStderr([&] { EXPECT_EQ(ws.GetBlob("missing_blob"), nullptr); });
  // A log line begins with its severity letter, W for a warning. Matching the start also means
  // nothing else may reach stderr before it.
  EXPECT_THAT(log, testing::StartsWith("W"));
  EXPECT_THAT(log, HasSubstr("workspace.cc:"));
  EXPECT_THAT(log, HasSubstr("missing_blob"));
  log = CapturedStderr([&] { EXPECT_EQ(static_cast<const Workspace&>(ws).GetBlob("other_blob"), nullptr); });
  EXPECT_THAT(log, HasSubstr("other_blob"));
  // Looking up a present blob logs nothing.
  ws.CreateBlob("here");
  EXPECT_EQ(CapturedStderr([&] { ws.GetBlob("here"); }), "");
}

// The size is compared with the affinity mask rather than the machine's CPU count, because a
// process confined to some CPUs, for instance by taskset, may run on fewer than the machine has.
TEST(WorkspaceTest, WorkspacesShareOnePoolSizedToTheAffinityMask) {
  Workspace ws;
  ThreadPool* pool = ws.GetThreadPool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(ws.GetThreadPool(), pool);
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  EXPECT_EQ(pool->getNumThreads(), CPU_COUNT(&set));
  Workspace other;
  EXPECT_EQ(other.GetThreadPool(), pool);
}

TEST_F(NetTest, SimpleNetRunsOperatorsInOrder) {
  for (const char* type : {"", "simple"}) {
    // SetUp runs once per test, not per round. Without this the second round would start with the
    // six tags of the first and fail the check that creating runs nothing.
    RecordedTags().clear();
    NetDef def = RecordNet(std::string("net_") + type, {"first", "second", "third"});
    def.set_type(type);
    NetBase* net = ws.CreateNet(def);
    ASSERT_NE(net, nullptr) << "type \"" << type << "\"";
    EXPECT_EQ(net->Name(), def.name());
    EXPECT_THAT(RecordedTags(), IsEmpty());  // creating runs nothing
    EXPECT_TRUE(ws.RunNet(def.name()));
    // A created net can be run repeatedly: three operators run twice leave six tags, the whole
    // sequence repeated.
    EXPECT_TRUE(ws.RunNet(def.name()));
    EXPECT_THAT(RecordedTags(), ElementsAre("first", "second", "third", "first", "second", "third"));
    EXPECT_EQ(ws.GetNet(def.name()), net);
  }
  EXPECT_THAT(ws.Nets(), ElementsAre("net_", "net_simple"));
  ws.DeleteNet("net_");
  EXPECT_THAT(ws.Nets(), ElementsAre("net_simple"));
}

// With no operators there is nothing that can fail, so both ways of running count as success.
TEST_F(NetTest, EmptyNetRuns) {
  NetDef def;
  def.set_name("empty");
  ASSERT_NE(ws.CreateNet(def), nullptr);
  EXPECT_TRUE(ws.RunNet("empty"));
  EXPECT_TRUE(ws.RunNetOnce(def));
}

TEST_F(NetTest, RunNetOnceKeepsBlobsButNotTheNet) {
  NetDef def = RecordNet("once", {"a"});
  EXPECT_TRUE(ws.RunNetOnce(def));
  EXPECT_THAT(ws.Nets(), IsEmpty());
  EXPECT_TRUE(ws.HasBlob("rec_a"));
  // A net without a name may run once.
  def.clear_name();
  EXPECT_TRUE(ws.RunNetOnce(def));
  EXPECT_THAT(RecordedTags(), ElementsAre("a", "a"));
}

// The middle operator of three fails, so "before" is recorded and "after" must not be. Failure by
// return value becomes false from the run plus a log line naming the operator type.
TEST_F(NetTest, FailingOperatorStopsTheRunAndReportsFalse) {
  NetDef def = RecordNet("failing", {"before"});
  AddOp(&def, "RuntimeTestFail", {}, {"f"});
  AddOp(&def, "RuntimeTestRecord", {}, {"after"}, {StringArg("tag", "after")});
  ASSERT_NE(ws.CreateNet(def), nullptr);
  std::string log = CapturedStderr([&] { EXPECT_FALSE(ws.RunNet("failing")); });
  EXPECT_THAT(log, HasSubstr("RuntimeTestFail"));
  EXPECT_THAT(RecordedTags(), ElementsAre("before"));

  RecordedTags().clear();
  log = CapturedStderr([&] { EXPECT_FALSE(ws.RunNetOnce(def)); });
  EXPECT_THAT(log, HasSubstr("Error when running network failing"));
  EXPECT_TRUE(ws.HasBlob("rec_before"));  // what the run made stays
}

// The counterpart of a failure by return value: a throwing operator does not turn into false, and
// its exception reaches the caller of either run method.
TEST_F(NetTest, OperatorExceptionsPassThroughRuns) {
  NetDef def = RecordNet("throwing", {});
  AddOp(&def, "RuntimeTestThrow", {}, {"t"});
  ASSERT_NE(ws.CreateNet(def), nullptr);
  EXPECT_THAT(EnforceMessage([&] { ws.RunNet("throwing"); }), HasSubstr("RuntimeTestThrow always fails"));
  EXPECT_THAT(EnforceMessage([&] { ws.RunNetOnce(def); }), HasSubstr("Error from operator"));
}

TEST_F(NetTest, CreateNetNamesAndOverwrite) {
  NetDef unnamed = RecordNet("", {"x"});
  EXPECT_THAT(EnforceMessage([&] { ws.CreateNet(unnamed); }), HasSubstr("Net definition should have a name"));
  EXPECT_THAT(ws.Nets(), IsEmpty());

  NetBase* first = ws.CreateNet(RecordNet("n", {"one"}));
  ASSERT_NE(first, nullptr);
  // The last argument is the overwrite flag. With false, a taken name makes creation throw and
  // leaves the old net registered.
  EXPECT_THAT(EnforceMessage([&] { ws.CreateNet(RecordNet("n", {"two"}), false); }),
              HasSubstr("refuse to overwrite an existing net of the same name \"n\""));
  EXPECT_EQ(ws.GetNet("n"), first);  // the refused one changed nothing
  ASSERT_TRUE(ws.RunNet("n"));
  // After the overwrite, first may no longer point to a live net, so only second is compared from
  // here on.
  NetBase* second = ws.CreateNet(RecordNet("n", {"two"}), true);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(ws.GetNet("n"), second);
  ASSERT_TRUE(ws.RunNet("n"));
  EXPECT_THAT(RecordedTags(), ElementsAre("one", "two"));
}

TEST_F(NetTest, UnregisteredNetTypeLogsAndReturnsNull) {
  NetDef def = RecordNet("dagnet", {"x"});
  def.set_type("no_such_net_type");
  std::string log = CapturedStderr([&] { EXPECT_EQ(ws.CreateNet(def), nullptr); });
  EXPECT_THAT(log, HasSubstr("no_such_net_type"));
  EXPECT_EQ(ws.GetNet("dagnet"), nullptr);
  // This is the free function, not the workspace's method. It too reports an unknown type by
  // returning null rather than throwing.
  EXPECT_EQ(CreateNet(def, &ws), nullptr);

  // Overwriting an existing net with an uncreatable one keeps no net of the name.
  ASSERT_NE(ws.CreateNet(RecordNet("dagnet", {"y"})), nullptr);
  CapturedStderr([&] { EXPECT_EQ(ws.CreateNet(def, true), nullptr); });
  EXPECT_EQ(ws.GetNet("dagnet"), nullptr);
  log = CapturedStderr([&] { EXPECT_FALSE(ws.RunNet("dagnet")); });
  EXPECT_THAT(log, HasSubstr("dagnet"));

  // RunNetOnce throws where CreateNet returns null. The inner lambda lets EnforceMessage catch
  // that exception, while the outer capture keeps the log lines out of the test output.
  CapturedStderr([&] { EXPECT_THAT(EnforceMessage([&] { ws.RunNetOnce(def); }), HasSubstr("Could not create net: dagnet")); });
  EXPECT_TRUE(NetRegistry::Has("simple"));
  EXPECT_FALSE(NetRegistry::Has("no_such_net_type"));
}

TEST_F(NetTest, RunNetOfUnknownNameLogsAndReturnsFalse) {
  const std::string log = CapturedStderr([&] { EXPECT_FALSE(ws.RunNet("never_made")); });
  EXPECT_THAT(log, testing::StartsWith("E"));
  EXPECT_THAT(log, HasSubstr("never_made"));
}

TEST_F(NetTest, ExternalInputsAndOutputsAreChecked) {
  ws.CreateBlob("present");
  struct Case {
    const char* what;
    std::vector<std::string> external_inputs;
    std::vector<std::string> op_inputs;
    std::vector<std::string> external_outputs;
    const char* error;  // null: the net is created
  };
  // Declaring any external input makes the check strict: each operator input must then be declared
  // or come from an earlier operator. So "stranger" is rejected beside a declared "present", while
  // "present" is accepted with nothing declared. A declared output must be produced or be an
  // external input: rec_1 comes from the second operator, but nothing makes "ghost".
  const std::vector<Case> cases = {
      {"declared and present", {"present"}, {"present"}, {}, nullptr},
      {"declared but missing", {"present", "gone"}, {}, {}, "non-existing input blob: gone"},
      {"an earlier output as input", {"present"}, {"present", "rec_0"}, {}, nullptr},
      {"input neither declared nor produced", {"present"}, {"stranger"}, {}, "Source for input stranger is unknown"},
      {"nothing declared: workspace blobs suffice", {}, {"present"}, {}, nullptr},
      {"declared output produced", {}, {}, {"rec_1"}, nullptr},
      {"declared output is an input", {"present"}, {}, {"present"}, nullptr},
      {"declared output never produced", {}, {}, {"rec_1", "ghost"}, "declared as output but never produced"},
  };
  for (const Case& c : cases) {
    NetDef def;
    def.set_name("checked");
    for (const auto& in : c.external_inputs) def.add_external_input(in);
    for (const auto& out : c.external_outputs) def.add_external_output(out);
    // rec_0 comes from a first operator; the operator under test reads op_inputs.
    AddOp(&def, "RuntimeTestRecord", {}, {"rec_0"});
    AddOp(&def, "RuntimeTestRecord", c.op_inputs, {"rec_1"});
    // Each case gets its own workspace, since a net called "checked" or a blob such as rec_0 left
    // by an earlier row could change the outcome of the next.
    Workspace local;
    local.CreateBlob("present");
    if (c.error == nullptr) {
      EXPECT_NE(local.CreateNet(def), nullptr) << c.what;
    } else {
      EXPECT_THAT(EnforceMessage([&] { local.CreateNet(def); }), HasSubstr(c.error)) << c.what;
      EXPECT_EQ(local.GetNet("checked"), nullptr) << c.what;
    }
  }
}

TEST_F(NetTest, DeviceOptionOfTheNetReachesOperatorsWithout) {
  struct Case {
    const char* what;
    int net_device;  // -1: none
    int op_device;   // -1: none
    bool created;
  };
  // The operator's own device wins, and the net's applies only where the operator has none. With
  // net 1 and operator unset the result is 1, which is refused; with net 1 and operator 0 it is 0,
  // and the net is created and runs.
  const std::vector<Case> cases = {
      {"none anywhere", -1, -1, true},
      {"CPU net", 0, -1, true},
      {"CUDA net, operator without", 1, -1, false},
      {"CUDA net, CPU operator", 1, 0, true},
      {"CPU net, CUDA operator", 0, 1, false},
      {"unknown device net", 42, -1, false},
  };
  for (const Case& c : cases) {
    NetDef def = RecordNet("dev", {"a"});
    // For -1 the field is left unset instead of being given a value, as an explicit device and an
    // absent one are different cases here.
    if (c.net_device >= 0) def.mutable_device_option()->set_device_type(c.net_device);
    if (c.op_device >= 0) def.mutable_op(0)->mutable_device_option()->set_device_type(c.op_device);
    Workspace local;
    if (c.created) {
      EXPECT_NE(local.CreateNet(def), nullptr) << c.what;
      EXPECT_TRUE(local.RunNet("dev")) << c.what;
    } else {
      // An unsupported device is refused while the net is being created, before any run.
      EXPECT_THAT(EnforceMessage([&] { local.CreateNet(def); }), HasSubstr("only the CPU is supported")) << c.what;
    }
  }
}

TEST_F(NetTest, OperatorsShareTheNetsMessage) {
  auto def = std::make_shared<NetDef>(RecordNet("shared", {"a", "b"}));
  // This overload takes shared ownership of the message, and the returned net belongs to the test,
  // not to the workspace.
  std::unique_ptr<NetBase> net = CreateNet(std::shared_ptr<const NetDef>(def), &ws);
  auto* simple = dynamic_cast<SimpleNet*>(net.get());
  ASSERT_NE(simple, nullptr);
  ASSERT_EQ(simple->operators().size(), 2u);
  // Addresses are compared, not contents, so an operator holding an equal copy of its definition
  // would fail.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(&simple->operators()[i]->debug_def(), &def->op(i));
}

TEST_F(NetTest, CreateNetCopiesTheCallersMessage) {
  NetDef def = RecordNet("copied", {"a"});
  ASSERT_NE(ws.CreateNet(def), nullptr);
  // Both edits come after creation and before the run. A net still reading the caller's message
  // would meet the changed tag or the cleared fields, and would not record "a".
  def.mutable_op(0)->mutable_arg(0)->set_s("changed");
  def.Clear();
  ASSERT_TRUE(ws.RunNet("copied"));
  EXPECT_THAT(RecordedTags(), ElementsAre("a"));
}

}  // namespace
}  // namespace caffe2
