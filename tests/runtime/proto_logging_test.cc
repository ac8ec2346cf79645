// The schema on the wire, message parsing and files, errors and log lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>

#include "caffe2/core/logging.h"
#include "caffe2/proto/caffe2.pb.h"
#include "caffe2/utils/proto_utils.h"
#include "net_builder.h"

namespace caffe2 {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// Sets scalars, strings, a nested message, arguments and two operators, so that a round trip
// covers many kinds of field. Tests below rely on the name, on the number of operators and on the
// fill coming first.
NetDef SampleNet() {
  NetDef net;
  net.set_name("sample");
  net.set_type("simple");
  net.set_num_workers(2);
  net.mutable_device_option()->set_device_type(0);
  net.add_external_input("data");
  net.add_external_output("out");
  *net.add_arg() = kestrom_test::IntArg("k", 3);
  OperatorDef* op = kestrom_test::AddFill(&net, "w", {2, 3}, 0.5f);
  op->set_name("fill_w");
  op->set_engine("FAST");
  kestrom_test::AddOp(&net, "Relu", {"data"}, {"out"});
  return net;
}

// Serialized nets identify fields by number, so renumbering the schema would still compile but
// would misread existing files. This table pins the numbers and the wire types.
TEST(SchemaTest, FieldNumbersOnTheWire) {
  // Each message with one field set serializes to that field's tag first:
  // tag = field number << 3 | wire type (0 varint, 2 length-delimited, 5 fixed32).
  struct Case {
    const char* what;
    std::string bytes;
    unsigned char tag;
  };
  // Each helper applies a setter to an otherwise empty message, so the first byte can only belong
  // to the field that was set.
  auto net = [](auto set) { NetDef m; set(m); return m.SerializeAsString(); };
  auto op = [](auto set) { OperatorDef m; set(m); return m.SerializeAsString(); };
  auto arg = [](auto set) { Argument m; set(m); return m.SerializeAsString(); };
  auto dev = [](auto set) { DeviceOption m; set(m); return m.SerializeAsString(); };
  // NetDef.op, for example, gives 2 << 3 | 2 = 18. The highest number here, 12, gives 12 << 3 =
  // 96, which is below 128, so every tag fits in one varint byte and comparing the first byte is
  // enough.
  const std::vector<Case> cases = {
      {"NetDef.name", net([](NetDef& m) { m.set_name("n"); }), 1 << 3 | 2},
      {"NetDef.op", net([](NetDef& m) { m.add_op(); }), 2 << 3 | 2},
      {"NetDef.type", net([](NetDef& m) { m.set_type("t"); }), 3 << 3 | 2},
      {"NetDef.num_workers", net([](NetDef& m) { m.set_num_workers(1); }), 4 << 3 | 0},
      {"NetDef.device_option", net([](NetDef& m) { m.mutable_device_option(); }), 5 << 3 | 2},
      {"NetDef.arg", net([](NetDef& m) { m.add_arg(); }), 6 << 3 | 2},
      {"NetDef.external_input", net([](NetDef& m) { m.add_external_input("x"); }), 7 << 3 | 2},
      {"NetDef.external_output", net([](NetDef& m) { m.add_external_output("x"); }), 8 << 3 | 2},
      {"OperatorDef.input", op([](OperatorDef& m) { m.add_input("x"); }), 1 << 3 | 2},
      {"OperatorDef.output", op([](OperatorDef& m) { m.add_output("x"); }), 2 << 3 | 2},
      {"OperatorDef.name", op([](OperatorDef& m) { m.set_name("x"); }), 3 << 3 | 2},
      {"OperatorDef.type", op([](OperatorDef& m) { m.set_type("x"); }), 4 << 3 | 2},
      {"OperatorDef.arg", op([](OperatorDef& m) { m.add_arg(); }), 5 << 3 | 2},
      {"OperatorDef.device_option", op([](OperatorDef& m) { m.mutable_device_option(); }), 6 << 3 | 2},
      {"OperatorDef.engine", op([](OperatorDef& m) { m.set_engine("x"); }), 7 << 3 | 2},
      {"OperatorDef.control_input", op([](OperatorDef& m) { m.add_control_input("x"); }), 8 << 3 | 2},
      {"OperatorDef.is_gradient_op", op([](OperatorDef& m) { m.set_is_gradient_op(true); }), 9 << 3 | 0},
      {"OperatorDef.debug_info", op([](OperatorDef& m) { m.set_debug_info("x"); }), 10 << 3 | 2},
      {"OperatorDef.domain", op([](OperatorDef& m) { m.set_domain("x"); }), 11 << 3 | 2},
      {"OperatorDef.op_version", op([](OperatorDef& m) { m.set_op_version(1); }), 12 << 3 | 0},
      {"Argument.name", arg([](Argument& m) { m.set_name("x"); }), 1 << 3 | 2},
      {"Argument.f", arg([](Argument& m) { m.set_f(1); }), 2 << 3 | 5},
      {"Argument.i", arg([](Argument& m) { m.set_i(1); }), 3 << 3 | 0},
      {"Argument.s", arg([](Argument& m) { m.set_s("x"); }), 4 << 3 | 2},
      {"Argument.floats (not packed)", arg([](Argument& m) { m.add_floats(1); }), 5 << 3 | 5},
      {"Argument.ints (not packed)", arg([](Argument& m) { m.add_ints(1); }), 6 << 3 | 0},
      {"Argument.strings", arg([](Argument& m) { m.add_strings("x"); }), 7 << 3 | 2},
      {"Argument.n", arg([](Argument& m) { m.mutable_n(); }), 8 << 3 | 2},
      {"Argument.nets", arg([](Argument& m) { m.add_nets(); }), 9 << 3 | 2},
      {"DeviceOption.device_type", dev([](DeviceOption& m) { m.set_device_type(1); }), 1 << 3 | 0},
      {"DeviceOption.device_id", dev([](DeviceOption& m) { m.set_device_id(1); }), 2 << 3 | 0},
      {"DeviceOption.random_seed", dev([](DeviceOption& m) { m.set_random_seed(1); }), 3 << 3 | 0},
      {"DeviceOption.node_name", dev([](DeviceOption& m) { m.set_node_name("x"); }), 4 << 3 | 2},
      {"DeviceOption.numa_node_id", dev([](DeviceOption& m) { m.set_numa_node_id(1); }), 5 << 3 | 0},
      {"DeviceOption.extra_info", dev([](DeviceOption& m) { m.add_extra_info("x"); }), 6 << 3 | 2},
  };
  for (const Case& c : cases) {
    // Guards the read of the first byte, and would also reveal a field that was set but not
    // written.
    ASSERT_FALSE(c.bytes.empty()) << c.what;
    EXPECT_EQ(static_cast<unsigned char>(c.bytes[0]), c.tag) << c.what;
  }
  // Enum values are stored as plain numbers too, so they must stay fixed like the field numbers.
  EXPECT_EQ(TensorProto::FLOAT, 1);
  EXPECT_EQ(TensorProto::INT32, 2);
  EXPECT_EQ(TensorProto::BOOL, 5);
  EXPECT_EQ(TensorProto::UINT8, 6);
  EXPECT_EQ(TensorProto::INT64, 10);
  EXPECT_EQ(TensorProto::FLOAT16, 12);
  EXPECT_EQ(TensorProto::DOUBLE, 13);
  // These are the values a reader sees when the field is not set.
  EXPECT_FALSE(OperatorDef().is_gradient_op());
  EXPECT_EQ(DeviceOption().device_type(), 0);
}

// Writers may use either encoding for a repeated number, so the parser has to accept both and give
// the same list.
TEST(SchemaTest, FloatsParseWhetherPackedOrNot) {
  // Argument.floats = {1.0, -2.0}: once as two fixed32 fields, once packed.
  const std::string one("\x00\x00\x80\x3f", 4), minus_two("\x00\x00\x00\xc0", 4);
  // The tag 0x2d is 5 << 3 | 5 and comes before each value. The explicit length 4 above is needed
  // because the values contain zero bytes, which would otherwise end the string.
  const std::string unpacked = "\x2d" + one + "\x2d" + minus_two;
  // The tag 0x2a is 5 << 3 | 2, followed by the length 8 for two values of four bytes, so the tag
  // appears once.
  const std::string packed = std::string("\x2a\x08") + one + minus_two;
  for (const std::string& bytes : {unpacked, packed}) {
    Argument arg;
    ASSERT_TRUE(ParseProtoFromLargeString(bytes, &arg));
    EXPECT_THAT(arg.floats(), ElementsAre(1.0f, -2.0f));
  }
}

TEST(ParseProtoTest, RoundTrip) {
  const NetDef original = SampleNet();
  NetDef parsed;
  ASSERT_TRUE(ParseProtoFromLargeString(original.SerializeAsString(), &parsed));
  // The messages are compared through their serialized bytes, which covers all the fields at once.
  EXPECT_EQ(parsed.SerializeAsString(), original.SerializeAsString());
  // Argument 1 of the fill holds its values, and index 5 is the last of 2 * 3 elements: 5 * 0.5 =
  // 2.5.
  EXPECT_EQ(parsed.op(0).arg(1).floats(5), 2.5f);
  // Parsing replaces earlier content.
  NetDef other;
  // The two operators added here would make four in total if parsing merged into the message
  // instead of replacing it.
  other.set_name("other");
  other.add_op();
  other.add_op();
  ASSERT_TRUE(ParseProtoFromLargeString(original.SerializeAsString(), &other));
  EXPECT_EQ(other.name(), "sample");
  EXPECT_EQ(other.op_size(), 2);
  // An empty string is an empty message.
  ASSERT_TRUE(ParseProtoFromLargeString("", &other));
  // The parse succeeded and also cleared the operators left from the step before.
  EXPECT_EQ(other.op_size(), 0);
}

TEST(ParseProtoTest, TruncatedOrGarbageBytesFail) {
  const std::string bytes = SampleNet().SerializeAsString();
  // The name field comes first, so cut 1 leaves a tag without its length, and cut 5 leaves three
  // of the six letters. A cut exactly between two top-level fields would leave a valid shorter
  // net, so a change to SampleNet could move the middle cut onto such a boundary.
  for (size_t cut : {size_t{1}, size_t{5}, bytes.size() / 2, bytes.size() - 1}) {
    NetDef net;
    EXPECT_FALSE(ParseProtoFromLargeString(bytes.substr(0, cut), &net)) << "cut at " << cut;
  }
  // The lengths are given explicitly so that the zero byte in the last entry counts as data.
  const std::vector<std::string> garbage = {
      std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 11),  // a varint that never ends
      std::string("\x0a\x7f", 2),                                       // a length past the end
      std::string("\x07", 1),                                           // wire type 7 does not exist
      std::string("\x0c", 1),                                           // an end-group tag at the top level
      std::string("\x00", 1),                                           // field number 0
  };
  for (const std::string& g : garbage) {
    NetDef net;
    EXPECT_FALSE(ParseProtoFromLargeString(g, &net)) << "garbage of " << g.size() << " bytes";
  }
}

