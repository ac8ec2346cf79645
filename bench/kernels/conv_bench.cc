// The reference network's 37 convolutions (batch 1) run as its fused chain
// runs them: in the network's order, each with its own weights (so that
// they stream from memory as they do in a request), tiles on the runtime's
// pool, blocked layout, with the PRelu and residual epilogues. Prints each
// shape's time within the sequence and the sequence's total, the median of
// many runs.
//
//   kernels_conv_bench [--runs N] [--search SHAPE] [--algorithms]
//
// --search SHAPE tries a grid of direct-convolution tilings for every
// convolution of that shape (a name as printed, e.g. "512@7") and prints
// the sequence's total for each, against the runtime's own choice.
// --algorithms runs every 3x3 stride-1 shape by each algorithm in turn
// (direct, Winograd F(2x2), F(4x4)) within the sequence.
// --accuracy prints, for every 3x3 stride-1 shape and algorithm, the largest
// error against a float64 convolution relative to the largest output, on
// inputs of unit variance and weights that keep the output so.
#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "caffe2/core/thread_pool.h"
#include "kernels/blocked_kernels.h"
#include "kernels/convolution.h"

namespace {

using caffe2::kernels::Convolution;
using caffe2::kernels::ConvProblem;
using caffe2::kernels::ConvTiling;
using caffe2::kernels::DirectConv;
using caffe2::kernels::Epilogue;
using Clock = std::chrono::steady_clock;

// One convolution of the sequence, with its plan, its buffers and the choice of how it runs.
// Network creates these without buffers, Prepare plans one and fills its data, and RunOne picks
// the implementation on each run. Prepare must come before RunOne, which passes the buffers on as
// they are. The list keeps network order throughout, since Measure runs it front to back and
// returns its times by index, so that main can group them by name.
struct Conv {
  std::string name;
  ConvProblem problem;
  Epilogue::Op epilogue;  // kRelu stands for none
  DirectConv direct;      // with a tiling under search
  Convolution conv;
  bool searching = false;
  Convolution alternatives[3];  // --algorithms: direct, F(2x2), F(4x4)
  int use = -1;                 // which alternative runs, -1 for conv
  std::vector<float> weights, src, dst, residual, slope;
};

// Builds a square problem whose padding keeps the size at stride 1 and halves an even size at
// stride 2. With h = 112, k = 3, s = 2 the pad is 1 and the output (112 + 2 - 3) / 2 + 1 = 56.
// With k = 1 the pad is 0 and the output (112 - 1) / 2 + 1 = 56 too, so a 1x1 shortcut matches the
// 3x3 path beside it.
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
  // In this network only the 3-channel input convolution falls below 8, so it alone reads an
  // unblocked source.
  p.plain_src = c < 8;
  p.block = block;
  return p;
}

// The name serves as the grouping key as well as the label. It holds channels, kernel, input size
// and stride, the values in which the network's problems differ, so convolutions of equal name
// have equal problems. Kernel 3 and stride 1 are left out: 64 to 128 channels, 1x1, stride 2 on 56
// gives "64->128 1x1@56 s2".
std::string Name(const ConvProblem& p) {
  std::string name = std::to_string(p.c) + (p.c == p.m ? "" : "->" + std::to_string(p.m));
  if (p.window.kernel[0] == 1) name += " 1x1";
  name += "@" + std::to_string(p.h);
  if (p.window.stride[0] > 1) name += " s" + std::to_string(p.window.stride[0]);
  return name;
}

// Adds one input convolution, two 3x3 convolutions for each of the 16 units and four 1x1
// shortcuts: 1 + 32 + 4 = 37.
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
      // The first unit of each stage halves the image, and its second 3x3 carries the stride, so
      // the first one still works at the full size.
      const int s = u == 0 ? 2 : 1;
      add(c_in, c, h, 3, 1, Epilogue::Op::kPRelu);
      // Only the first unit of a stage gets a shortcut convolution. Stage 0 needs the stride test,
      // because its channel count stays at 64 while the size drops.
      if (c_in != c || s != 1) add(c_in, c, h, 1, s, Epilogue::Op::kRelu);
      add(c, c, h, 3, s, Epilogue::Op::kAddResidual);
      c_in = c;
      // The output size of a 3x3 with pad 1, which takes h through 112, 56, 28, 14 and 7 over the
      // stages and leaves it alone at stride 1: (56 - 1) / 1 + 1 = 56.
      h = (h + 2 - 3) / s + 1;
    }
  }
  return convs;
}

