#pragma once

#include "payload/parallel_for.h"

namespace internal {

// XOR-ed into the first byte by both directions; packer and loader must agree on it.
inline constexpr unsigned char mixing_constant = 0xA7;

// In place: byte i becomes the constant XOR plain bytes 0..i. Returns `bytes`;
// a length of 0 touches nothing.
__attribute__((visibility("default"))) unsigned char* encrypt(unsigned char* bytes,
                                                              unsigned long length);

// In place inverse of encrypt: byte i becomes scrambled byte i XOR scrambled byte
// i-1 (the constant for byte 0). Returns `bytes`; a length of 0 touches nothing.
unsigned char* decrypt(unsigned char* bytes, unsigned long length);
// The same, large buffers in pieces spread by `parallel`.
unsigned char* decrypt(unsigned char* bytes, unsigned long length, ParallelFor const& parallel);

}  // namespace internal
