// Decode + descramble of a network-sized text against memcpy of the bytes it
// yields, timed in the same run.
//
//   payload_decode_bench [BYTES [RUNS]]   (default 172,500,000 bytes, 5 runs)
//
// The bar is the ratio to memcpy into a buffer that is already in memory.
// Decoding and unscrambling are timed as the module runs them (pieces spread
// over the runtime's pool) and on one thread. The decoder has to return a new buffer,
// so the two figures after it show what producing one costs here: a new copy
// of the bytes (allocation and memcpy), and the allocation alone (a zeroed
// string of that size).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "caffe2/core/thread_pool.h"
#include "payload/base64.h"
#include "payload/scrambler.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Keeps a result alive as far as the optimiser can tell.
void use(void const* data) { asm volatile("" : : "r"(data) : "memory"); }

}  // namespace

int main(int argc, char** argv) {
  // 172,500,000 bytes pack into exactly 230,000,000 characters.
  const std::size_t byte_count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 172500000;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

  std::string plain(byte_count, '\0');
  std::mt19937_64 random(20240607);
  for (std::size_t i = 0; i < byte_count; i += 8) {
    const std::uint64_t word = random();
    std::memcpy(&plain[i], &word, std::min<std::size_t>(8, byte_count - i));
  }
  std::string text;
  {
    std::string scrambled = plain;
    auto* data = reinterpret_cast<unsigned char*>(&scrambled[0]);
    internal::encrypt(data, scrambled.size());
    text = internal::base64_encode(data, static_cast<unsigned int>(scrambled.size()));
  }

  const internal::ParallelFor on_pool = [](std::size_t count, std::function<void(std::size_t)> const& body) {
    caffe2::ThreadPool::Shared()->run(body, count);
  };
  std::vector<char> ready(byte_count, 1);
  double decode = 1e30, serial = 1e30, copy = 1e30, new_copy = 1e30, allocation = 1e30;
  for (int run = 0; run < runs; ++run) {
    auto start = Clock::now();
    std::string bytes = internal::base64_decode(text.data(), text.size(), on_pool);
    internal::decrypt(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size(), on_pool);
    decode = std::min(decode, seconds_since(start));
    if (bytes != plain) {
      std::fprintf(stderr, "decoded bytes differ from the packed ones\n");
      return 1;
    }
    bytes = {};

    start = Clock::now();
    bytes = internal::base64_decode(text);
    internal::decrypt(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size());
    serial = std::min(serial, seconds_since(start));
    if (bytes != plain) {
      std::fprintf(stderr, "decoded bytes (one thread) differ from the packed ones\n");
      return 1;
    }

    start = Clock::now();
    std::memcpy(ready.data(), bytes.data(), bytes.size());
    use(ready.data());
    copy = std::min(copy, seconds_since(start));
    bytes = {};

    start = Clock::now();
    {
      std::string fresh(plain);
      use(fresh.data());
    }
    new_copy = std::min(new_copy, seconds_since(start));

    start = Clock::now();
    {
      std::string zeros(byte_count, '\0');
      use(zeros.data());
    }
    allocation = std::min(allocation, seconds_since(start));
  }

  std::printf("text of %zu characters, %zu bytes decoded, best of %d runs\n", text.size(),
              byte_count, runs);
  std::printf("decode + decrypt:        %8.2f ms\n", decode * 1e3);
  std::printf("memcpy to a ready buffer: %7.2f ms\n", copy * 1e3);
  std::printf("ratio:                   %8.2f (bar: at most 8)\n", decode / copy);
  std::printf("both on one thread:       %8.2f ms (ratio %.2f)\n", serial * 1e3, serial / copy);
  std::printf("for comparison, a new buffer of that size:\n");
  std::printf("  new copy (allocate + memcpy): %7.2f ms (ratio %.2f)\n", new_copy * 1e3,
              decode / new_copy);
  std::printf("  allocate + zero only:         %7.2f ms\n", allocation * 1e3);
  return 0;
}
