#include "payload/base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The codec's algorithms written the slow, obvious way, to check the fast
// codec against: character tests through isalnum, values by searching the
// alphabet, one append per output byte.
std::string reference_encode(std::string const& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = std::min<std::size_t>(3, bytes.size() - i);
    unsigned char b[3] = {0, 0, 0};
    for (std::size_t k = 0; k < left; ++k) b[k] = static_cast<unsigned char>(bytes[i + k]);
    const unsigned c[4] = {static_cast<unsigned>(b[0] >> 2),
                           static_cast<unsigned>(((b[0] & 0x03) << 4) | (b[1] >> 4)),
                           static_cast<unsigned>(((b[1] & 0x0F) << 2) | (b[2] >> 6)),
                           static_cast<unsigned>(b[2] & 0x3F)};
    for (std::size_t k = 0; k <= left; ++k) text += kAlphabet[c[k]];
    text.append(3 - left, '=');
  }
  return text;
}

std::string reference_decode(std::string const& text) {
  std::string bytes;
  unsigned char group[4];
  int held = 0;
  auto flush = [&](int count) {
    unsigned s[4] = {0, 0, 0, 0};
    for (int k = 0; k < count; ++k) s[k] = static_cast<unsigned>(kAlphabet.find(group[k]));
    const unsigned char o[3] = {static_cast<unsigned char>((s[0] << 2) | (s[1] >> 4)),
                                static_cast<unsigned char>(((s[1] & 0x0F) << 4) | (s[2] >> 2)),
                                static_cast<unsigned char>(((s[2] & 0x03) << 6) | s[3])};
    for (int k = 0; k < count - 1; ++k) bytes += static_cast<char>(o[k]);
  };
  for (std::size_t p = 0; p != text.size(); ++p) {
    const auto c = static_cast<unsigned char>(text[p]);
    if (c == '=') break;
    if (!std::isalnum(c) && c != '+' && c != '/') break;
    group[held++] = c;
    if (held == 4) {
      flush(4);
      held = 0;
    }
  }
  if (held > 0) flush(held);
  return bytes;
}

std::string random_bytes(std::mt19937& random, std::size_t size) {
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random() & 0xFF);
  return bytes;
}

std::string without_pads(std::string text) {
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

TEST(Base64Alphabet, IsTheStandardOne) { EXPECT_EQ(internal::base64_alphabet, kAlphabet); }

struct Vector {
  std::string bytes;
  std::string text;
};

// Leftovers of 0, 1 and 2 bytes, from the RFC's own vectors and from bytes
// that reach the ends of the alphabet.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string(1, '\0'), "AA=="},
    {std::string(2, '\0'), "AAA="},
    {std::string(3, '\0'), "AAAA"},
    {"\xff", "/w=="},
    {"\xff\xfe", "//4="},
    {"\xff\xff\xff", "////"},
    {"\xfb\xef\xbe", "++++"},
    {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09", 10), "AAECAwQFBgcICQ=="},
};

TEST(Base64, KnownVectorsBothWays) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.text);
    EXPECT_EQ(internal::base64_encode(reinterpret_cast<unsigned char const*>(v.bytes.data()),
                                      static_cast<unsigned>(v.bytes.size())),
              v.text);
    EXPECT_EQ(internal::base64_decode(v.text), v.bytes);
    EXPECT_EQ(internal::base64_decode(without_pads(v.text)), v.bytes);
  }
}

TEST(Base64, EncodeReadsNothingForZeroBytes) { EXPECT_EQ(internal::base64_encode(nullptr, 0), ""); }

void expect_round_trip(std::string const& bytes) {
  const std::string text = internal::base64_encode(
      reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<unsigned>(bytes.size()));
  ASSERT_EQ(text, reference_encode(bytes));
  ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  ASSERT_EQ(internal::base64_decode(text), bytes);
  ASSERT_EQ(internal::base64_decode(without_pads(text)), bytes);
}

TEST(Base64, RoundTripsEveryShortLength) {
  std::mt19937 random(1);
  for (std::size_t size = 0; size <= 600; ++size) {
    SCOPED_TRACE(size);
    expect_round_trip(random_bytes(random, size));
  }
}

TEST(Base64, RoundTripsSeveralMegabytes) {
  std::mt19937 random(2);
  expect_round_trip(random_bytes(random, 6 * 1024 * 1024 + 1));
}

// What a stop leaves: the full groups before it, and of an incomplete group
// its whole bytes only.
struct StopCase {
  std::string before;
  std::string bytes;
};

const StopCase kStopCases[] = {
    {"", ""},           {"Zm9v", "foo"},      {"Zm9vY", "foo"},
    {"Zm9vYm", "foob"}, {"Zm9vYmE", "fooba"}, {"Zm9vYmFy", "foobar"},
};

