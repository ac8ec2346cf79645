// The fixture pair that kestrom_embed_networks packed and embedded into this
// test, loaded back the way the module loads its networks.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "payload/base64.h"
#include "payload/network_texts.h"
#include "payload/scrambler.h"

namespace {

std::string read_file(char const* path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file) << path;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

std::string load(char const* text) {
  std::string bytes = internal::base64_decode(std::string(text));
  internal::decrypt(reinterpret_cast<unsigned char*>(&bytes[0]), bytes.size());
  return bytes;
}

// Whether the mapping that holds `address` is read-only, from the process's map.
bool in_read_only_mapping(void const* address) {
  const auto where = reinterpret_cast<std::uintptr_t>(address);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::uintptr_t low = 0, high = 0;
    char dash = 0;
    std::string permissions;
    fields >> std::hex >> low >> dash >> high >> permissions;
    if (where >= low && where < high) return permissions.size() >= 2 && permissions[1] == '-';
  }
  ADD_FAILURE() << "no mapping holds " << address;
  return false;
}

struct Net {
  char const* name;
  char const* (*accessor)();
  char const* file;
};

const Net kNets[] = {
    {"init", &internal::init_net_base64, KESTROM_FIXTURE_INIT},
    {"predict", &internal::predict_net_base64, KESTROM_FIXTURE_PREDICT},
};

TEST(EmbeddedTexts, AccessorsHandOutOneWellFormedTextInReadOnlyData) {
  for (const auto& net : kNets) {
    SCOPED_TRACE(net.name);
    char const* text = net.accessor();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(net.accessor(), text);
    EXPECT_TRUE(in_read_only_mapping(text));

    // The NUL comes right after the text packed from m bytes: 4 * ceil(m / 3)
    // characters, with "=" only as the one or two last ones.
    const std::size_t m = read_file(net.file).size();
    const std::size_t length = std::strlen(text);
    ASSERT_EQ(length, (m + 2) / 3 * 4);
    EXPECT_EQ(length % 4, 0U);
    const std::size_t pads = m % 3 == 0 ? 0 : 3 - m % 3;
    for (std::size_t i = 0; i < length; ++i) {
      if (i >= length - pads) {
        EXPECT_EQ(text[i], '=') << i;
      } else {
        EXPECT_NE(internal::base64_alphabet.find(text[i]), std::string::npos) << i;
      }
    }
  }
}

TEST(EmbeddedTexts, LoadBackToThePackedFileByteForByte) {
  for (const auto& net : kNets) {
    SCOPED_TRACE(net.name);
    EXPECT_EQ(load(net.accessor()), read_file(net.file));
  }
}

}  // namespace
