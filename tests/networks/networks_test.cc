// The generated reference network: its interface with the module, its shape
// facts and the generator's determinism, read from the serialized files.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "caffe2/proto/caffe2.pb.h"

namespace {

namespace fs = std::filesystem;
using caffe2::Argument;
using caffe2::NetDef;
using caffe2::OperatorDef;
using Shape = std::vector<int64_t>;

// A file that won't open is recorded as a non-fatal failure and comes back as an empty string, so
// callers that compare contents need their own check for emptiness. Binary mode and the
// unformatted stream iterators keep each byte, whitespace included.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

NetDef parse(const fs::path& path) {
  NetDef net;
  EXPECT_TRUE(net.ParseFromString(read_file(path))) << path << " is not a serialized NetDef";
  return net;
}

// Gives the first argument of that name, or nullptr. The pointer leads into op, so it holds only
// while op lives and is not modified.
const Argument* find_arg(const OperatorDef& op, const std::string& name) {
  for (const auto& arg : op.arg()) {
    if (arg.name() == name) return &arg;
  }
  return nullptr;
}

// The fallback also stands in for an argument that exists but holds no integer. Callers pass -1
// where a missing value must fail the check, and the operator's default where leaving it out is
// acceptable.
int64_t int_arg(const OperatorDef& op, const std::string& name, int64_t fallback) {
  const Argument* arg = find_arg(op, name);
  return arg && arg->has_i() ? arg->i() : fallback;
}

Shape shape_arg(const OperatorDef& op) {
  const Argument* arg = find_arg(op, "shape");
  return arg ? Shape(arg->ints().begin(), arg->ints().end()) : Shape{};
}

// An empty shape counts as one element, since the product starts at 1; {1, 3, 112, 112} gives
// 37632.
int64_t count(const Shape& shape) {
  int64_t n = 1;
  for (int64_t d : shape) n *= d;
  return n;
}

// std::system returns a wait status, not the exit code, so it has to be unpacked. Anything but a
// normal exit becomes -1, which a test for "not 0" accepts as a failure too.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X's in the buffer it is given, so the pattern must be a mutable string,
    // and path_ is taken from it only after the call.
    std::string pattern = (fs::temp_directory_path() / "kestrom-networks-XXXXXX").string();
    EXPECT_NE(mkdtemp(pattern.data()), nullptr);
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Quotes keep a path with spaces one shell word. Only stdout is dropped here, which leaves callers
// free to append their own redirection of stderr.
std::string generate_into(const fs::path& dir) {
  return std::string("'") + KESTROM_MAKE_NETWORK + "' '" + dir.string() + "' >/dev/null";
}

// Both nets are parsed once for the whole suite and shared by its tests, so a test must only read
// them; a change would leak into whichever test runs next.
class GeneratedNetwork : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    init_ = new NetDef(parse(KESTROM_GENERATED_INIT_NET));
    predict_ = new NetDef(parse(KESTROM_GENERATED_PREDICT_NET));
  }
  static void TearDownTestSuite() {
    delete init_;
    delete predict_;
  }

  // Shapes of the blobs that the initialisation net creates.
  static std::map<std::string, Shape> init_shapes() {
    std::map<std::string, Shape> shapes;
    for (const auto& op : init_->op()) shapes[op.output(0)] = shape_arg(op);
    return shapes;
  }

  static NetDef* init_;
  static NetDef* predict_;
};

NetDef* GeneratedNetwork::init_ = nullptr;
NetDef* GeneratedNetwork::predict_ = nullptr;

TEST_F(GeneratedNetwork, PredictNetIsNamedSimpleAndDeclaresItsInterface) {
  EXPECT_EQ(predict_->name(), "kestrom_reference");
  EXPECT_TRUE(predict_->type() == "simple" || predict_->type().empty());
  ASSERT_EQ(predict_->external_output_size(), 1);
  EXPECT_EQ(predict_->external_output(0), "324");

  // The external inputs are the image and exactly the blobs the init net fills.
  std::multiset<std::string> declared(predict_->external_input().begin(), predict_->external_input().end());
  // Multisets rather than sets, so a name declared or filled twice counts as a difference: {"1",
  // "1"} and {"1"} would be equal as sets.
  std::multiset<std::string> filled;
  for (const auto& op : init_->op()) filled.insert(op.output(0));
  EXPECT_EQ(declared, filled);
  EXPECT_EQ(declared.count("1"), 1u);
}

TEST_F(GeneratedNetwork, InitNetCreatesTheInputBlobAsZeros) {
  int constant_fills = 0;
  for (const auto& op : init_->op()) {
    // Fatal, because the lines below read output(0) and must not do so on an operator without
    // outputs.
    ASSERT_EQ(op.output_size(), 1);
    ASSERT_EQ(op.input_size(), 0) << op.output(0);
    if (op.type() == "GivenTensorFill") {
      EXPECT_NE(op.output(0), "1");
      continue;
    }
    // Whatever is not a GivenTensorFill has to be the fill of the image blob. The counter checked
    // after the loop catches a net that has no such fill, which the loop alone would let through.
    ASSERT_EQ(op.type(), "ConstantFill");
    ++constant_fills;
    EXPECT_EQ(op.output(0), "1");
    EXPECT_EQ(shape_arg(op), (Shape{1, 3, 112, 112}));
    EXPECT_EQ(int_arg(op, "dtype", -1), caffe2::TensorProto::FLOAT);
    const Argument* value = find_arg(op, "value");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->f(), 0.0f);
  }
  EXPECT_EQ(constant_fills, 1);
}