TEST(Base64Decode, StopsAtEachStopCharacterAndFinishesTheGroup) {
  const std::string stops[] = {"=", " ", "\t", "\n", "\r",   std::string(1, '\0'),
                               "-", "_", ".",  "*",  "\x80", "\xff"};
  for (const auto& stop : stops) {
    for (const auto& c : kStopCases) {
      // Alphabet characters after the stop are ignored too.
      const std::string text = c.before + stop + "QUJD" + "Zm9v";
      SCOPED_TRACE(::testing::PrintToString(text));
      EXPECT_EQ(internal::base64_decode(text), c.bytes);
    }
  }
}

TEST(Base64Decode, IncompleteLastGroupAtTheEnd) {
  for (const auto& c : kStopCases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(internal::base64_decode(c.before), c.bytes);
  }
}

TEST(Base64Decode, IgnoresLeftoverLowBitsOfAnIncompleteGroup) {
  // 'g' and 'h' differ in bits below the one byte two characters give;
  // '8' and '9' in bits below the two bytes of three characters.
  EXPECT_EQ(internal::base64_decode("Zg"), "f");
  EXPECT_EQ(internal::base64_decode("Zh"), "f");
  EXPECT_EQ(internal::base64_decode("Zm8"), "fo");
  EXPECT_EQ(internal::base64_decode("Zm9"), "fo");
}

TEST(Base64Decode, UrlSafeTextDecodesUpToItsFirstUrlCharacter) {
  // Bytes fb ef be ff encode as "++++/w==" in the standard alphabet and
  // "----_w==" in the URL-safe one.
  EXPECT_EQ(internal::base64_decode("----_w=="), "");
  EXPECT_EQ(internal::base64_decode("QUJD-_w=="), "ABC");
}

// Random texts: mostly alphabet, sometimes any byte at all, at every
// position relative to the groups and blocks that a fast decoder takes.
TEST(Base64Decode, MatchesTheReferenceOnRandomTextsWithJunk) {
  std::mt19937 random(3);
  for (int round = 0; round < 20000; ++round) {
    const std::size_t size = random() % 300;
    const unsigned junk_per_mille = random() % 4 == 0 ? 0 : random() % 40;
    std::string text(size, 'A');
    for (auto& c : text) {
      c = random() % 1000 < junk_per_mille ? static_cast<char>(random() & 0xFF)
                                           : kAlphabet[random() % 64];
    }
    ASSERT_EQ(internal::base64_decode(text), reference_decode(text))
        << ::testing::PrintToString(text);
  }
}

TEST(Base64Decode, MatchesTheReferenceWithOneForeignByteAnywhere) {
  std::mt19937 random(4);
  std::string valid(200, 'A');
  for (auto& c : valid) c = kAlphabet[random() % 64];
  for (int byte = 0; byte < 256; ++byte) {
    if (kAlphabet.find(static_cast<char>(byte)) != std::string::npos) continue;
    for (std::size_t position = 0; position < valid.size(); ++position) {
      std::string text = valid;
      text[position] = static_cast<char>(byte);
      ASSERT_EQ(internal::base64_decode(text), reference_decode(text))
          << "byte " << byte << " at " << position;
      ASSERT_EQ(internal::base64_decode(text).size(),
                position / 4 * 3 + (position % 4 == 0 ? 0 : position % 4 - 1));
    }
  }
}

TEST(Base64Decode, LongTextStopsFarIn) {
  std::mt19937 random(5);
  const std::string bytes = random_bytes(random, 300000);
  std::string text = internal::base64_encode(reinterpret_cast<unsigned char const*>(bytes.data()),
                                             static_cast<unsigned>(bytes.size()));
  // A line break after 100,001 characters: 25,000 groups and one character.
  text.insert(100001, "\n");
  EXPECT_EQ(internal::base64_decode(text), bytes.substr(0, 75000));
}

TEST(Base64Decode, InPlaceFormReadsExactlyTheGivenLength) {
  std::mt19937 random(9);
  const std::string bytes = random_bytes(random, 1000);
  const std::string text = internal::base64_encode(reinterpret_cast<unsigned char const*>(bytes.data()),
                                                   static_cast<unsigned>(bytes.size()));
  // Every prefix length decodes as the same prefix copied into a string would,
  // and nothing past the length is read (the rest is not even a terminator).
  for (std::size_t length = 0; length <= text.size(); length += 7) {
    const std::string prefix = text.substr(0, length);
    ASSERT_EQ(internal::base64_decode(text.data(), length), reference_decode(prefix)) << length;
  }
}

// ---------------------------------------------------------- parallel pieces

// Characters that one piece of a parallel decoding takes.
constexpr std::size_t kPiece = std::size_t{1} << 20;

// Runs each piece on a thread of its own, from the last to the first, one
// after another: a piece that writes past its part of the result spoils the
// next piece's finished bytes.
void reverse_on_threads(std::size_t count, std::function<void(std::size_t)> const& body) {
  for (std::size_t k = count; k-- > 0;) std::thread(body, k).join();
}

// Runs the pieces in a shuffled order on four threads at once.
void shuffled_on_threads(std::size_t count, std::function<void(std::size_t)> const& body) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(count)));
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < count;) body(order[i]);
    });
  }
  for (auto& t : threads) t.join();
}

