// Cost of loading an initialisation net of the reference network's size:
// ParseProtoFromLargeString + Workspace::RunNetOnce, against memcpy of the
// same serialized bytes, measured in one run. Also the peak memory that
// loading adds, in copies of the parameter data.
//
// usage: runtime_init_net_bench [repetitions]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "caffe2/core/workspace.h"
#include "caffe2/utils/proto_utils.h"

namespace {

using caffe2::NetDef;
using Clock = std::chrono::steady_clock;

// Parameter shapes of a residual network like the reference one: a 3x3 stem,
// four stages of (64, 128, 256, 512) channels with (3, 4, 6, 3) units, batch
// norm and PRelu parameters, and a 25088 x 512 fully connected head.
std::vector<std::vector<int64_t>> ParameterShapes() {
  std::vector<std::vector<int64_t>> shapes;
  auto bn = [&](int64_t c) {
    for (int i = 0; i < 4; ++i) shapes.push_back({c});
  };
  shapes.push_back({64, 3, 3, 3});
  bn(64);
  shapes.push_back({64});
  int64_t c_in = 64;
  const int64_t widths[] = {64, 128, 256, 512};
  const int units[] = {3, 4, 6, 3};
  for (int stage = 0; stage < 4; ++stage) {
    const int64_t c = widths[stage];
    for (int u = 0; u < units[stage]; ++u) {
      bn(c_in);
      shapes.push_back({c, c_in, 3, 3});
      bn(c);
      shapes.push_back({c});
      shapes.push_back({c, c, 3, 3});
      bn(c);
      if (u == 0) {  // stride 2: a projected shortcut
        shapes.push_back({c, c_in, 1, 1});
        bn(c);
      }
      c_in = c;
    }
  }
  bn(512);
  shapes.push_back({512, 25088});
  shapes.push_back({512});
  bn(512);
  return shapes;
}

// The serialized net, built one operator at a time so that the builder never
// holds more than one parameter's values beside the output.
std::string SerializedInitNet(int64_t* total_values) {
  NetDef net;
  net.set_name("init");
  *total_values = 0;
  uint32_t state = 12345;
  int index = 0;
  for (const auto& shape : ParameterShapes()) {
    caffe2::OperatorDef* op = net.add_op();
    op->set_type("GivenTensorFill");
    op->add_output("param_" + std::to_string(index++));
    caffe2::Argument* shape_arg = op->add_arg();
    shape_arg->set_name("shape");
    int64_t count = 1;
    for (int64_t d : shape) {
      shape_arg->add_ints(d);
      count *= d;
    }
    caffe2::Argument* values = op->add_arg();
    values->set_name("values");
    values->mutable_floats()->Reserve(static_cast<int>(count));
    for (int64_t i = 0; i < count; ++i) {
      state = state * 1664525u + 1013904223u;
      values->add_floats(static_cast<float>(static_cast<int32_t>(state)) * 1e-10f);
    }
    *total_values += count;
  }
  caffe2::OperatorDef* input = net.add_op();
  input->set_type("ConstantFill");
  input->add_output("1");
  caffe2::Argument* shape = input->add_arg();
  shape->set_name("shape");
  for (int64_t d : {1, 3, 112, 112}) shape->add_ints(d);
  return net.SerializeAsString();
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Resident and peak resident set of this process, in bytes.
long StatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key)) * 1024;
  }
  return -1;
}

// Starts a new peak-resident measurement from the present resident set.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  int64_t total_values = 0;
  const std::string bytes = SerializedInitNet(&total_values);
  const double param_bytes = static_cast<double>(total_values) * sizeof(float);
  std::printf("init net: %lld floats in %zu GivenTensorFill operators, %.1f MB serialized\n",
              static_cast<long long>(total_values), ParameterShapes().size(), bytes.size() / 1e6);

  // Peak memory of one load, beyond the serialized bytes already held.
  double added_peak = -1;
  {
    const bool peak_ok = ResetPeak();
    const long before = StatusBytes("VmRSS:");
    {
      NetDef net;
      if (!caffe2::ParseProtoFromLargeString(bytes, &net)) return std::fprintf(stderr, "parse failed\n"), 1;
      caffe2::Workspace ws;
      if (!ws.RunNetOnce(net)) return std::fprintf(stderr, "run failed\n"), 1;
    }
    if (peak_ok) added_peak = static_cast<double>(StatusBytes("VmHWM:") - before);
  }

  std::vector<double> parse_t, run_t, copy_warm_t, copy_fresh_t;
  std::unique_ptr<char[]> warm(new char[bytes.size()]);
  std::memset(warm.get(), 1, bytes.size());
  for (int r = 0; r < reps; ++r) {
    {
      auto start = Clock::now();
      std::memcpy(warm.get(), bytes.data(), bytes.size());
      copy_warm_t.push_back(Seconds(start));
    }
    {
      auto start = Clock::now();
      std::unique_ptr<char[]> fresh(new char[bytes.size()]);
      std::memcpy(fresh.get(), bytes.data(), bytes.size());
      copy_fresh_t.push_back(Seconds(start));
      if (fresh[bytes.size() / 2] != bytes[bytes.size() / 2]) return 1;
    }
    NetDef net;
    auto start = Clock::now();
    if (!caffe2::ParseProtoFromLargeString(bytes, &net)) return std::fprintf(stderr, "parse failed\n"), 1;
    parse_t.push_back(Seconds(start));
    caffe2::Workspace ws;
    start = Clock::now();
    if (!ws.RunNetOnce(net)) return std::fprintf(stderr, "run failed\n"), 1;
    run_t.push_back(Seconds(start));
    if (ws.GetBlob("param_0")->Get<caffe2::TensorCPU>().size() != 64 * 27) return 1;
  }

  const double parse = Median(parse_t), run = Median(run_t);
  const double warm_copy = Median(copy_warm_t), fresh_copy = Median(copy_fresh_t);
  std::printf("median of %d: parse %.1f ms, run %.1f ms, memcpy %.1f ms (into a fresh buffer %.1f ms)\n", reps,
              parse * 1e3, run * 1e3, warm_copy * 1e3, fresh_copy * 1e3);
  std::printf("ratio (parse + run) / memcpy: %.2f (bar 15); against memcpy into a fresh buffer: %.2f\n",
              (parse + run) / warm_copy, (parse + run) / fresh_copy);
  std::printf("  parse / memcpy %.2f, run / memcpy %.2f\n", parse / warm_copy, run / warm_copy);
  if (added_peak >= 0) {
    std::printf("peak memory added by one load: %.1f MB = %.2f x the parameter data (message + tensors = 2)\n",
                added_peak / 1e6, added_peak / param_bytes);
  }
  return 0;
}
