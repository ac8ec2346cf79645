#include "payload/base64.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <vector>

// KESTROM_BASE64_PORTABLE leaves the AVX2 loop out, so that the paths that
// machines without it take can be tested on any machine.
#if defined(__x86_64__) && !defined(KESTROM_BASE64_PORTABLE)
#define KESTROM_BASE64_AVX2 1
#include <immintrin.h>
#endif

namespace internal {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(sizeof(kAlphabet) == 65, "64 characters and the NUL");

constexpr std::uint8_t kNoValue = 0xFF;
// Set in a shifted entry of every character outside the alphabet; the four
// shifted values of a group fill bits 0..23 only.
constexpr std::uint32_t kStop = std::uint32_t{1} << 24;

struct DecodeTables {
  std::uint8_t value[256];
  // value << 18, << 12, << 6 and << 0: OR-ing one entry of each gives a whole
  // group, and kStop if any of its characters is outside the alphabet.
  std::uint32_t shifted[4][256];
};

constexpr DecodeTables make_decode_tables() {
  DecodeTables t{};
  for (int c = 0; c < 256; ++c) {
    t.value[c] = kNoValue;
    for (int k = 0; k < 4; ++k) t.shifted[k][c] = kStop;
  }
  for (int v = 0; v < 64; ++v) {
    auto c = static_cast<unsigned char>(kAlphabet[v]);
    t.value[c] = static_cast<std::uint8_t>(v);
    for (int k = 0; k < 4; ++k) t.shifted[k][c] = static_cast<std::uint32_t>(v) << (18 - 6 * k);
  }
  return t;
}

constexpr DecodeTables kDecode = make_decode_tables();

inline std::uint32_t decode_group(unsigned char const* p) {
  return kDecode.shifted[0][p[0]] | kDecode.shifted[1][p[1]] | kDecode.shifted[2][p[2]] |
         kDecode.shifted[3][p[3]];
}

// Writes the group's three bytes and one spare byte after them.
inline void store_group(unsigned char* out, std::uint32_t group) {
  const std::uint32_t big_endian = __builtin_bswap32(group << 8);
  std::memcpy(out, &big_endian, 4);
}

#if defined(KESTROM_BASE64_AVX2)
__attribute__((target("avx2"), always_inline)) inline __m256i in_range(__m256i c, char low,
                                                                       char high) {
  return _mm256_and_si256(_mm256_cmpgt_epi8(c, _mm256_set1_epi8(static_cast<char>(low - 1))),
                          _mm256_cmpgt_epi8(_mm256_set1_epi8(static_cast<char>(high + 1)), c));
}

// 32 characters a step; stops before the first block that holds any character
// outside the alphabet, which the exact loops then take over.
__attribute__((target("avx2"))) void decode_blocks_avx2(unsigned char const*& in,
                                                        unsigned char const* end,
                                                        unsigned char*& out) {
  // Three bytes of each 32-bit lane, most significant first, then the 24
  // bytes of both halves side by side.
  const __m256i gather = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                          1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  while (end - in >= 32) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(in));
    // Signed compares: bytes of 0x80 and above are negative and in no range.
    const __m256i upper = in_range(c, 'A', 'Z');
    const __m256i lower = in_range(c, 'a', 'z');
    const __m256i digit = in_range(c, '0', '9');
    const __m256i plus = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('+'));
    const __m256i slash = _mm256_cmpeq_epi8(c, _mm256_set1_epi8('/'));
    const __m256i valid = _mm256_or_si256(_mm256_or_si256(upper, lower),
                                          _mm256_or_si256(digit, _mm256_or_si256(plus, slash)));
    if (_mm256_movemask_epi8(valid) != -1) return;
    const __m256i shift = _mm256_or_si256(
        _mm256_or_si256(_mm256_and_si256(upper, _mm256_set1_epi8(-'A')),
                        _mm256_and_si256(lower, _mm256_set1_epi8(26 - 'a'))),
        _mm256_or_si256(_mm256_and_si256(digit, _mm256_set1_epi8(52 - '0')),
                        _mm256_or_si256(_mm256_and_si256(plus, _mm256_set1_epi8(62 - '+')),
                                        _mm256_and_si256(slash, _mm256_set1_epi8(63 - '/')))));
    const __m256i values = _mm256_add_epi8(c, shift);
    // v0 v1 v2 v3 -> (v0 << 6 | v1), (v2 << 6 | v3) -> v0 << 18 | v1 << 12 | v2 << 6 | v3.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(groups, gather), join);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 16), _mm256_extracti128_si256(packed, 1));
    in += 32;
    out += 24;
  }
}

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}
#endif

}  // namespace

const std::string base64_alphabet(kAlphabet, 64);