// Where two decodings first differ; "" when they are the same.
std::string first_difference(std::string const& ours, std::string const& expected) {
  if (ours == expected) return "";
  const auto at = std::mismatch(ours.begin(), ours.begin() + static_cast<long>(std::min(ours.size(), expected.size())),
                                expected.begin());
  return "sizes " + std::to_string(ours.size()) + " and " + std::to_string(expected.size()) + ", first difference at " +
         std::to_string(at.first - ours.begin());
}

// Valid text for the longest case: encoded random bytes.
std::string const& long_text() {
  static const std::string text = [] {
    std::mt19937 random(12);
    const std::string bytes = random_bytes(random, (4 * kPiece + 64) / 4 * 3);
    return internal::base64_encode(reinterpret_cast<unsigned char const*>(bytes.data()),
                                   static_cast<unsigned>(bytes.size()));
  }();
  return text;
}

// Where a stop character goes in a text of `length` characters: in the
// first, a middle and the last piece, and around every piece boundary.
std::vector<std::size_t> stop_positions(std::size_t length) {
  const std::size_t pieces = (length + kPiece - 1) / kPiece;
  std::vector<std::size_t> at = {0, 1, 2, 3, 5, 1001, kPiece / 2, length - 1, length - 2, length - 3, length - 6};
  if (pieces >= 3) at.push_back(kPiece + kPiece / 3);
  at.push_back((pieces - 1) * kPiece + (length - (pieces - 1) * kPiece) / 2);
  for (std::size_t k = 1; k < pieces; ++k) {
    for (std::size_t d = 0; d <= 3; ++d) {
      at.push_back(k * kPiece - d);
      at.push_back(k * kPiece + d);
    }
  }
  std::sort(at.begin(), at.end());
  at.erase(std::unique(at.begin(), at.end()), at.end());
  at.erase(std::remove_if(at.begin(), at.end(), [&](std::size_t p) { return p >= length; }), at.end());
  return at;
}

TEST(Base64ParallelDecode, MatchesTheSerialDecoderAroundEveryPieceBoundary) {
  const std::size_t lengths[] = {kPiece + 1,     kPiece + 2,     kPiece + 3, kPiece + 4,     2 * kPiece - 3,
                                 2 * kPiece - 1, 2 * kPiece,     2 * kPiece + 1, 2 * kPiece + 3, 3 * kPiece + 5,
                                 4 * kPiece};
  const internal::ParallelFor parallel_fors[] = {reverse_on_threads, shuffled_on_threads};
  const char stops[] = {'=', '\n', '-', '\x80'};
  int round = 0;
  for (std::size_t length : lengths) {
    const std::size_t pieces = (length + kPiece - 1) / kPiece;
    std::vector<std::ptrdiff_t> positions = {-1};  // no stop
    for (std::size_t p : stop_positions(length)) positions.push_back(static_cast<std::ptrdiff_t>(p));
    std::string text = long_text().substr(0, length);
    for (std::ptrdiff_t position : positions) {
      if (position >= 0) text[static_cast<std::size_t>(position)] = stops[round % 4];
      const std::string serial = internal::base64_decode(text.data(), text.size());
      for (const internal::ParallelFor& parallel : parallel_fors) {
        std::vector<std::size_t> counts;
        const internal::ParallelFor counted = [&](std::size_t count, std::function<void(std::size_t)> const& body) {
          counts.push_back(count);
          parallel(count, body);
        };
        const std::string ours = internal::base64_decode(text.data(), text.size(), counted);
        ASSERT_EQ(first_difference(ours, serial), "")
            << "length " << length << ", stop " << static_cast<int>(stops[round % 4]) << " at " << position;
        ASSERT_EQ(counts, std::vector<std::size_t>{pieces}) << "length " << length;
      }
      if (position >= 0) text[static_cast<std::size_t>(position)] = long_text()[static_cast<std::size_t>(position)];
      ++round;
    }
  }
}

TEST(Base64ParallelDecode, EmptyParallelForDecodesSerially) {
  for (std::size_t length : {std::size_t{0}, std::size_t{5}, kPiece, kPiece + 1, 3 * kPiece + 2}) {
    const std::string text = long_text().substr(0, length);
    EXPECT_EQ(first_difference(internal::base64_decode(text.data(), text.size(), internal::ParallelFor()),
                               internal::base64_decode(text.data(), text.size())),
              "")
        << length;
  }
}

TEST(Base64ParallelDecode, OnePieceTextsDoNotUseTheParallelFor) {
  int calls = 0;
  const internal::ParallelFor counted = [&](std::size_t count, std::function<void(std::size_t)> const& body) {
    ++calls;
    for (std::size_t k = 0; k < count; ++k) body(k);
  };
  for (std::size_t length : {std::size_t{0}, std::size_t{1}, std::size_t{4}, kPiece - 1, kPiece}) {
    const std::string text = long_text().substr(0, length);
    EXPECT_EQ(internal::base64_decode(text.data(), text.size(), counted), reference_decode(text)) << length;
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace
