#include "reference_net.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace networks {
namespace {

using caffe2::Argument;
using caffe2::NetDef;
using caffe2::OperatorDef;

// splitmix64. Its output is fixed by its definition, unlike the standard
// library's distributions, so the weights are the same with every toolchain.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Uniform in [lo, hi). Only correctly rounded operations (no libm), so the
  // floats do not depend on the math library either.
  float uniform(double lo, double hi) {
    const double u = static_cast<double>(next() >> 40) * 0x1p-24;
    return static_cast<float>(lo + (hi - lo) * u);
  }

 private:
  uint64_t state_;
};

constexpr uint64_t kSeed = 0x4b657374726f6d31ULL;
constexpr int64_t kImageSize = 112;
constexpr float kEpsilon = 1e-5f;
constexpr float kDropoutRatio = 0.4f;
// PReLU slopes scatter around this value.
constexpr double kSlope = 0.25;
constexpr double kSlopeJitter = 0.05;

// Range of the scale of a SpatialBN. The last one of a residual body is kept
// small so that the sums along a stage grow slowly.
struct ScaleRange {
  double lo, hi;
};
constexpr ScaleRange kBnScale{0.6, 1.2};
constexpr ScaleRange kResidualBnScale{0.2, 0.5};

void set_arg(OperatorDef* op, const char* name, int64_t value) {
  Argument* arg = op->add_arg();
  arg->set_name(name);
  arg->set_i(value);
}

void set_arg(OperatorDef* op, const char* name, float value) {
  Argument* arg = op->add_arg();
  arg->set_name(name);
  arg->set_f(value);
}

void set_arg(OperatorDef* op, const char* name, const char* value) {
  Argument* arg = op->add_arg();
  arg->set_name(name);
  arg->set_s(value);
}

void set_arg(OperatorDef* op, const char* name, const std::vector<int64_t>& values) {
  Argument* arg = op->add_arg();
  arg->set_name(name);
  for (int64_t v : values) arg->add_ints(v);
}

class Builder {
 public:
  Builder(NetDef* init, NetDef* predict) : init_(init), predict_(predict), rng_(kSeed) {}

  // A parameter blob of the given shape, filled with values uniform in [lo, hi).
  std::string param(const std::string& name, const std::vector<int64_t>& shape, double lo,
                    double hi) {
    OperatorDef* fill = init_->add_op();
    fill->set_type("GivenTensorFill");
    fill->add_output(name);
    set_arg(fill, "shape", shape);
    Argument* values = fill->add_arg();
    values->set_name("values");
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    values->mutable_floats()->Resize(static_cast<int>(count), 0.0f);
    float* data = values->mutable_floats()->mutable_data();
    for (int64_t i = 0; i < count; ++i) data[i] = rng_.uniform(lo, hi);
    predict_->add_external_input(name);
    return name;
  }

  // An operator of the prediction net; its output gets the next free number
  // unless it is named.
  OperatorDef* op(const char* type, const std::vector<std::string>& inputs,
                  const std::string& output = "") {
    OperatorDef* def = predict_->add_op();
    def->set_type(type);
    for (const auto& in : inputs) def->add_input(in);
    def->add_output(output.empty() ? std::to_string(next_blob_++) : output);
    return def;
  }

  // Weights uniform with standard deviation gain / sqrt(fan_in): He-style,
  // with the gain of whatever precedes the convolution.
  std::string conv(const std::string& x, const std::string& scope, int64_t c_in, int64_t c_out,
                   int64_t kernel, int64_t stride, double gain) {
    const double bound = std::sqrt(3.0) * gain / std::sqrt(static_cast<double>(c_in * kernel * kernel));
    const std::string w = param(scope + "_w", {c_out, c_in, kernel, kernel}, -bound, bound);
    OperatorDef* def = op("Conv", {x, w});
    set_arg(def, "kernel", kernel);
    set_arg(def, "stride", stride);
    set_arg(def, "pad", kernel / 2);
    set_arg(def, "order", "NCHW");
    return def->output(0);
  }

  std::string bn(const std::string& x, const std::string& scope, int64_t c, ScaleRange scale,
                 const std::string& output = "") {
    const std::string s = param(scope + "_scale", {c}, scale.lo, scale.hi);
    const std::string b = param(scope + "_bias", {c}, -0.2, 0.2);
    const std::string m = param(scope + "_mean", {c}, -0.2, 0.2);
    const std::string v = param(scope + "_var", {c}, 0.5, 1.5);
    OperatorDef* def = op("SpatialBN", {x, s, b, m, v}, output);
    set_arg(def, "is_test", int64_t{1});
    set_arg(def, "epsilon", kEpsilon);
    set_arg(def, "order", "NCHW");
    return def->output(0);
  }

