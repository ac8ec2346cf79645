#include "payload/scrambler.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace internal {

unsigned char* encrypt(unsigned char* bytes, unsigned long length) {
  if (length == 0) return bytes;
  unsigned char running = static_cast<unsigned char>(bytes[0] ^ mixing_constant);
  bytes[0] = running;
  for (unsigned long i = 1; i < length; ++i) {
    running = static_cast<unsigned char>(running ^ bytes[i]);
    bytes[i] = running;
  }
  return bytes;
}

unsigned char* decrypt(unsigned char* bytes, unsigned long length) {
  if (length == 0) return bytes;
  // Restored byte i needs only scrambled bytes i and i-1, so walking down in
  // blocks keeps every predecessor unrestored when it is read, and the XOR of
  // a block against its copy shifted by one vectorises.
  constexpr unsigned long kBlock = 64;
  unsigned long end = length;  // bytes [end, length) are restored
  while (end > kBlock) {
    unsigned char current[kBlock];
    unsigned char previous[kBlock];
    std::memcpy(current, bytes + end - kBlock, kBlock);
    std::memcpy(previous, bytes + end - kBlock - 1, kBlock);
    for (unsigned long k = 0; k < kBlock; ++k) current[k] ^= previous[k];
    std::memcpy(bytes + end - kBlock, current, kBlock);
    end -= kBlock;
  }
  for (unsigned long i = end; i-- > 1;) bytes[i] ^= bytes[i - 1];
  bytes[0] ^= mixing_constant;
  return bytes;
}

unsigned char* decrypt(unsigned char* bytes, unsigned long length, ParallelFor const& parallel) {
  constexpr unsigned long kPiece = 1ul << 20;
  if (!parallel || length <= 2 * kPiece) return decrypt(bytes, length);
  // A piece needs the scrambled byte before it: those are kept first, then
  // every piece restores itself, its first byte from the kept one.
  const unsigned long pieces = (length + kPiece - 1) / kPiece;
  std::vector<unsigned char> before(pieces, mixing_constant);
  for (unsigned long k = 1; k < pieces; ++k) before[k] = bytes[k * kPiece - 1];
  parallel(pieces, [&](std::size_t k) {
    unsigned char* piece = bytes + k * kPiece;
    decrypt(piece, std::min(kPiece, length - k * kPiece));
    piece[0] ^= static_cast<unsigned char>(mixing_constant ^ before[k]);
  });
  return bytes;
}

}  // namespace internal