// Plans the convolution from the most specific argument given: a direct tiling, then a Winograd
// tiling, then an algorithm, and otherwise the runtime's own choice. A Winograd tiling needs a
// non-null algorithm as well, since that branch dereferences both. It can be called again on the
// same convolution to change its plan.
void Prepare(Conv& conv, caffe2::ThreadPool* pool, const ConvTiling* tiling, const Convolution::Algorithm* algorithm,
             std::mt19937& rng, const caffe2::kernels::WinogradTiling* winograd = nullptr) {
  const ConvProblem& p = conv.problem;
  // Set on every call, so that preparing without a direct tiling sends RunOne back to conv after a
  // search.
  conv.searching = tiling != nullptr;
  if (tiling != nullptr) {
    conv.direct.Plan(p, *tiling);
  } else if (winograd != nullptr) {
    conv.conv.Plan(p, *algorithm, *winograd);
  } else if (algorithm != nullptr) {
    conv.conv.Plan(p, *algorithm, pool->getNumThreads());
  } else {
    conv.conv.Plan(p, pool->getNumThreads());
  }
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  // Rounds the channels up to whole blocks, because blocked buffers hold full blocks: with a block
  // of 16, 3 channels take (3 + 15) / 16 * 16 = 16.
  const int64_t padded_c = (p.c + p.block - 1) / p.block * p.block;
  const int64_t padded_m = (p.m + p.block - 1) / p.block * p.block;
  // Data is made on the first call only. Later calls keep the same values and draw nothing from
  // rng, so different plans are timed on identical input.
  if (conv.weights.empty()) {
    conv.weights.resize(static_cast<size_t>(p.m * p.c * p.window.kernel[0] * p.window.kernel[1]));
    for (float& v : conv.weights) v = dist(rng) * 0.05f;
    conv.src.resize(static_cast<size_t>((p.plain_src ? p.c : padded_c) * p.h * p.w));
    for (float& v : conv.src) v = dist(rng);
    conv.dst.resize(static_cast<size_t>(padded_m * p.oh * p.ow));
    conv.residual.assign(conv.dst.size(), 0.5f);
    conv.slope.assign(static_cast<size_t>(padded_m), 0.25f);
  }
  // The weights are handed over again after every Plan, to whichever object was just planned.
  if (conv.searching) {
    conv.direct.SetWeights(pool, conv.weights.data(), nullptr);
  } else {
    conv.conv.SetWeights(pool, conv.weights.data(), nullptr);
  }
}

// An alternative chosen through use takes precedence over a tiling under search, which takes
// precedence over conv. The residual and slope pointers are set whatever the epilogue is; kRelu
// adds no operation.
void RunOne(Conv& conv, caffe2::ThreadPool* pool) {
  Epilogue e;
  if (conv.epilogue != Epilogue::Op::kRelu) e.Add(conv.epilogue);
  e.residual = conv.residual.data();
  e.slope = conv.slope.data();
  if (conv.use >= 0) {
    conv.alternatives[conv.use].Run(pool, conv.src.data(), conv.dst.data(), e);
  } else if (conv.searching) {
    conv.direct.Run(pool, conv.src.data(), conv.dst.data(), e);
  } else {
    conv.conv.Run(pool, conv.src.data(), conv.dst.data(), e);
  }
}