TEST(ParseProtoTest, TotalBytesLimit) {
  // This is 2^30 bytes, which still fits the int that the coded stream uses for sizes.
  EXPECT_EQ(kProtoTotalBytesLimit, 1073741824);
  const NetDef original = SampleNet();
  const std::string bytes = original.SerializeAsString();
  const int size = static_cast<int>(bytes.size());
  NetDef net;
  // The limit is inclusive: a message of exactly that many bytes is accepted.
  EXPECT_TRUE(ParseProtoWithTotalBytesLimit(bytes.data(), bytes.size(), size, &net));
  EXPECT_EQ(net.SerializeAsString(), bytes);

  // One byte over the limit fails, and what came before the limit stays.
  NetDef partial;
  EXPECT_FALSE(ParseProtoWithTotalBytesLimit(bytes.data(), bytes.size(), size - 1, &partial));
  // The name has the lowest field number and is written first, so it was read well before the
  // limit was reached.
  EXPECT_EQ(partial.name(), "sample");
}

// The plain protobuf parser is the reference here, both for the successful parse and for the
// broken one, so that any difference in order, merging or leftovers shows up.
TEST(ParseProtoTest, OperatorsParsedSideBySideGiveTheSequentialResult) {
  // Fields in any order around the operators, a repeated non-operator field
  // between them and an unknown field: the result is the plain parser's.
  auto op_bytes = [](const std::string& name, int values) {
    // Serializing a net around the operator gives its bytes together with the tag and length of
    // the op field. Such pieces can be joined, because concatenated protobuf messages parse as one
    // merged message.
    NetDef one;
    kestrom_test::AddFill(&one, name, {values});
    return one.SerializeAsString();
  };
  NetDef head;
  head.set_name("first");
  NetDef middle;
  middle.add_external_input("x");
  middle.mutable_device_option()->set_device_id(3);
  NetDef tail;
  tail.set_name("second");
  tail.add_external_input("y");
  // The tag is 100 << 3 | 0 = 800 = 6 * 128 + 32. As a varint, the low seven bits come first with
  // the continuation bit set, 0xa0, and then 0x06.
  const std::string unknown("\xa0\x06\x07", 3);  // field 100, varint 7
  // The operators differ greatly in size: c has no values, while d has 70000 floats of five bytes
  // each with their tags, about 350000 bytes.
  const std::string bytes = op_bytes("a", 5) + head.SerializeAsString() + op_bytes("b", 300) + unknown +
                            middle.SerializeAsString() + op_bytes("c", 0) + tail.SerializeAsString() +
                            op_bytes("d", 70000);
  NetDef sequential;
  ASSERT_TRUE(sequential.ParseFromString(bytes));
  NetDef parsed;
  // No piece of the input sets type, so a leftover would show that parsing did not clear the
  // message.
  parsed.set_type("stale");
  ASSERT_TRUE(ParseProtoFromLargeString(bytes, &parsed));
  // Unknown fields are serialized again as well, so this also checks that field 100 was kept.
  EXPECT_EQ(parsed.SerializeAsString(), sequential.SerializeAsString());
  ASSERT_EQ(parsed.op_size(), 4);
  EXPECT_EQ(parsed.op(3).output(0), "d");
  // The name occurs twice with operators in between, and the later one wins.
  EXPECT_EQ(parsed.name(), "second");
  EXPECT_FALSE(parsed.has_type());

  // A broken operator anywhere gives the plain parser's failure and prefix.
  std::string broken = bytes;
  // The tag of operator b's output field becomes wire type 7.
  const size_t at = bytes.find(std::string("\x12\x01" "b", 3), bytes.find(op_bytes("b", 300)));
  // The search starts at operator b's own bytes. If the encoding changed and nothing matched, the
  // write below would be far out of range.
  ASSERT_NE(at, std::string::npos);
  // The byte 0x0f is 1 << 3 | 7. The length of the input stays the same, so the enclosing length
  // prefixes remain right and only the tag is wrong.
  broken[at] = '\x0f';
  NetDef expected;
  // The reference parse has to fail too, and leaves what it had read in expected.
  google::protobuf::io::CodedInputStream stream(reinterpret_cast<const uint8_t*>(broken.data()),
                                                static_cast<int>(broken.size()));
  EXPECT_FALSE(expected.ParseFromCodedStream(&stream));
  NetDef got;
  EXPECT_FALSE(ParseProtoFromLargeString(broken, &got));
  // Partial serialization does not insist on required fields, which suits a message that was read
  // only in part.
  EXPECT_EQ(got.SerializePartialAsString(), expected.SerializePartialAsString());
}

