// The reference network's 37 convolutions (batch 1) run as its fused chain
// runs them: in the network's order, each with its own weights (so that
// they stream from memory as they do in a request), tiles on the runtime's
// pool, blocked layout, with the PRelu and residual epilogues. Prints each
// shape's time within the sequence and the sequence's total, the median of
// many runs.
//
//   kernels_conv_bench [--runs N] [--search SHAPE]
//
// --search SHAPE tries a grid of tilings for every convolution of that
// shape (a name as printed, e.g. "512@7") and prints the sequence's total
// for each, against the runtime's own choice.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "caffe2/core/thread_pool.h"
#include "kernels/direct_conv.h"

namespace {

using caffe2::kernels::ConvProblem;
using caffe2::kernels::ConvTiling;
using caffe2::kernels::DirectConv;
using caffe2::kernels::Epilogue;
using Clock = std::chrono::steady_clock;

struct Conv {
  std::string name;
  ConvProblem problem;
  Epilogue::Op epilogue;  // kRelu stands for none
  DirectConv conv;
  std::vector<float> weights, src, dst, residual, slope;
};

ConvProblem Problem(int64_t c, int64_t m, int64_t h, int k, int s, int block) {
  ConvProblem p;
  p.n = 1;
  p.c = c;
  p.h = p.w = h;
  p.m = m;
  p.window.has_kernel = true;
  p.window.kernel = {k, k};
  p.window.stride = {s, s};
  const int pad = k / 2;
  p.window.pads = {pad, pad, pad, pad};
  p.oh = p.ow = (h + 2 * pad - k) / s + 1;
  p.plain_src = c < 8;
  p.block = block;
  return p;
}

std::string Name(const ConvProblem& p) {
  std::string name = std::to_string(p.c) + (p.c == p.m ? "" : "->" + std::to_string(p.m));
  if (p.window.kernel[0] == 1) name += " 1x1";
  name += "@" + std::to_string(p.h);
  if (p.window.stride[0] > 1) name += " s" + std::to_string(p.window.stride[0]);
  return name;
}

std::vector<std::unique_ptr<Conv>> Network(int block) {
  std::vector<std::unique_ptr<Conv>> convs;
  auto add = [&](int64_t c, int64_t m, int64_t h, int k, int s, Epilogue::Op e) {
    auto conv = std::make_unique<Conv>();
    conv->problem = Problem(c, m, h, k, s, block);
    conv->name = Name(conv->problem);
    conv->epilogue = e;
    convs.push_back(std::move(conv));
  };
  add(3, 64, 112, 3, 1, Epilogue::Op::kPRelu);
  int64_t c_in = 64, h = 112;
  const int64_t widths[] = {64, 128, 256, 512};
  const int units[] = {3, 4, 6, 3};
  for (int stage = 0; stage < 4; ++stage) {
    for (int u = 0; u < units[stage]; ++u) {
      const int64_t c = widths[stage];
      const int s = u == 0 ? 2 : 1;
      add(c_in, c, h, 3, 1, Epilogue::Op::kPRelu);
      if (c_in != c || s != 1) add(c_in, c, h, 1, s, Epilogue::Op::kRelu);
      add(c, c, h, 3, s, Epilogue::Op::kAddResidual);
      c_in = c;
      h = (h + 2 - 3) / s + 1;
    }
  }
  return convs;
}

void Prepare(Conv& conv, caffe2::ThreadPool* pool, const ConvTiling* tiling, std::mt19937& rng) {
  const ConvProblem& p = conv.problem;
  if (tiling != nullptr) {
    conv.conv.Plan(p, *tiling);
  } else {
    conv.conv.Plan(p, pool->getNumThreads());
  }
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  const int64_t padded_c = (p.c + p.block - 1) / p.block * p.block;
  const int64_t padded_m = (p.m + p.block - 1) / p.block * p.block;
  if (conv.weights.empty()) {
    conv.weights.resize(static_cast<size_t>(p.m * p.c * p.window.kernel[0] * p.window.kernel[1]));
    for (float& v : conv.weights) v = dist(rng) * 0.05f;
    conv.src.resize(static_cast<size_t>((p.plain_src ? p.c : padded_c) * p.h * p.w));
    for (float& v : conv.src) v = dist(rng);
    conv.dst.resize(static_cast<size_t>(padded_m * p.oh * p.ow));
    conv.residual.assign(conv.dst.size(), 0.5f);
    conv.slope.assign(static_cast<size_t>(padded_m), 0.25f);
  }
  conv.conv.SetWeights(pool, conv.weights.data(), nullptr);
}

void RunOne(Conv& conv, caffe2::ThreadPool* pool) {
  Epilogue e;
  if (conv.epilogue != Epilogue::Op::kRelu) e.Add(conv.epilogue);
  e.residual = conv.residual.data();
  e.slope = conv.slope.data();
  conv.conv.Run(pool, conv.src.data(), conv.dst.data(), e);
}

// Median over runs of each convolution's time and of the sequence's.
std::vector<double> Measure(std::vector<std::unique_ptr<Conv>>& convs, caffe2::ThreadPool* pool, int runs,
                            double* total) {
  std::vector<std::vector<double>> times(convs.size());
  std::vector<double> totals;
  for (int r = 0; r < runs + 3; ++r) {
    const auto start = Clock::now();
    for (size_t i = 0; i < convs.size(); ++i) {
      const auto t = Clock::now();
      RunOne(*convs[i], pool);
      if (r >= 3) times[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    if (r >= 3) totals.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> result;
  for (auto& t : times) result.push_back(median(t));
  *total = median(totals);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  std::string search;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--search") == 0 && i + 1 < argc) search = argv[++i];
  }
  caffe2::ThreadPool* pool = caffe2::ThreadPool::Shared();
  const int block = caffe2::kernels::ActivationBlock();
  std::mt19937 rng(1);
  auto convs = Network(block);
  for (auto& c : convs) Prepare(*c, pool, nullptr, rng);
  double total = 0;
  const std::vector<double> times = Measure(convs, pool, runs, &total);
  std::printf("%d threads, channel block %d, median of %d runs of the network's %zu convolutions in order\n\n",
              pool->getNumThreads(), block, runs, convs.size());
  std::printf("%-18s %5s %10s %9s  %s\n", "shape", "count", "ms each", "GFLOP/s", "tiling");
  std::map<std::string, std::pair<int, double>> by_shape;
  std::vector<std::string> order;
  for (size_t i = 0; i < convs.size(); ++i) {
    auto& entry = by_shape[convs[i]->name];
    if (entry.first == 0) order.push_back(convs[i]->name);
    ++entry.first;
    entry.second += times[i];
  }
  for (const std::string& name : order) {
    const Conv* conv = nullptr;
    for (auto& c : convs) {
      if (c->name == name) conv = c.get();
    }
    const ConvProblem& p = conv->problem;
    const double flops = 2.0 * p.m * p.oh * p.ow * p.c * p.window.kernel[0] * p.window.kernel[1];
    const double each = by_shape[name].second / by_shape[name].first;
    std::printf("%-18s %5d %10.3f %9.0f  %s\n", name.c_str(), by_shape[name].first, each, flops / each / 1e6,
                conv->conv.Describe().c_str());
  }
  std::printf("\nsequence: %.2f ms\n", total);
  if (search.empty()) return 0;

  std::printf("\ntilings of %s (sequence total, that shape's time each):\n", search.c_str());
  const Conv* sample = nullptr;
  for (auto& c : convs) {
    if (c->name == search) sample = c.get();
  }
  if (sample == nullptr) {
    std::fprintf(stderr, "no convolution named %s\n", search.c_str());
    return 1;
  }
  const ConvProblem& p = sample->problem;
  const int64_t blocks = (p.m + block - 1) / block;
  for (int64_t chunks = 1; chunks <= blocks; chunks = chunks < 4 ? chunks + 1 : chunks * 2) {
    for (int64_t chunks_try : {chunks, chunks * 15 / 16}) {
      if (chunks_try < 1 || (chunks_try != chunks && chunks_try == chunks - 0)) continue;
      for (int64_t rows : {1, 2, 3, 4, 7, 14, 28, 56, 112}) {
        if (rows > p.oh) continue;
        const ConvTiling tiling{chunks_try, rows};
        for (auto& c : convs) {
          if (c->name == search) Prepare(*c, pool, &tiling, rng);
        }
        double t = 0;
        const std::vector<double> each = Measure(convs, pool, std::max(5, runs / 3), &t);
        double shape_time = 0;
        int count = 0;
        for (size_t i = 0; i < convs.size(); ++i) {
          if (convs[i]->name == search) {
            shape_time += each[i];
            ++count;
          }
        }
        std::printf("  %3lld chunks x %3lld rows: %7.2f ms, %.3f ms each\n", static_cast<long long>(chunks_try),
                    static_cast<long long>(rows), t, shape_time / count);
      }
    }
  }
  return 0;
}