TEST_F(GeneratedNetwork, OperatorCountsPerType) {
  // Comparing whole maps also rejects a type that is not listed. The counts add up to the 128
  // checked below: 37 + 55 + 17 + 16 + 1 + 1 + 1.
  const std::map<std::string, int> expected = {{"Conv", 37}, {"SpatialBN", 55}, {"PRelu", 17}, {"Sum", 16},
                                               {"Dropout", 1}, {"Flatten", 1}, {"FC", 1}};
  std::map<std::string, int> found;
  for (const auto& op : predict_->op()) ++found[op.type()];
  EXPECT_EQ(found, expected);
  EXPECT_EQ(predict_->op_size(), 128);
}

TEST_F(GeneratedNetwork, ParametersAreFiniteAndCountAsDesigned) {
  int64_t parameters = 0;
  for (const auto& op : init_->op()) {
    // The image placeholder is a ConstantFill, so its elements stay out of the parameter total.
    if (op.type() != "GivenTensorFill") continue;
    const Argument* values = find_arg(op, "values");
    ASSERT_NE(values, nullptr) << op.output(0);
    ASSERT_EQ(values->floats_size(), count(shape_arg(op))) << op.output(0);
    // A fatal assertion stops at the first bad value instead of printing one failure for each
    // element of a large tensor.
    for (float v : values->floats()) ASSERT_TRUE(std::isfinite(v)) << op.output(0);
    parameters += values->floats_size();
  }
  EXPECT_EQ(parameters, 34165184);

  // Batch-norm variances (the fifth input) must be positive: a zero or
  // negative one would turn the normalisation into a division by ~0 or a NaN.
  std::map<std::string, const Argument*> values_of;
  // Fills without "values" are stored as nullptr here. That does no harm as long as each variance
  // comes from a GivenTensorFill; a variance name that the init net does not fill makes at()
  // throw.
  for (const auto& op : init_->op()) values_of[op.output(0)] = find_arg(op, "values");
  for (const auto& op : predict_->op()) {
    if (op.type() != "SpatialBN") continue;
    ASSERT_EQ(op.input_size(), 5);
    for (float v : values_of.at(op.input(4))->floats()) ASSERT_GT(v, 0.0f) << op.input(4);
  }
}

TEST_F(GeneratedNetwork, BlobNamesKeepTheModuleContract) {
  // Starts with the external inputs and gains each operator's output in turn, so the check depends
  // on operator order: a read passes only if the blob was written earlier.
  std::set<std::string> defined(predict_->external_input().begin(), predict_->external_input().end());
  int reads_of_input = 0;
  for (int i = 0; i < predict_->op_size(); ++i) {
    const auto& op = predict_->op(i);
    for (const auto& in : op.input()) {
      EXPECT_TRUE(defined.count(in)) << op.type() << " #" << i << " reads " << in << " before it exists";
      EXPECT_NE(in, "324") << "the output is read by " << op.type() << " #" << i;
      reads_of_input += in == "1";
    }
    ASSERT_EQ(op.output_size(), 1) << op.type() << " #" << i;
    const std::string& out = op.output(0);
    // insert reports false for a name already present, so each blob is written once and an
    // in-place operator, whose output is also its input, fails here.
    EXPECT_TRUE(defined.insert(out).second) << out << " is written twice or overwrites an input";
    // Compares two truth values, which covers both directions: the last operator must write "324"
    // and no earlier one may.
    EXPECT_EQ(out == "324", i == predict_->op_size() - 1) << op.type() << " #" << i << " writes " << out;
  }
  EXPECT_EQ(reads_of_input, 1);  // the stem convolution only
}