TEST(ParseProtoTest, FailedParseKeepsWhatWasRead) {
  NetDef net;
  net.set_name("kept");
  kestrom_test::AddFill(&net, "w", {64});
  const std::string bytes = net.SerializeAsString();
  NetDef parsed;
  // The last float takes five bytes, a tag and four of data, so dropping three cuts it in the
  // middle. The lengths of the operator and its argument then reach past the end, but the name
  // stands before both.
  EXPECT_FALSE(ParseProtoFromLargeString(bytes.substr(0, bytes.size() - 3), &parsed));
  EXPECT_EQ(parsed.name(), "kept");
}

TEST(ProtoFileTest, WriteThenRead) {
  // The process id keeps test processes that run at the same time from sharing a file.
  const std::string path = ::testing::TempDir() + "proto_file_test_" + std::to_string(getpid()) + ".pb";
  const NetDef original = SampleNet();
  ASSERT_TRUE(WriteProtoToBinaryFile(original, path));
  NetDef read;
  ASSERT_TRUE(ReadProtoFromBinaryFile(path, &read));
  EXPECT_EQ(read.SerializeAsString(), original.SerializeAsString());
  // Cleans up, and also sets up the next check, which needs the file to be missing.
  std::remove(path.c_str());
  EXPECT_FALSE(ReadProtoFromBinaryFile(path, &read));
  // A directory that does not exist must give false, not an exception.
  EXPECT_FALSE(WriteProtoToBinaryFile(original, "/nonexistent-dir/x.pb"));
}

