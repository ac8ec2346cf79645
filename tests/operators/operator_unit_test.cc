// Operator error paths and one correct run of each oneDNN-backed operator,
// small enough to run under the sanitizers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "caffe2/core/workspace.h"
#include "operators/dnnl_utils.h"

namespace caffe2 {
namespace {

// Values repeat every seven elements: start 1 and step 1 give 1 to 7, then 1 again. The defaults
// give all zeros, enough where just the shape matters. Feeding a name that already exists refills
// that blob, which the convolution test uses to change its weights.
void Feed(Workspace* ws, const std::string& name, const std::vector<TIndex>& dims, float start = 0.0f,
          float step = 0.0f) {
  auto* t = ws->CreateBlob(name)->GetMutable<TensorCPU>();
  t->Resize(dims);
  float* data = t->mutable_data<float>();
  for (TIndex i = 0; i < t->size(); ++i) data[i] = start + step * static_cast<float>(i % 7);
}

void AddArg(OperatorDef* op, const std::string& name, int64_t value) {
  Argument* arg = op->add_arg();
  arg->set_name(name);
  arg->set_i(value);
}

// Arguments are integers only, which covers kernel, stride, pad, group and the 0/1 flags used
// here. Input order matters: the operators tell data, weights and bias apart by position.
OperatorDef Op(const std::string& type, std::vector<std::string> inputs, std::vector<std::string> outputs,
               std::vector<std::pair<std::string, int64_t>> args = {}) {
  OperatorDef op;
  op.set_type(type);
  for (auto& in : inputs) op.add_input(in);
  for (auto& out : outputs) op.add_output(out);
  for (auto& a : args) AddArg(&op, a.first, a.second);
  return op;
}

// Runs op once; the message of the EnforceNotMet it throws, or "" on success.
// A net of the operators as given: the net optimiser, which would fuse some
// of them, is off.
NetDef PlainNet(const std::string& name) {
  NetDef net;
  net.set_name(name);
  Argument* arg = net.add_arg();
  arg->set_name("kestrom_optimize");
  arg->set_i(0);
  return net;
}

// Puts op alone in a net and runs it in ws, so its outputs stay there for Fetch. Only
// EnforceNotMet becomes a message; any other exception, such as std::bad_alloc, goes on to the
// caller, and the death test depends on that. A run that returns false fails the test here but
// still yields "".
std::string RunOnce(Workspace* ws, const OperatorDef& op) {
  NetDef net = PlainNet("one_op");
  *net.add_op() = op;
  try {
    EXPECT_TRUE(ws->RunNetOnce(net));
  } catch (const EnforceNotMet& e) {
    return e.what();
  }
  return "";
}

// The reference points into the workspace, so it must not outlive ws, and a later run that writes
// the blob changes what it shows. The blob must exist and hold a TensorCPU.
const TensorCPU& Fetch(Workspace* ws, const std::string& name) { return ws->GetBlob(name)->Get<TensorCPU>(); }

// One faulty call: the shapes to feed, the operator to run on them and the text its error must
// contain. The operator's inputs have to be Names(n), with n the number of shapes.
struct BadCase {
  const char* name;
  std::vector<std::vector<TIndex>> input_dims;  // inputs named i0, i1, ...
  OperatorDef op;
  const char* expected;  // part of the message
};

// Names(3) gives i0, i1, i2, the same names under which the error test feeds its shapes.
std::vector<std::string> Names(size_t n) {
  std::vector<std::string> names;
  for (size_t i = 0; i < n; ++i) names.push_back("i" + std::to_string(i));
  return names;
}

TEST(OperatorErrors, MismatchesThrowNamingOperatorAndMismatch) {
  // Each case breaks one rule. For "conv kernel too large" the padded input is 4 + 2 * 1 = 6 wide,
  // less than the kernel's 7; for "conv group" 6 channels do not divide by 4; for "pool pad" the
  // pad of 2 equals the kernel.
  const std::vector<BadCase> cases = {
      {"conv channels", {{1, 4, 8, 8}, {8, 3, 3, 3}}, Op("Conv", Names(2), {"y"}),
       "takes 3 input channels per group, but X has 4"},
      {"conv group", {{1, 6, 8, 8}, {8, 2, 3, 3}}, Op("Conv", Names(2), {"y"}, {{"group", 4}}),
       "not divisible by group"},
      {"conv kernel too large", {{1, 1, 4, 4}, {1, 1, 7, 7}}, Op("Conv", Names(2), {"y"}, {{"pad", 1}}),
       "larger than the padded input"},
      {"conv stride 0", {{1, 1, 4, 4}, {1, 1, 3, 3}}, Op("Conv", Names(2), {"y"}, {{"stride", 0}}),
       "stride must be positive"},
      {"conv negative pad", {{1, 1, 4, 4}, {1, 1, 3, 3}}, Op("Conv", Names(2), {"y"}, {{"pad", -1}}),
       "pads must not be negative"},
      {"conv bias", {{1, 1, 4, 4}, {2, 1, 3, 3}, {3}}, Op("Conv", Names(3), {"y"}),
       "bias must hold one value per output channel"},
      {"conv in place", {{1, 1, 4, 4}, {1, 1, 3, 3}}, Op("Conv", Names(2), {"i0"}), "cannot be input 0 in place"},
      {"pool kernel too large", {{1, 1, 3, 3}}, Op("MaxPool", Names(1), {"y"}, {{"kernel", 4}}),
       "larger than the padded input"},
      {"pool pad", {{1, 1, 3, 3}}, Op("AveragePool", Names(1), {"y"}, {{"kernel", 2}, {"pad", 2}}),
       "each pad must be smaller than the kernel"},
      {"pool rank", {{3, 3}}, Op("MaxPool", Names(1), {"y"}, {{"kernel", 2}}), "X must be 4-D"},
      {"fc K", {{2, 12}, {5, 10}, {5}}, Op("FC", Names(3), {"y"}), "has K = 12 columns"},
      {"fc bias", {{2, 12}, {5, 12}, {4}}, Op("FC", Names(3), {"y"}), "bias must hold one value per output (5)"},
      {"bn scale", {{1, 4, 2, 2}, {3}, {4}, {4}, {4}}, Op("SpatialBN", Names(5), {"y"}, {{"is_test", 1}}),
       "scale must hold one value per channel (4)"},
      {"bn training", {{1, 4, 2, 2}, {4}, {4}, {4}, {4}}, Op("SpatialBN", Names(5), {"y"}), "only test mode"},
      {"add shapes", {{2, 3}, {3, 2}}, Op("Add", Names(2), {"y"}), "differ in shape"},
      {"add broadcast", {{2, 3, 4}, {3}}, Op("Add", Names(2), {"y"}, {{"broadcast", 1}}), "does not match A"},
      {"sum shapes", {{2, 3}, {2, 4}}, Op("Sum", Names(2), {"y"}), "input 1 has shape (2, 4)"},
      {"prelu slope", {{1, 4, 2, 2}, {3}}, Op("PRelu", Names(2), {"y"}), "slope must hold 1 value or one per channel"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh workspace for each case keeps blobs of an earlier one, with other shapes, from being
    // picked up.
    Workspace ws;
    for (size_t i = 0; i < c.input_dims.size(); ++i) Feed(&ws, "i" + std::to_string(i), c.input_dims[i]);
    const std::string message = RunOnce(&ws, c.op);
    // An operator that wrongly succeeds gives an empty message, in which the expected text is not
    // found, so the case fails here as well.
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    EXPECT_NE(message.find(c.op.type()), std::string::npos) << message;
  }
}

TEST(OperatorRuns, ConvWithBiasAndStride) {
  Workspace ws;
  Feed(&ws, "x", {1, 2, 5, 5}, 1.0f, 0.0f);  // all ones
  Feed(&ws, "w", {3, 2, 3, 3}, 0.5f, 0.0f);  // all halves
  Feed(&ws, "b", {3}, 1.0f, 1.0f);           // 1, 2, 3
  ASSERT_EQ(RunOnce(&ws, Op("Conv", {"x", "w", "b"}, {"y"}, {{"stride", 2}, {"pad", 1}})), "");
  const auto& y = Fetch(&ws, "y");
  // Each side is (5 + 2 * 1 - 3) / 2 + 1 = 3, with one output channel per filter.
  ASSERT_EQ(y.dims(), (std::vector<TIndex>{1, 3, 3, 3}));
  // Corner windows cover 2x2 real pixels, edges 2x3, the centre 3x3; two channels of 0.5.
  const float expected[3][3] = {{4, 6, 4}, {6, 9, 6}, {4, 6, 4}};
  for (int m = 0; m < 3; ++m) {
    // The added m + 1 is the bias of channel m. The centre of channel 2, at index 2 * 9 + 4 = 22,
    // is 9 + 3 = 12.
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(y.data<float>()[m * 9 + i], expected[i / 3][i % 3] + m + 1);
  }
  // Weights overwritten between runs are honoured.
  Feed(&ws, "w", {3, 2, 3, 3}, 0.0f, 0.0f);
  ASSERT_EQ(RunOnce(&ws, Op("Conv", {"x", "w", "b"}, {"y"}, {{"stride", 2}, {"pad", 1}})), "");
  // With zero weights just the bias is left; index 26 is the last pixel of the third channel,
  // whose bias is 3.
  EXPECT_FLOAT_EQ(Fetch(&ws, "y").data<float>()[26], 3.0f);
}

TEST(OperatorRuns, MaxAndAveragePool) {
  Workspace ws;
  // The rows are 0 1 2 3, 4 5 6 0, 1 2 3 4 and 5 6 0 1, so the 2x2 maxima are 5, 6, 6 and 4.
  Feed(&ws, "x", {1, 1, 4, 4}, 0.0f, 1.0f);  // 0..6, 0..6, ...
  ASSERT_EQ(RunOnce(&ws, Op("MaxPool", {"x"}, {"m"}, {{"kernel", 2}, {"stride", 2}})), "");
  ASSERT_EQ(RunOnce(&ws, Op("AveragePool", {"x"}, {"a"}, {{"global_pooling", 1}})), "");
  const float* x = Fetch(&ws, "x").data<float>();
  const auto& m = Fetch(&ws, "m");
  ASSERT_EQ(m.dims(), (std::vector<TIndex>{1, 1, 2, 2}));
  for (int oh = 0; oh < 2; ++oh) {
    for (int ow = 0; ow < 2; ++ow) {
      float best = -1;
      // i counts through the window: i / 2 is its row, i % 2 its column. For oh = 1, ow = 0, i = 3
      // the index is 3 * 4 + 0 + 1 = 13, which holds 6. The start value of -1 lies below every
      // input.
      for (int i = 0; i < 4; ++i) best = std::max(best, x[(2 * oh + i / 2) * 4 + 2 * ow + i % 2]);
      EXPECT_EQ(m.data<float>()[oh * 2 + ow], best);
    }
  }
  float sum = 0;
  for (int i = 0; i < 16; ++i) sum += x[i];
  // The sixteen inputs add up to 22, so the mean is 1.375.
  EXPECT_FLOAT_EQ(Fetch(&ws, "a").data<float>()[0], sum / 16);
}

TEST(OperatorRuns, FullyConnectedAndBatchNorm) {
  Workspace ws;
  Feed(&ws, "x", {2, 3}, 1.0f, 1.0f);  // 1 2 3 / 4 5 6
  Feed(&ws, "w", {2, 3}, 1.0f, 0.0f);  // ones
  Feed(&ws, "b", {2}, 0.5f, 1.0f);     // 0.5 1.5
  ASSERT_EQ(RunOnce(&ws, Op("FC", {"x", "w", "b"}, {"y"})), "");
  const float* y = Fetch(&ws, "y").data<float>();
  // The weights are ones, so each output is a row sum, 6 or 15, plus the bias 0.5 or 1.5.
  EXPECT_FLOAT_EQ(y[0], 6.5f);
  EXPECT_FLOAT_EQ(y[1], 7.5f);
  EXPECT_FLOAT_EQ(y[2], 15.5f);
  EXPECT_FLOAT_EQ(y[3], 16.5f);

  Feed(&ws, "s", {2}, 2.0f, 0.0f);
  Feed(&ws, "bias", {2}, 1.0f, 0.0f);
  Feed(&ws, "mean", {2}, 1.0f, 0.0f);
  Feed(&ws, "var", {2}, 4.0f, 0.0f);
  // Runs in place over the FC's output, whose two columns are the channels. The checks on y come
  // before this step because it overwrites those values; the expectation below therefore spells
  // out 6.5.
  ASSERT_EQ(RunOnce(&ws, Op("SpatialBN", {"y", "s", "bias", "mean", "var"}, {"y"}, {{"is_test", 1}})), "");
  const float eps = 1e-5f;
  EXPECT_NEAR(Fetch(&ws, "y").data<float>()[0], (6.5f - 1.0f) / std::sqrt(4.0f + eps) * 2.0f + 1.0f, 1e-5);
}

TEST(OperatorRuns, AddBroadcastInPlaceOverTheSmallerInput) {
  Workspace ws;
  Feed(&ws, "a", {2, 3}, 0.0f, 1.0f);  // 0 1 2 / 3 4 5
  Feed(&ws, "b", {3}, 10.0f, 10.0f);   // 10 20 30
  // The output replaces b, which has to grow from {3} to {2, 3} while its old values are still
  // needed for both rows. The last element, 5 + 30 = 35, shows that they were read in time.
  ASSERT_EQ(RunOnce(&ws, Op("Add", {"a", "b"}, {"b"}, {{"broadcast", 1}})), "");
  const auto& c = Fetch(&ws, "b");
  ASSERT_EQ(c.dims(), (std::vector<TIndex>{2, 3}));
  const float expected[] = {10, 21, 32, 13, 24, 35};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(c.data<float>()[i], expected[i]);
}

TEST(OperatorRuns, SteadyRunsKeepTheirOutputStorage) {
  Workspace ws;
  Feed(&ws, "x", {1, 4, 6, 6}, -1.0f, 0.5f);
  Feed(&ws, "w", {8, 4, 3, 3}, 0.1f, 0.0f);
  // 144 is 4 * 6 * 6, the length of one flattened "sum".
  Feed(&ws, "fw", {3, 144}, 0.1f, 0.0f);
  Feed(&ws, "fb", {3}, 0.0f, 0.0f);
  for (const char* p : {"s", "b", "m", "v"}) Feed(&ws, p, {4}, 1.0f, 0.0f);
  NetDef net = PlainNet("steady");
  *net.add_op() = Op("Conv", {"x", "w"}, {"c"}, {{"pad", 1}});
  *net.add_op() = Op("SpatialBN", {"x", "s", "b", "m", "v"}, {"bn"}, {{"is_test", 1}});
  *net.add_op() = Op("PRelu", {"bn", "s"}, {"bn"});
  *net.add_op() = Op("Sum", {"bn", "x"}, {"sum"});
  *net.add_op() = Op("MaxPool", {"sum"}, {"pool"}, {{"kernel", 2}, {"stride", 2}});
  *net.add_op() = Op("Flatten", {"sum"}, {"flat"});
  *net.add_op() = Op("FC", {"flat", "fw", "fb"}, {"fc"});
  *net.add_op() = Op("Relu", {"fc"}, {"relu"});
  const std::vector<std::string> outputs = {"c", "bn", "sum", "pool", "flat", "fc", "relu"};
  // The net is created once and run twice by name. RunOnce would not do here, since it hands the
  // workspace a new net on each call.
  ASSERT_NE(ws.CreateNet(net), nullptr);
  ASSERT_TRUE(ws.RunNet("steady"));
  std::vector<const void*> storage;
  // Addresses are taken after the first run, which is when the outputs get their storage. Any
  // reallocation in the second run would then show as a changed pointer.
  for (const auto& name : outputs) storage.push_back(Fetch(&ws, name).raw_data());
  ASSERT_TRUE(ws.RunNet("steady"));
  for (size_t i = 0; i < outputs.size(); ++i) {
    EXPECT_EQ(Fetch(&ws, outputs[i]).raw_data(), storage[i]) << outputs[i];
  }
}

// oneDNN running out of memory is an allocation failure (Python's
// MemoryError), naming what failed; its other errors are the runtime's.
TEST(OperatorErrors, OneDnnOutOfMemoryIsAnAllocationFailure) {
  try {
    // The second argument completes the phrase "ran out of memory", and the text of the
    // dnnl::error follows the colon.
    dnnl_utils::Rethrow(dnnl::error(dnnl_out_of_memory, "could not create a memory object"), "to make a thing");
    FAIL() << "nothing thrown";
  } catch (const EnforceNotMet& e) {
    FAIL() << "EnforceNotMet: " << e.what();
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(), "oneDNN ran out of memory to make a thing: could not create a memory object");
  }
  // Another status must take the other path and become an EnforceNotMet.
  EXPECT_THROW(dnnl_utils::Rethrow(dnnl::error(dnnl_unimplemented, "no implementation"), "to make a thing"),
               EnforceNotMet);
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, Clang answers through __has_feature. That query sits in an #if
// of its own because a preprocessor without __has_feature could not parse it.
#define KESTROM_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KESTROM_TEST_ASAN 1
#endif
#endif

// Lowers the soft address-space limit to what the process has mapped plus
// `room` bytes.
void LimitAddressSpace(size_t room) {
  // The first field of statm is the total mapped size, counted in pages, hence the multiplication
  // by the page size below.
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0;
  statm >> pages;
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &limit), 0);
  // With 10000 pages of 4096 bytes and a room of 65536 the limit is 40960000 + 65536 = 41025536
  // bytes. The hard limit keeps the value that getrlimit returned.
  limit.rlim_cur = pages * static_cast<size_t>(sysconf(_SC_PAGESIZE)) + room;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limit), 0);
}

