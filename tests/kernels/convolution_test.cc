// Convolution by every algorithm (direct tiles, Winograd F(2x2) and
// F(4x4)) against a float64 reference, on the blocked layout, with the
// epilogues the fused chains use.
//
// Error bound: for each output, |y - reference| <= B * eps * S, where S is
// the sum of |w * x| over the products that make the output (the size of
// the numbers that are summed), eps float32's epsilon and B the algorithm's
// factor. Measured over these cases: direct 2.7, F(2x2) 0.8, F(4x4) 7.5 (its
// transforms sum up to 36 terms with coefficients up to 5 before and after
// the products); B is about three times that. A wrong tap, channel or bias
// is off by the order of S itself, some 10^6 times more.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "kernels/convolution.h"

namespace caffe2 {
namespace kernels {
namespace {

using Algorithm = Convolution::Algorithm;

struct Case {
  const char* name;
  int64_t n, c, m, h, w;
  std::array<int, 4> pads;
  int kernel = 3, stride = 1;
  bool bias = true;
};

const Case kCases[] = {
    {"one channel block", 1, 8, 8, 8, 8, {1, 1, 1, 1}},
    {"channels not a multiple of the block", 1, 13, 21, 9, 11, {1, 1, 1, 1}},
    {"size not a multiple of any tile", 2, 16, 24, 7, 5, {1, 1, 1, 1}},
    {"no padding", 1, 24, 16, 10, 13, {0, 0, 0, 0}, 3, 1, false},
    {"uneven padding", 1, 16, 40, 12, 9, {0, 1, 1, 0}},
    {"network-like 64", 1, 64, 64, 14, 14, {1, 1, 1, 1}},
    {"many input channels", 1, 160, 32, 6, 6, {1, 1, 1, 1}},
    // Direct tiles then take all rows and write their output in place.
    {"weights far larger than the activations", 1, 256, 64, 4, 4, {1, 1, 1, 1}},
    {"strided (direct only)", 1, 16, 16, 11, 11, {1, 1, 1, 1}, 3, 2},
    {"1x1 strided (direct only)", 1, 16, 32, 12, 12, {0, 0, 0, 0}, 1, 2},
};

struct Data {
  ConvProblem p;
  BlockedShape in, out;
  std::vector<float> x_plain, w, b, x, residual, slope;
};

Data Make(const Case& c, int block, uint32_t seed) {
  Data d;
  ConvProblem& p = d.p;
  p.n = c.n;
  p.c = c.c;
  p.h = c.h;
  p.w = c.w;
  p.m = c.m;
  p.window.has_kernel = true;
  p.window.kernel = {c.kernel, c.kernel};
  p.window.stride = {c.stride, c.stride};
  p.window.pads = c.pads;
  p.oh = (c.h + c.pads[0] + c.pads[2] - c.kernel) / c.stride + 1;
  p.ow = (c.w + c.pads[1] + c.pads[3] - c.kernel) / c.stride + 1;
  p.block = block;
  d.in = {c.n, c.c, c.h, c.w, block};
  d.out = {c.n, c.m, p.oh, p.ow, block};
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  d.x_plain.resize(static_cast<size_t>(c.n * c.c * c.h * c.w));
  for (float& v : d.x_plain) v = normal(rng);
  d.w.resize(static_cast<size_t>(c.m * c.c * c.kernel * c.kernel));
  for (float& v : d.w) v = normal(rng) / std::sqrt(static_cast<float>(c.c * c.kernel * c.kernel));
  d.b.resize(static_cast<size_t>(c.m));
  for (float& v : d.b) v = c.bias ? normal(rng) : 0.f;
  d.x.resize(static_cast<size_t>(d.in.size()));
  for (int64_t n = 0; n < d.in.n; ++n) {
    for (int64_t cb = 0; cb < d.in.blocks(); ++cb) PlainToBlocked(d.x_plain.data(), d.x.data(), d.in, n, cb);
  }
  // A residual of the output's shape, zero in the padded channels as every
  // blocked tensor is.
  std::vector<float> residual_plain(static_cast<size_t>(c.n * c.m * p.oh * p.ow));
  for (float& v : residual_plain) v = normal(rng);
  d.residual.resize(static_cast<size_t>(d.out.size()));
  for (int64_t n = 0; n < d.out.n; ++n) {
    for (int64_t cb = 0; cb < d.out.blocks(); ++cb) PlainToBlocked(residual_plain.data(), d.residual.data(), d.out, n, cb);
  }
  d.slope.assign(static_cast<size_t>(d.out.padded_channels()), 0.f);
  for (int64_t o = 0; o < c.m; ++o) d.slope[static_cast<size_t>(o)] = 0.1f + 0.01f * static_cast<float>(o % 7);
  return d;
}

// Reference output (plain NCHW) in double, and the sum of |w x| per output.
void Reference(const Data& d, std::vector<double>* y, std::vector<double>* size) {
  const ConvProblem& p = d.p;
  const int k = p.window.kernel[0], s = p.window.stride[0];
  y->assign(static_cast<size_t>(p.n * p.m * p.oh * p.ow), 0.0);
  size->assign(y->size(), 0.0);
  for (int64_t n = 0; n < p.n; ++n) {
    for (int64_t o = 0; o < p.m; ++o) {
      for (int64_t oy = 0; oy < p.oh; ++oy) {
        for (int64_t ox = 0; ox < p.ow; ++ox) {
          double acc = d.b[static_cast<size_t>(o)], magnitude = std::fabs(d.b[static_cast<size_t>(o)]);
          for (int64_t c = 0; c < p.c; ++c) {
            for (int i = 0; i < k; ++i) {
              for (int j = 0; j < k; ++j) {
                const int64_t iy = oy * s - p.window.pads[0] + i, ix = ox * s - p.window.pads[1] + j;
                if (iy < 0 || iy >= p.h || ix < 0 || ix >= p.w) continue;
                const double product = static_cast<double>(d.w[static_cast<size_t>(((o * p.c + c) * k + i) * k + j)]) *
                                       d.x_plain[static_cast<size_t>(((n * p.c + c) * p.h + iy) * p.w + ix)];
                acc += product;
                magnitude += std::fabs(product);
              }
            }
          }
          const size_t at = static_cast<size_t>(((n * p.m + o) * p.oh + oy) * p.ow + ox);
          (*y)[at] = acc;
          (*size)[at] = magnitude;
        }
      }
    }
  }
}

double Bound(Algorithm a) {
  switch (a) {
    case Algorithm::kDirect: return 8;
    case Algorithm::kWinograd2: return 4;
    case Algorithm::kWinograd4: return 24;
  }
  return 0;
}

const char* Name(Algorithm a) {
  switch (a) {
    case Algorithm::kDirect: return "direct";
    case Algorithm::kWinograd2: return "F(2x2)";
    case Algorithm::kWinograd4: return "F(4x4)";
  }
  return "?";
}

// How the epilogue is exercised.
enum class Epi { kNone, kPReluThenResidual, kResidualInPlaceThenRelu };

class ConvolutionTest : public ::testing::TestWithParam<int> {};

TEST_P(ConvolutionTest, EveryAlgorithmMatchesTheReference) {
  const int block = GetParam();
  ThreadPool* pool = ThreadPool::Shared();
  uint32_t seed = 1;
  for (const Case& c : kCases) {
    const Data d = Make(c, block, seed++);
    std::vector<double> reference, size;
    Reference(d, &reference, &size);
    for (Algorithm a : {Algorithm::kDirect, Algorithm::kWinograd2, Algorithm::kWinograd4}) {
      if (a != Algorithm::kDirect && !WinogradConv::Supports(d.p)) continue;
      for (Epi epi : {Epi::kNone, Epi::kPReluThenResidual, Epi::kResidualInPlaceThenRelu}) {
        SCOPED_TRACE(std::string(c.name) + ", " + Name(a) + ", epilogue " + std::to_string(static_cast<int>(epi)) +
                     ", block " + std::to_string(block));
        Convolution conv;
        conv.Plan(d.p, a, pool->getNumThreads());
        ASSERT_EQ(conv.algorithm(), a);
        conv.SetWeights(pool, d.w.data(), c.bias ? d.b.data() : nullptr);
        std::vector<float> out(static_cast<size_t>(d.out.size()), std::nanf(""));
        Epilogue e;
        std::vector<float> residual = d.residual;
        if (epi == Epi::kPReluThenResidual) {
          e.Add(Epilogue::Op::kPRelu);
          e.Add(Epilogue::Op::kAddResidual);
          e.residual = residual.data();
          e.slope = d.slope.data();
        } else if (epi == Epi::kResidualInPlaceThenRelu) {
          // The output takes over the residual's buffer.
          out = residual;
          e.Add(Epilogue::Op::kAddResidual);
          e.Add(Epilogue::Op::kRelu);
          e.residual = out.data();
        }
        conv.Run(pool, d.x.data(), out.data(), e);
        std::vector<float> plain(static_cast<size_t>(d.p.n * d.p.m * d.p.oh * d.p.ow));
        for (int64_t n = 0; n < d.out.n; ++n) {
          for (int64_t cb = 0; cb < d.out.blocks(); ++cb) BlockedToPlain(out.data(), plain.data(), d.out, n, cb);
        }
        // The blocked residual's values, plain, for the expected epilogue.
        std::vector<float> residual_plain(plain.size());
        for (int64_t n = 0; n < d.out.n; ++n) {
          for (int64_t cb = 0; cb < d.out.blocks(); ++cb) {
            BlockedToPlain(d.residual.data(), residual_plain.data(), d.out, n, cb);
          }
        }
        double worst = 0;
        const double eps = std::numeric_limits<float>::epsilon();
        for (size_t i = 0; i < plain.size(); ++i) {
          const int64_t o = static_cast<int64_t>(i) / (d.p.oh * d.p.ow) % d.p.m;
          double expected = reference[i];
          if (epi == Epi::kPReluThenResidual) {
            if (expected <= 0) expected *= d.slope[static_cast<size_t>(o)];
            expected += residual_plain[i];
          } else if (epi == Epi::kResidualInPlaceThenRelu) {
            expected = std::max(0.0, expected + residual_plain[i]);
          }
          // The residual's own rounding counts too.
          const double allowed = Bound(a) * eps * (size[i] + std::fabs(residual_plain[i])) + 1e-30;
          ASSERT_TRUE(std::isfinite(plain[i])) << "output " << i;
          worst = std::max(worst, std::fabs(plain[i] - expected) / allowed);
        }
        EXPECT_LE(worst, 1.0) << "worst error, as a fraction of the bound";
        // Padded channels stay zero, as every blocked tensor's do.
        for (int64_t n = 0; n < d.out.n; ++n) {
          for (int64_t cb = 0; cb < d.out.blocks(); ++cb) {
            for (int64_t px = 0; px < d.out.h * d.out.w; ++px) {
              for (int j = 0; j < block; ++j) {
                if (cb * block + j < d.p.m) continue;
                ASSERT_EQ(out[static_cast<size_t>((n * d.out.blocks() + cb) * d.out.plane() + px * block + j)], 0.f);
              }
            }
          }
        }
      }
    }
  }
}

// The input taken as x * alpha + beta per channel (a batch norm before the
// convolution), with the padding still zero.
TEST_P(ConvolutionTest, InputScaledAndShiftedOnTheWay) {
  const int block = GetParam();
  ThreadPool* pool = ThreadPool::Shared();
  uint32_t seed = 100;
  for (const Case& c : kCases) {
    Data d = Make(c, block, seed++);
    std::vector<float> alpha(static_cast<size_t>(d.in.padded_channels()), 0.f), beta(alpha.size(), 0.f);
    for (int64_t i = 0; i < c.c; ++i) {
      alpha[static_cast<size_t>(i)] = 0.5f + 0.1f * static_cast<float>(i % 5);
      beta[static_cast<size_t>(i)] = -0.3f + 0.2f * static_cast<float>(i % 3);
    }
    // The reference convolves the scaled and shifted input.
    Data scaled = d;
    for (int64_t n = 0; n < c.n; ++n) {
      for (int64_t ch = 0; ch < c.c; ++ch) {
        for (int64_t i = 0; i < c.h * c.w; ++i) {
          float& v = scaled.x_plain[static_cast<size_t>((n * c.c + ch) * c.h * c.w + i)];
          v = v * alpha[static_cast<size_t>(ch)] + beta[static_cast<size_t>(ch)];
        }
      }
    }
    std::vector<double> reference, size;
    Reference(scaled, &reference, &size);
    for (Algorithm a : {Algorithm::kDirect, Algorithm::kWinograd2, Algorithm::kWinograd4}) {
      if (a != Algorithm::kDirect && !WinogradConv::Supports(d.p)) continue;
      for (bool plain : {false, true}) {
        if (plain && a != Algorithm::kDirect) continue;
        SCOPED_TRACE(std::string(c.name) + ", " + Name(a) + (plain ? ", NCHW input" : "") + ", block " +
                     std::to_string(block));
        ConvProblem p = d.p;
        p.plain_src = plain;
        Convolution conv;
        conv.Plan(p, a, pool->getNumThreads());
        conv.SetWeights(pool, d.w.data(), c.bias ? d.b.data() : nullptr);
        std::vector<float> out(static_cast<size_t>(d.out.size()));
        conv.Run(pool, plain ? d.x_plain.data() : d.x.data(), out.data(), Epilogue(), alpha.data(), beta.data());
        std::vector<float> y(reference.size());
        for (int64_t n = 0; n < d.out.n; ++n) {
          for (int64_t cb = 0; cb < d.out.blocks(); ++cb) BlockedToPlain(out.data(), y.data(), d.out, n, cb);
        }
        double worst = 0;
        const double eps = std::numeric_limits<float>::epsilon();
        for (size_t i = 0; i < y.size(); ++i) {
          // The scaling's own rounding: one more operation per product.
          worst = std::max(worst, std::fabs(y[i] - reference[i]) / (Bound(a) * 2 * eps * size[i] + 1e-30));
        }
        EXPECT_LE(worst, 1.0) << "worst error, as a fraction of the bound";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, ConvolutionTest, ::testing::Values(8, 16));

TEST(ConvolutionChoice, FollowsTheShapeAlone) {
  if (!HasAvx2Fma()) GTEST_SKIP() << "Winograd needs AVX2 and FMA";
  struct Shape {
    const char* name;
    int64_t n, c, m, h, w;
    std::array<int, 4> pads;
    int stride;
    Algorithm expected;
  };
  // The reference network's layers, and the shapes that the operator tests
  // (tests/operators/test_conv_op.py) count on for Winograd.
  const Shape shapes[] = {
      {"64@112", 1, 64, 64, 112, 112, {1, 1, 1, 1}, 1, Algorithm::kWinograd4},
      {"64@56", 1, 64, 64, 56, 56, {1, 1, 1, 1}, 1, Algorithm::kWinograd4},
      {"128@28", 1, 128, 128, 28, 28, {1, 1, 1, 1}, 1, Algorithm::kDirect},
      {"128->256@28", 1, 128, 256, 28, 28, {1, 1, 1, 1}, 1, Algorithm::kWinograd4},
      {"256@14", 1, 256, 256, 14, 14, {1, 1, 1, 1}, 1, Algorithm::kWinograd2},
      {"512@7", 1, 512, 512, 7, 7, {1, 1, 1, 1}, 1, Algorithm::kDirect},
      {"64@56 stride 2", 1, 64, 64, 56, 56, {1, 1, 1, 1}, 2, Algorithm::kDirect},
      {"13 to 21, 57x58", 1, 13, 21, 57, 58, {1, 1, 1, 1}, 1, Algorithm::kWinograd4},
      {"two images, no pads", 2, 16, 24, 60, 59, {0, 0, 0, 0}, 1, Algorithm::kWinograd4},
      {"widening 20 to 40", 1, 20, 40, 31, 30, {0, 0, 0, 0}, 1, Algorithm::kWinograd4},
      {"24 to 260, 14x15", 1, 24, 260, 14, 15, {1, 1, 1, 1}, 1, Algorithm::kWinograd2},
      {"uneven pads", 1, 9, 264, 16, 15, {1, 0, 0, 1}, 1, Algorithm::kWinograd2},
  };
  for (const Shape& s : shapes) {
    const Case c{s.name, s.n, s.c, s.m, s.h, s.w, s.pads, 3, s.stride};
    ConvProblem p = Make(c, 8, 0).p;
    EXPECT_EQ(Name(Convolution::Choose(p)), std::string(Name(s.expected))) << s.name;
    // Not on blocks of 16 (AVX-512's direct kernels), nor on NCHW input.
    p.block = 16;
    EXPECT_EQ(Convolution::Choose(p), Algorithm::kDirect) << s.name;
    p.block = 8;
    p.plain_src = true;
    EXPECT_EQ(Convolution::Choose(p), Algorithm::kDirect) << s.name;
  }
}

}  // namespace
}  // namespace kernels
}  // namespace caffe2
