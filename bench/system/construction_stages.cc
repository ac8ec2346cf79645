// Time and resident memory of each stage of constructing the predictor on the
// embedded networks, in the order the module takes them: base64 decoding of
// the text where it lies, unscrambling, parsing, the initialisation run, creating the
// prediction net (optimisation and weight packing), and its first run.
//
// usage: kestrom-construction-stages
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "caffe2/core/thread_pool.h"
#include "caffe2/core/workspace.h"
#include "caffe2/utils/proto_utils.h"
#include "payload/base64.h"
#include "payload/network_texts.h"
#include "payload/scrambler.h"

namespace {

using Clock = std::chrono::steady_clock;

long StatusMiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(status, line)) {
    if (line.compare(0, n, field) == 0 && line[n] == ':') return std::stol(line.substr(n + 1)) / 1024;
  }
  return -1;
}

class Stages {
 public:
  Stages() : last_(Clock::now()), first_(last_) {
    std::printf("%-36s %10s %10s %10s\n", "stage", "ms", "RSS MiB", "peak MiB");
  }
  void Done(const char* stage) {
    const Clock::time_point now = Clock::now();
    std::printf("%-36s %10.1f %10ld %10ld\n", stage, std::chrono::duration<double, std::milli>(now - last_).count(),
                StatusMiB("VmRSS"), StatusMiB("VmHWM"));
    last_ = Clock::now();
  }
  void Total() {
    std::printf("%-36s %10.1f\n", "total", std::chrono::duration<double, std::milli>(Clock::now() - first_).count());
  }

 private:
  Clock::time_point last_, first_;
};

caffe2::NetDef Load(const char* text, Stages* stages, bool report) {
  // In pieces on the runtime's pool, as the module decodes.
  const internal::ParallelFor on_pool = [](size_t count, const std::function<void(size_t)>& body) {
    caffe2::ThreadPool::Shared()->run(body, count);
  };
  std::string bytes = internal::base64_decode(text, std::strlen(text), on_pool);
  if (report) stages->Done("init: base64 decoding");
  internal::decrypt(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), on_pool);
  if (report) stages->Done("init: unscrambling");
  caffe2::NetDef net;
  caffe2::ParseProtoFromLargeString(bytes, &net);
  if (report) stages->Done("init: parsing");
  return net;
}

}  // namespace

int main() {
  std::printf("start: RSS %ld MiB\n", StatusMiB("VmRSS"));
  Stages stages;
  caffe2::Workspace ws;
  caffe2::NetDef init = Load(internal::init_net_base64(), &stages, true);
  caffe2::NetDef predict = Load(internal::predict_net_base64(), &stages, false);
  stages.Done("predict: load");
  if (!ws.RunNetOnce(init)) return 1;
  init = caffe2::NetDef();
  stages.Done("init run (fills)");
  caffe2::NetBase* net = ws.CreateNet(predict, false, {"1", "324"});
  if (net == nullptr) return 1;
  stages.Done("create prediction net");
  stages.Total();
  if (!ws.RunNet(predict.name())) return 1;
  stages.Done("first run");
  if (!ws.RunNet(predict.name())) return 1;
  stages.Done("second run");
  return 0;
}