std::string base64_encode(unsigned char const* bytes, unsigned int count) {
  std::string text;
  if (count == 0) return text;
  text.resize((std::size_t{count} + 2) / 3 * 4);
  char* out = &text[0];
  unsigned int i = 0;
  for (; count - i >= 3; i += 3, out += 4) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out[0] = kAlphabet[group >> 18];
    out[1] = kAlphabet[(group >> 12) & 0x3F];
    out[2] = kAlphabet[(group >> 6) & 0x3F];
    out[3] = kAlphabet[group & 0x3F];
  }
  const unsigned int left = count - i;
  if (left != 0) {
    const std::uint32_t group =
        (std::uint32_t{bytes[i]} << 16) | (left == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out[0] = kAlphabet[group >> 18];
    out[1] = kAlphabet[(group >> 12) & 0x3F];
    out[2] = left == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
    out[3] = '=';
  }
  return text;
}

namespace {

struct Decoded {
  unsigned char* end;  // one past the last byte written
  bool stopped;        // met a character outside the alphabet (or "=")
};

// Decodes [in, end) to out; every byte up to the result's end is exact, and
// nothing at or after out + (end - in) / 4 * 3 + 2 is written.
Decoded decode_range(unsigned char const* in, unsigned char const* const end, unsigned char* out) {
  // Fast paths over full groups of alphabet characters; the first group that
  // holds any other character is left to the exact loop below. The scalar
  // ones write a spare byte after each group, so they stop while a later
  // group of this range will overwrite it.
#if defined(KESTROM_BASE64_AVX2)
  if (has_avx2()) decode_blocks_avx2(in, end, out);
#endif
  while (end - in >= 12) {
    const std::uint32_t a = decode_group(in);
    const std::uint32_t b = decode_group(in + 4);
    if ((a | b) & kStop) break;
    store_group(out, a);
    store_group(out + 3, b);
    in += 8;
    out += 6;
  }
  while (end - in >= 8) {
    const std::uint32_t a = decode_group(in);
    if (a & kStop) break;
    store_group(out, a);
    in += 4;
    out += 3;
  }

  std::uint32_t group = 0;
  int held = 0;
  for (; in != end; ++in) {
    const std::uint8_t value = kDecode.value[*in];
    if (value == kNoValue) break;
    group = (group << 6) | value;
    if (++held == 4) {
      out[0] = static_cast<unsigned char>(group >> 16);
      out[1] = static_cast<unsigned char>(group >> 8);
      out[2] = static_cast<unsigned char>(group);
      out += 3;
      group = 0;
      held = 0;
    }
  }
  const bool stopped = in != end;
  // An incomplete group keeps only its whole bytes: 1 character gives none,
  // 2 give one, 3 give two.
  if (held >= 2) {
    group <<= 6 * (4 - held);
    out[0] = static_cast<unsigned char>(group >> 16);
    if (held == 3) out[1] = static_cast<unsigned char>(group >> 8);
    out += held - 1;
  }
  return {out, stopped};
}

// Characters a parallel piece decodes: a multiple of 4, so that no group
// spans two pieces.
constexpr std::size_t kPieceCharacters = std::size_t{1} << 20;

std::size_t decode_into(char const* text, std::size_t length, unsigned char* first,
                        ParallelFor const* parallel) {
  auto const* in = reinterpret_cast<unsigned char const*>(text);
  const std::size_t pieces = parallel != nullptr ? (length + kPieceCharacters - 1) / kPieceCharacters : 1;
  if (pieces <= 1) return static_cast<std::size_t>(decode_range(in, in + length, first).end - first);
  // Each piece writes its own part of the result (and so takes its own page
  // faults); the result ends where the first piece that stopped stopped.
  std::vector<Decoded> results(pieces);
  (*parallel)(pieces, [&](std::size_t k) {
    const std::size_t begin = k * kPieceCharacters;
    const std::size_t count = std::min(kPieceCharacters, length - begin);
    results[k] = decode_range(in + begin, in + begin + count, first + begin / 4 * 3);
  });
  for (std::size_t k = 0; k < pieces; ++k) {
    if (results[k].stopped || k + 1 == pieces) return static_cast<std::size_t>(results[k].end - first);
  }
  return 0;
}

std::string decode(char const* text, std::size_t length, ParallelFor const* parallel) {
  std::string bytes;
  // Full groups give 3 bytes each, a final partial group at most 2. The
  // storage is written only by the decoder and is never zeroed first.
  bytes.resize_and_overwrite(length / 4 * 3 + 2, [&](char* data, std::size_t) {
    return decode_into(text, length, reinterpret_cast<unsigned char*>(data), parallel);
  });
  return bytes;
}

}  // namespace

std::string base64_decode(std::string const& text) { return decode(text.data(), text.size(), nullptr); }

std::string base64_decode(char const* text, std::size_t length) { return decode(text, length, nullptr); }

std::string base64_decode(char const* text, std::size_t length, ParallelFor const& parallel) {
  return decode(text, length, parallel ? &parallel : nullptr);
}

}  // namespace internal
