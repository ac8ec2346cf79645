// make_fixture OUTPUT SIZE NAME: writes SIZE bytes that depend only on NAME,
// every byte value likely, so that a fixture net exercises the whole alphabet.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: make_fixture OUTPUT SIZE NAME\n");
    return 2;
  }
  const unsigned long size = std::strtoul(argv[2], nullptr, 10);
  // A fixed seed from the name, the same on every build.
  std::seed_seq seed(argv[3], argv[3] + std::char_traits<char>::length(argv[3]));
  std::mt19937 random(seed);
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  for (unsigned long i = 0; i < size; ++i) std::fputc(static_cast<int>(random() & 0xFF), out);
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