// Median over runs of each convolution's time and of the sequence's.
std::vector<double> Measure(std::vector<std::unique_ptr<Conv>>& convs, caffe2::ThreadPool* pool, int runs,
                            double* total, int warmup = 3) {
  std::vector<std::vector<double>> times(convs.size());
  std::vector<double> totals;
  // The first warmup passes run everything but record nothing. At least one run must be recorded,
  // as the median indexes into its list.
  for (int r = 0; r < runs + warmup; ++r) {
    const auto start = Clock::now();
    for (size_t i = 0; i < convs.size(); ++i) {
      const auto t = Clock::now();
      RunOne(*convs[i], pool);
      if (r >= warmup) times[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
    }
    if (r >= warmup) totals.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // Takes its argument by value, so sorting leaves the recorded order alone. For an even count it
  // picks the upper middle value: of 30 runs, index 15, the 16th smallest.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> result;
  // Each convolution gets its own median, so these need not add up to the sequence's median, which
  // may come from another run.
  for (auto& t : times) result.push_back(median(t));
  *total = median(totals);
  return result;
}

// Largest error of each algorithm against float64, relative to the
// largest output, per 3x3 stride-1 shape.
int Accuracy(std::vector<std::unique_ptr<Conv>>& convs, caffe2::ThreadPool* pool) {
  std::printf("%-18s %10s %10s %10s   (max |y - y64| / max |y64|)\n", "shape", "direct", "F(2x2)", "F(4x4)");
  std::vector<std::string> seen;
  std::mt19937 rng(7);
  std::normal_distribution<float> normal;
  for (auto& conv : convs) {
    const ConvProblem& p = conv->problem;
    // Skips shapes Winograd can't run and repeats of a shape already measured, as all convolutions
    // of one name would give the same kind of row.
    if (!caffe2::kernels::WinogradConv::Supports(p) ||
        std::find(seen.begin(), seen.end(), conv->name) != seen.end()) {
      continue;
    }
    seen.push_back(conv->name);
    const caffe2::kernels::BlockedShape in{p.n, p.c, p.h, p.w, p.block}, out{p.n, p.m, p.oh, p.ow, p.block};
    std::vector<float> x(static_cast<size_t>(p.c * p.h * p.w)), w(static_cast<size_t>(p.m * p.c * 9));
    for (float& v : x) v = normal(rng);
    // An output away from the border sums 9 * c products, each of variance 1 / (9 * c), which
    // gives it a variance of about 1 whatever the channel count.
    for (float& v : w) v = normal(rng) / std::sqrt(9.f * static_cast<float>(p.c));
    std::vector<float> xb(static_cast<size_t>(in.size()));
    caffe2::kernels::PlainToBlocked(pool, x.data(), xb.data(), in);
    // float64, one output channel a task.
    std::vector<double> ref(static_cast<size_t>(p.m * p.oh * p.ow));
    // Each task writes only its own channel's p.oh * p.ow stretch of ref, so the tasks need no
    // locking.
    pool->run(
        [&](size_t o) {
          for (int64_t oy = 0; oy < p.oh; ++oy) {
            for (int64_t ox = 0; ox < p.ow; ++ox) {
              double acc = 0;
              for (int64_t c = 0; c < p.c; ++c) {
                for (int i = 0; i < 3; ++i) {
                  for (int j = 0; j < 3; ++j) {
                    const int64_t iy = oy - 1 + i, ix = ox - 1 + j;
                    // Positions in the one-pixel padding count as zero: at oy = 0, i = 0 gives iy
                    // = -1, which adds nothing.
                    if (iy < 0 || iy >= p.h || ix < 0 || ix >= p.w) continue;
                    // The cast comes before the multiplication, so that the product as well as the
                    // sum is in float64.
                    acc += static_cast<double>(w[((o * p.c + c) * 3 + i) * 3 + j]) * x[(c * p.h + iy) * p.w + ix];
                  }
                }
              }
              ref[(o * p.oh + oy) * p.ow + ox] = acc;
            }
          }
        },
        static_cast<size_t>(p.m));
    double scale = 0;
    for (double v : ref) scale = std::max(scale, std::fabs(v));
    std::printf("%-18s", conv->name.c_str());
    for (Convolution::Algorithm a : {Convolution::Algorithm::kDirect, Convolution::Algorithm::kWinograd2,
                                     Convolution::Algorithm::kWinograd4}) {
      Convolution c;
      c.Plan(p, a, pool->getNumThreads());
      c.SetWeights(pool, w.data(), nullptr);
      std::vector<float> yb(static_cast<size_t>(out.size())), y(ref.size());
      c.Run(pool, xb.data(), yb.data(), Epilogue());
      // Back to plain order, so that index i means the same output in y and in ref.
      caffe2::kernels::BlockedToPlain(pool, yb.data(), y.data(), out);
      double worst = 0;
      for (size_t i = 0; i < y.size(); ++i) worst = std::max(worst, std::fabs(y[i] - ref[i]));
      std::printf(" %10.2e", worst / scale);
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  std::string search;
  bool algorithms = false, accuracy = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--accuracy") == 0) accuracy = true;
    if (std::strcmp(argv[i], "--algorithms") == 0) algorithms = true;
    // Text that isn't a number reads as 0 and becomes 1, which keeps the medians from an empty
    // list. As the last argument, without a value, the option is ignored.
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--search") == 0 && i + 1 < argc) search = argv[++i];
  }
  caffe2::ThreadPool* pool = caffe2::ThreadPool::Shared();
  const int block = caffe2::kernels::ActivationBlock();
  std::mt19937 rng(1);
  auto convs = Network(block);
  // Comes before Prepare because Accuracy makes its own inputs, weights and plans from the
  // problems alone. The other modes are then not run.
  if (accuracy) return Accuracy(convs, pool);
  for (auto& c : convs) Prepare(*c, pool, nullptr, nullptr, rng);
  double total = 0;
  const std::vector<double> times = Measure(convs, pool, runs, &total);
  std::printf("%d threads, channel block %d, median of %d runs of the network's %zu convolutions in order\n\n",
              pool->getNumThreads(), block, runs, convs.size());
  std::printf("%-18s %5s %10s %9s  %s\n", "shape", "count", "ms each", "GFLOP/s", "tiling");
  // The map sorts by name, so order records the names as they first appear and the table follows
  // the network.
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
    // Counts a multiplication and an addition per weight use. For 512@7 that is 2 * 512 * 49 * 512
    // * 9, about 231 million; at 1 ms each, dividing by the milliseconds and by 1e6 gives 231
    // GFLOP/s.
    const double flops = 2.0 * p.m * p.oh * p.ow * p.c * p.window.kernel[0] * p.window.kernel[1];
    const double each = by_shape[name].second / by_shape[name].first;
    std::printf("%-18s %5d %10.3f %9.0f  %s\n", name.c_str(), by_shape[name].first, each, flops / each / 1e6,
                conv->conv.Describe().c_str());
  }
  std::printf("\nsequence: %.2f ms\n", total);
  if (algorithms) {
    // The three algorithms take turns run by run, so that load from
    // elsewhere falls on all of them alike.
    std::printf("\n3x3 stride-1 shapes by algorithm (ms each within the sequence, median of %d runs each):\n", runs);
    std::printf("%-18s %9s %9s %9s\n", "shape", "direct", "F(2x2)", "F(4x4)");
    const Convolution::Algorithm kinds[] = {Convolution::Algorithm::kDirect, Convolution::Algorithm::kWinograd2,
                                            Convolution::Algorithm::kWinograd4};
    for (const std::string& name : order) {
      std::vector<Conv*> members;
      for (auto& c : convs) {
        if (c->name == name) members.push_back(c.get());
      }
      if (!caffe2::kernels::WinogradConv::Supports(members[0]->problem)) continue;
      // All three plans are built and given their weights before timing starts, so switching
      // between them later only changes an index.
      for (Conv* c : members) {
        for (int k = 0; k < 3; ++k) {
          c->alternatives[k].Plan(c->problem, kinds[k], pool->getNumThreads());
          c->alternatives[k].SetWeights(pool, c->weights.data(), nullptr);
        }
      }
      std::vector<double> times[3];
      // Every round runs the whole network once, with this shape on algorithm r % 3. The first
      // three rounds warm up each algorithm once; with 30 runs, 93 rounds leave 30 times for each.
      for (int r = 0; r < 3 * (runs + 1); ++r) {
        const int k = r % 3;
        for (Conv* c : members) c->use = k;
        double total = 0;
        const std::vector<double> each = Measure(convs, pool, 1, &total, 0);
        if (r < 3) continue;  // warm-up
        double sum = 0;
        for (size_t i = 0; i < convs.size(); ++i) {
          if (convs[i]->name == name) sum += each[i];
        }
        times[k].push_back(sum / static_cast<double>(members.size()));
      }
      // Returns these convolutions to their own plan. Otherwise the next shape would be timed
      // among changed neighbours, and a later search would have no effect, since use comes first
      // in RunOne.
      for (Conv* c : members) c->use = -1;
      std::printf("%-18s", name.c_str());
      for (auto& t : times) {
        std::sort(t.begin(), t.end());
        std::printf(" %9.3f", t[t.size() / 2]);
      }
      std::printf("\n");
    }
  }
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
  // The time of that shape within the sequence, for the tilings that
  // prepare() sets up.
  auto shape_time = [&](const std::function<void(Conv&)>& prepare, double* total) {
    for (auto& c : convs) {
      if (c->name == search) prepare(*c);
    }
    // A search tries many tilings, so each gets a third of the runs but no fewer than 5: 30 runs
    // become 10, after the 3 warm-up passes.
    const std::vector<double> each = Measure(convs, pool, std::max(5, runs / 3), total);
    double sum = 0;
    int count = 0;
    for (size_t i = 0; i < convs.size(); ++i) {
      if (convs[i]->name == search) {
        sum += each[i];
        ++count;
      }
    }
    return sum / count;
  };
  if (caffe2::kernels::WinogradConv::Supports(p)) {
    for (Convolution::Algorithm a : {Convolution::Algorithm::kWinograd2, Convolution::Algorithm::kWinograd4}) {
      const int m = a == Convolution::Algorithm::kWinograd2 ? 2 : 4;
      const auto chosen = caffe2::kernels::WinogradConv::ChooseTiling(p, m, pool->getNumThreads());
      std::printf("  F(%dx%d), chosen: %s, %lld tiles x %lld panels\n", m, m, chosen.one_pass ? "one pass" : "input first",
                  static_cast<long long>(chosen.tile_block), static_cast<long long>(chosen.panel_chunk));
      for (bool one_pass : {true, false}) {
        for (int64_t tile_block : {6, 12, 18, 24, 36}) {
          for (int64_t panels : {1, 2, 4, 8, 32}) {
            // One-pass tilings are tried at a single panel count, and the table prints 0 for it.
            // Each F(m x m) therefore tries 5 one-pass and 25 input-first tilings.
            if (one_pass && panels != 32) continue;
            const caffe2::kernels::WinogradTiling t{one_pass, tile_block, panels};
            double total = 0;
            // Passing no direct tiling makes Prepare clear searching, so that the Winograd plan in
            // conv is the one that runs.
            const double each = shape_time([&](Conv& c) { Prepare(c, pool, nullptr, &a, rng, &t); }, &total);
            std::printf("  F(%dx%d) %-11s %3lld tiles x %2lld panels: %7.2f ms, %.3f ms each\n", m, m,
                        one_pass ? "one pass" : "input first", static_cast<long long>(tile_block),
                        static_cast<long long>(one_pass ? 0 : panels), total, each);
          }
        }
      }
    }
  }
  const int64_t blocks = (p.m + block - 1) / block;
  // Goes up by one as far as 4 and then doubles, never past the number of output channel blocks:
  // 32 blocks give 1, 2, 3, 4, 8, 16, 32.
  for (int64_t chunks = 1; chunks <= blocks; chunks = chunks < 4 ? chunks + 1 : chunks * 2) {
    // Beside each count, 15/16 of it rounded down is tried: 16 also gives 15, and 32 gives 30. For
    // 1 this comes to 0, which the next test drops.
    for (int64_t chunks_try : {chunks, chunks * 15 / 16}) {
      if (chunks_try < 1 || (chunks_try != chunks && chunks_try == chunks - 0)) continue;
      for (int64_t rows : {1, 2, 3, 4, 7, 14, 28, 56, 112}) {
        // A tile can't usefully span more rows than the output has, so 512@7 tries only 1, 2, 3, 4
        // and 7.
        if (rows > p.oh) continue;
        const ConvTiling tiling{chunks_try, rows};
        for (auto& c : convs) {
          // The direct tiling sets searching, so these convolutions now run through direct while
          // the others keep the runtime's choice.
          if (c->name == search) Prepare(*c, pool, &tiling, nullptr, rng);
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