  std::string prelu(const std::string& x, const std::string& scope, int64_t c) {
    const std::string slope = param(scope + "_slope", {c}, kSlope - kSlopeJitter, kSlope + kSlopeJitter);
    OperatorDef* def = op("PRelu", {x, slope});
    set_arg(def, "order", "NCHW");
    return def->output(0);
  }

  std::string unit(const std::string& x, const std::string& scope, int64_t c_in, int64_t c,
                   int64_t stride) {
    // A PReLU with slope a passes sqrt((1 + a^2) / 2) of its input's scale.
    const double after_prelu = std::sqrt(2.0 / (1.0 + kSlope * kSlope));
    std::string y = bn(x, scope + "/bn1", c_in, kBnScale);
    y = conv(y, scope + "/conv1", c_in, c, 3, 1, 1.0);
    y = bn(y, scope + "/bn2", c, kBnScale);
    y = prelu(y, scope + "/prelu", c);
    y = conv(y, scope + "/conv2", c, c, 3, stride, after_prelu);
    y = bn(y, scope + "/bn3", c, kResidualBnScale);
    std::string shortcut = x;
    if (c_in != c || stride != 1) {
      shortcut = conv(x, scope + "/shortcut/conv", c_in, c, 1, stride, 1.0);
      shortcut = bn(shortcut, scope + "/shortcut/bn", c, kBnScale);
    }
    return op("Sum", {y, shortcut})->output(0);
  }

  void build() {
    init_->Clear();
    predict_->Clear();
    init_->set_name(kInitNetName);
    init_->set_type("simple");
    predict_->set_name(kPredictNetName);
    predict_->set_type("simple");

    OperatorDef* input = init_->add_op();
    input->set_type("ConstantFill");
    input->add_output(kInputBlob);
    set_arg(input, "shape", std::vector<int64_t>{1, 3, kImageSize, kImageSize});
    set_arg(input, "value", 0.0f);
    set_arg(input, "dtype", int64_t{caffe2::TensorProto::FLOAT});
    predict_->add_external_input(kInputBlob);

    std::string x = conv(kInputBlob, "stem/conv", 3, 64, 3, 1, 1.0);
    x = bn(x, "stem/bn", 64, kBnScale);
    x = prelu(x, "stem/prelu", 64);

    struct Stage {
      int64_t width, units;
    };
    const Stage stages[] = {{64, 3}, {128, 4}, {256, 6}, {512, 3}};
    int64_t c_in = 64;
    int64_t size = kImageSize;
    for (int s = 0; s < 4; ++s) {
      for (int64_t u = 0; u < stages[s].units; ++u) {
        const std::string scope = "stage" + std::to_string(s + 1) + "/unit" + std::to_string(u);
        const int64_t stride = u == 0 ? 2 : 1;
        x = unit(x, scope, c_in, stages[s].width, stride);
        c_in = stages[s].width;
        if (stride == 2) size = (size + 1) / 2;
      }
    }

    x = bn(x, "head/bn", c_in, kBnScale);
    OperatorDef* dropout = op("Dropout", {x});
    set_arg(dropout, "ratio", kDropoutRatio);
    set_arg(dropout, "is_test", int64_t{1});
    OperatorDef* flatten = op("Flatten", {dropout->output(0)});
    set_arg(flatten, "axis", int64_t{1});

    const int64_t features = c_in * size * size;
    const int64_t embedding = 512;
    const double bound = std::sqrt(3.0 / static_cast<double>(features));
    const std::string w = param("head/fc_w", {embedding, features}, -bound, bound);
    const std::string b = param("head/fc_b", {embedding}, -0.1, 0.1);
    OperatorDef* fc = op("FC", {flatten->output(0), w, b});
    set_arg(fc, "axis", int64_t{1});
    bn(fc->output(0), "head/out_bn", embedding, kBnScale, kOutputBlob);
    predict_->add_external_output(kOutputBlob);
  }

 private:
  NetDef* init_;
  NetDef* predict_;
  Rng rng_;
  // "1" is the input; "324" is kept for the output and never reached here.
  int next_blob_ = 2;
};

}  // namespace

void build_reference_network(NetDef* init, NetDef* predict) {
  Builder(init, predict).build();
}

}  // namespace networks
