// Inputs that the fuzzer once found troublesome, run through its entry again.
// regressions/expected.txt lists each file with the outcome it must have.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/run_net_bytes.h"

namespace {

struct Regression {
  std::string file;
  std::string outcome;
};

std::vector<Regression> ReadManifest() {
  std::ifstream in(std::string(KESTROM_FUZZ_REGRESSIONS) + "/expected.txt");
  std::vector<Regression> cases;
  std::string line;
  while (std::getline(in, line)) {
    // An indented # is not skipped and would be read as a file name.
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    Regression r;
    // Splits at whitespace, so a file name cannot contain a blank, and text after the second word
    // is ignored.
    fields >> r.file >> r.outcome;
    cases.push_back(r);
  }
  return cases;
}

TEST(FuzzRegressionTest, EachInputHasItsOutcome) {
  const std::vector<Regression> cases = ReadManifest();
  // Without this, a missing or empty manifest would give no cases and the test would pass
  // unchecked.
  ASSERT_FALSE(cases.empty()) << "no manifest in " << KESTROM_FUZZ_REGRESSIONS;
  for (const Regression& r : cases) {
    std::ifstream in(std::string(KESTROM_FUZZ_REGRESSIONS) + "/" + r.file, std::ios::binary);
    ASSERT_TRUE(in) << r.file;
    // The extra parentheses keep this from parsing as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto outcome =
        kestrom_fuzz::RunNetBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    // r.outcome is a std::string, so the texts are compared, not the pointers.
    EXPECT_EQ(kestrom_fuzz::OutcomeName(outcome), r.outcome) << r.file;
  }
}

}  // namespace