// Walks the prediction net from the init net's shapes, checking each
// operator's parameter shapes and arguments; "324" must come out (1, 512).
TEST_F(GeneratedNetwork, ShapesFlowToAnEmbeddingOf512) {
  std::map<std::string, Shape> shapes = init_shapes();
  for (const auto& op : predict_->op()) {
    SCOPED_TRACE(op.type() + " -> " + op.output(0));
    std::vector<Shape> in;
    for (const auto& name : op.input()) {
      // Checked before the lookup, because operator[] would quietly add an empty shape for an
      // unknown name.
      ASSERT_TRUE(shapes.count(name)) << name;
      in.push_back(shapes[name]);
    }
    const Shape& x = in.at(0);
    // The default result is the first input's shape, which SpatialBN, PRelu, Sum and Dropout keep;
    // the other branches replace it.
    Shape y = x;
    const std::string& type = op.type();
    if (type == "Conv") {
      ASSERT_EQ(in.size(), 2u);
      const Shape& w = in[1];
      ASSERT_EQ(x.size(), 4u);
      ASSERT_EQ(w.size(), 4u);
      const int64_t k = int_arg(op, "kernel", -1), s = int_arg(op, "stride", 1), p = int_arg(op, "pad", 0);
      EXPECT_EQ(w[1], x[1]);
      EXPECT_EQ(w[2], k);
      EXPECT_EQ(w[3], k);
      // Half the kernel, rounded down, keeps the size at stride 1 for odd kernels: pad 1 for 3,
      // pad 0 for 1.
      EXPECT_EQ(p, k / 2);
      ASSERT_NE(find_arg(op, "order"), nullptr);
      EXPECT_EQ(find_arg(op, "order")->s(), "NCHW");
      // Integer division rounds down. With kernel 3 and pad 1, a side of 112 stays 112 at stride
      // 1, and becomes (112 + 2 - 3) / 2 + 1 = 56 at stride 2.
      y = {x[0], w[0], (x[2] + 2 * p - k) / s + 1, (x[3] + 2 * p - k) / s + 1};
    } else if (type == "SpatialBN") {
      ASSERT_EQ(in.size(), 5u);
      // The braces build a shape with one dimension equal to the channel count; parentheses would
      // build that many zero dimensions.
      for (size_t i = 1; i < 5; ++i) EXPECT_EQ(in[i], Shape{x.at(1)});
      EXPECT_EQ(int_arg(op, "is_test", 0), 1);
      ASSERT_NE(find_arg(op, "epsilon"), nullptr);
      EXPECT_FLOAT_EQ(find_arg(op, "epsilon")->f(), 1e-5f);
    } else if (type == "PRelu") {
      ASSERT_EQ(in.size(), 2u);
      EXPECT_EQ(in[1], Shape{x.at(1)});
    } else if (type == "Sum") {
      ASSERT_EQ(in.size(), 2u);
      EXPECT_EQ(in[1], x);
    } else if (type == "Dropout") {
      EXPECT_EQ(int_arg(op, "is_test", 0), 1);
      ASSERT_NE(find_arg(op, "ratio"), nullptr);
      EXPECT_FLOAT_EQ(find_arg(op, "ratio")->f(), 0.4f);
    } else if (type == "Flatten") {
      EXPECT_EQ(int_arg(op, "axis", 1), 1);
      // Keeps the batch dimension and folds the rest into one, so {1, 512, 7, 7} would become {1,
      // 25088}.
      y = {x.at(0), count(x) / x.at(0)};
    } else if (type == "FC") {
      ASSERT_EQ(in.size(), 3u);
      EXPECT_EQ(int_arg(op, "axis", 1), 1);
      const int64_t k = count(x) / x.at(0);
      // Weights are {outputs, k}, where k is the number of input values per batch item, and the
      // bias holds one value per output.
      EXPECT_EQ(in[1], (Shape{in[1].at(0), k}));
      EXPECT_EQ(in[2], Shape{in[1].at(0)});
      y = {x.at(0), in[1].at(0)};
    } else {
      FAIL() << "unexpected operator";
    }
    shapes[op.output(0)] = y;
  }
  EXPECT_EQ(shapes["324"], (Shape{1, 512}));
}

TEST(Generator, WritesTheSameBytesOnEveryRun) {
  TempDir first, second;
  ASSERT_EQ(run(generate_into(first.path())), 0);
  ASSERT_EQ(run(generate_into(second.path())), 0);
  for (const char* name : {"init_net.pb", "predict_net.pb"}) {
    const std::string a = read_file(first.path() / name);
    // Two unreadable files would both read as empty and compare equal, so emptiness is ruled out
    // first.
    EXPECT_FALSE(a.empty()) << name;
    EXPECT_TRUE(a == read_file(second.path() / name)) << name << " differs between two runs";
    // Both built nets are looked up in the init net's folder, so the build has to put them side by
    // side.
    const fs::path built = fs::path(KESTROM_GENERATED_INIT_NET).parent_path() / name;
    EXPECT_TRUE(a == read_file(built)) << name << " differs from the build's " << built;
  }
  // Only the two nets are left behind: no temporary files.
  EXPECT_EQ(std::distance(fs::directory_iterator(first.path()), fs::directory_iterator{}), 2);
}

TEST(Generator, FailsWithoutWritingWhenItCannotMakeItsFolder) {
  TempDir dir;
  // The unnamed stream closes at the end of this statement, so the file exists before the
  // generator starts. A regular file cannot contain a folder, which makes creating "file/nets"
  // fail.
  std::ofstream(dir.path() / "file") << "x";
  EXPECT_NE(run(generate_into(dir.path() / "file" / "nets") + " 2>/dev/null"), 0);
  // Without a folder argument the generator must exit with status 2 exactly, not just any failure.
  EXPECT_EQ(run(std::string("'") + KESTROM_MAKE_NETWORK + "' 2>/dev/null"), 2);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

}  // namespace