// With less address space left than a primitive's generated code takes,
// making one is an allocation failure; oneDNN itself would write the code
// through a null pointer (the inner product's kernel did: signal 11). In a
// child process of its own, under a limit just above what it has mapped.
TEST(OperatorErrorsDeathTest, NoPrimitiveIsMadeWithoutRoomForItsCode) {
#ifdef KESTROM_TEST_ASAN
  GTEST_SKIP() << "the sanitizer's allocator maps memory of its own";
#endif
  // In this style the child starts the test binary afresh and runs just this test, so it does not
  // inherit a fork of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Workspace ws;
        Feed(&ws, "x", {2, 8}, -1.0f, 0.5f);
        Feed(&ws, "w", {4, 8}, -1.0f, 0.5f);
        Feed(&ws, "b", {4}, -1.0f, 0.5f);
        Feed(&ws, "x2", {1, 300}, -1.0f, 0.5f);
        Feed(&ws, "w2", {70, 300}, -1.0f, 0.5f);
        Feed(&ws, "b2", {70}, -1.0f, 0.5f);
        // The engine, this thread's stream and the pool's threads exist
        // before the limit.
        RunOnce(&ws, Op("FC", {"x", "w", "b"}, {"y"}));
        LimitAddressSpace(64 << 10);
        try {
          // These shapes differ from those of the first FC, so its primitive does not fit and a
          // new one has to be made under the limit.
          RunOnce(&ws, Op("FC", {"x2", "w2", "b2"}, {"y2"}));
        } catch (const std::bad_alloc& e) {
          // EXPECT_EXIT matches its pattern against what the child writes to stderr.
          std::fprintf(stderr, "bad_alloc: %s\n", e.what());
          // _Exit skips destructors and exit handlers, which would otherwise run under the tight
          // limit. Status 3 marks the expected exception; a run that ends without it exits with 0
          // and fails the test.
          std::_Exit(3);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(3), "bad_alloc: Too little memory is left to generate oneDNN's code");
}

}  // namespace
}  // namespace caffe2
