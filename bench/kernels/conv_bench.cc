// The reference network's convolution shapes (batch 1) run as the fused
// chains run them: tiles on the runtime's pool, blocked layout. For each
// shape: the time of the tiling that the runtime chooses and, with --search,
// the best of a grid of tilings, so that the choice can be checked.
//
//   kernels_conv_bench [--search] [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "caffe2/core/thread_pool.h"
#include "kernels/direct_conv.h"
#include "operators/dnnl_utils.h"

namespace {

using caffe2::kernels::ConvProblem;
using caffe2::kernels::ConvTiling;
using caffe2::kernels::DirectConv;
using Clock = std::chrono::steady_clock;

struct Shape {
  const char* name;
  int64_t c, m, h;
  int k, s;
  int count;  // in the network
};

const Shape kShapes[] = {
    {"stem 3->64 @112", 3, 64, 112, 3, 1, 1},       {"64 @112", 64, 64, 112, 3, 1, 1},
    {"64 @112 s2", 64, 64, 112, 3, 2, 1},           {"64 1x1 s2 @112", 64, 64, 112, 1, 2, 1},
    {"64 @56", 64, 64, 56, 3, 1, 4},                {"64->128 @56", 64, 128, 56, 3, 1, 1},
    {"128 @56 s2", 128, 128, 56, 3, 2, 1},          {"64->128 1x1 s2 @56", 64, 128, 56, 1, 2, 1},
    {"128 @28", 128, 128, 28, 3, 1, 6},             {"128->256 @28", 128, 256, 28, 3, 1, 1},
    {"256 @28 s2", 256, 256, 28, 3, 2, 1},          {"128->256 1x1 s2 @28", 128, 256, 28, 1, 2, 1},
    {"256 @14", 256, 256, 14, 3, 1, 10},            {"256->512 @14", 256, 512, 14, 3, 1, 1},
    {"512 @14 s2", 512, 512, 14, 3, 2, 1},          {"256->512 1x1 s2 @14", 256, 512, 14, 1, 2, 1},
    {"512 @7", 512, 512, 7, 3, 1, 4},
};

ConvProblem Problem(const Shape& s, int block) {
  ConvProblem p;
  p.n = 1;
  p.c = s.c;
  p.h = p.w = s.h;
  p.m = s.m;
  p.window.has_kernel = true;
  p.window.kernel = {s.k, s.k};
  p.window.stride = {s.s, s.s};
  const int pad = s.k / 2;
  p.window.pads = {pad, pad, pad, pad};
  p.oh = p.ow = (s.h + 2 * pad - s.k) / s.s + 1;
  p.plain_src = s.c < 8;
  p.block = block;
  return p;
}

// Best time in ms of `runs` runs after two warm-ups.
double Time(DirectConv& conv, caffe2::ThreadPool* pool, const float* src, float* dst, int runs) {
  const caffe2::kernels::Epilogue none;
  for (int i = 0; i < 2; ++i) conv.Run(pool, src, dst, none);
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t = Clock::now();
    conv.Run(pool, src, dst, none);
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  bool search = false;
  int runs = 20;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--search") == 0) search = true;
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
  }
  caffe2::ThreadPool* pool = caffe2::ThreadPool::Shared();
  const int block = caffe2::kernels::ActivationBlock();
  std::printf("%d threads, channel block %d, best of %d runs\n\n", pool->getNumThreads(), block, runs);
  std::printf("%-22s %9s %8s  %s\n", "shape", "ms", "GFLOP/s", "tiling");
  double total = 0, total_best = 0;
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  for (const Shape& s : kShapes) {
    const ConvProblem p = Problem(s, block);
    const int64_t padded_c = (p.c + block - 1) / block * block;
    const int64_t padded_m = (p.m + block - 1) / block * block;
    std::vector<float> src(static_cast<size_t>((p.plain_src ? p.c : padded_c) * p.h * p.w));
    std::vector<float> weights(static_cast<size_t>(p.m * p.c * s.k * s.k));
    for (float& v : src) v = dist(rng);
    for (float& v : weights) v = dist(rng) * 0.05f;
    std::vector<float> dst(static_cast<size_t>(padded_m * p.oh * p.ow));
    const double flops = 2.0 * p.m * p.oh * p.ow * p.c * s.k * s.k;

    DirectConv conv;
    conv.Plan(p, pool->getNumThreads());
    conv.SetWeights(pool, weights.data(), nullptr);
    const double ms = Time(conv, pool, src.data(), dst.data(), runs);
    std::printf("%-22s %9.3f %8.0f  %s\n", s.name, ms, flops / ms / 1e6, conv.Describe().c_str());
    total += ms * s.count;
    if (!search) continue;
    double best = ms;
    ConvTiling best_tiling{};
    for (int64_t oc = block; oc <= std::min<int64_t>(padded_m, 128); oc *= 2) {
      for (int64_t rows : {1, 2, 3, 4, 7, 8, 14, 16, 28, 56, 112}) {
        if (rows > p.oh) continue;
        DirectConv candidate;
        candidate.Plan(p, ConvTiling{oc, rows});
        candidate.SetWeights(pool, weights.data(), nullptr);
        const double t = Time(candidate, pool, src.data(), dst.data(), runs);
        if (t < best) {
          best = t;
          best_tiling = {oc, rows};
        }
      }
    }
    if (best_tiling.oc_chunk > 0) {
      std::printf("%-22s %9.3f %8.0f  best: %lld channels x %lld rows\n", "", best, flops / best / 1e6,
                  static_cast<long long>(best_tiling.oc_chunk), static_cast<long long>(best_tiling.rows));
    }
    total_best += best * s.count;
  }
  std::printf("\nthe network's convolutions: %.2f ms", total);
  if (search) std::printf(" (best tilings: %.2f ms)", total_best);
  std::printf("\n");
  return 0;
}