TEST(EnforceTest, MessagesTellConditionLocationAndValues) {
  try {
    // A named variable makes the condition's text, "a == 3", differ from the values, "2 vs 3", so
    // both parts can be checked.
    const int a = 2;
    CAFFE_ENFORCE_EQ(a, 3, "extra ", 7);
    FAIL() << "must throw";
  } catch (const EnforceNotMet& e) {
    // Here what() carries the location and the condition, while msg() holds only the values and
    // the extra text. The extra arguments are joined without a separator, so "extra " brings its
    // own blank. The pattern leaves the line number open, so edits above do not break it.
    EXPECT_THAT(e.what(), MatchesRegex(R"(\[enforce fail at proto_logging_test\.cc:[0-9]+\] a == 3\. 2 vs 3\. extra 7)"));
    EXPECT_EQ(e.msg(), "2 vs 3. extra 7");
  }
  try {
    CAFFE_ENFORCE(1 > 2, "never");
    FAIL() << "must throw";
  } catch (const std::exception& e) {  // caught as a standard exception too
    EXPECT_THAT(e.what(), HasSubstr("1 > 2. never"));
  }
  try {
    CAFFE_THROW("thrown ", 1);
  } catch (EnforceNotMet& e) {
    // Changing the exception needs a non-const reference in the handler. The added text follows
    // after a blank.
    e.AppendMessage("more");
    EXPECT_THAT(e.what(), MatchesRegex(R"(\[enforce fail at proto_logging_test\.cc:[0-9]+\] thrown 1 more)"));
  }
  // Equal operands are the boundary: they satisfy LE but neither GT nor NE.
  EXPECT_NO_THROW(CAFFE_ENFORCE_LE(1, 1));
  EXPECT_THROW(CAFFE_ENFORCE_GT(1, 1), EnforceNotMet);
  EXPECT_THROW(CAFFE_ENFORCE_NE(1, 1), EnforceNotMet);
}

TEST(LoggingTest, LinesGoToStandardErrorInCaffe2Style) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  LOG(WARNING) << "careful " << 42;
  LOG(ERROR) << "broken";
  // This level is below what is shown by default, so the line must reach neither stream.
  LOG(INFO) << "not shown";
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // MatchesRegex has to match the whole text, so a stray INFO line or a changed order would fail.
  // The line breaks stand in ordinary literals because a raw string would keep the backslash.
  EXPECT_THAT(err, MatchesRegex(R"(W[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} proto_logging_test\.cc:[0-9]+\] careful 42)"
                                "\n"
                                R"(E[0-9]{4} [0-9:.]+ proto_logging_test\.cc:[0-9]+\] broken)"
                                "\n"));
}

}  // namespace
}  // namespace caffe2
