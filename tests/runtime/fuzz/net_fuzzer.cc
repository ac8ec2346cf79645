// libFuzzer target: any bytes, parsed as a net and run.
#include <cstddef>
#include <cstdint>

#include "run_net_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kestrom_fuzz::RunNetBytes(data, size);
  return 0;
}
