#pragma once

#include <cstddef>
#include <string>

#include "payload/parallel_for.h"

namespace internal {

// The 64 characters of the standard alphabet; a character's value is its position.
extern const std::string base64_alphabet;

// Standard padded base64 of `count` bytes; `bytes` is not read when `count` is 0.
__attribute__((visibility("default"))) std::string base64_encode(unsigned char const* bytes,
                                                                 unsigned int count);

// Lenient decoding: stops silently at the first "=" or any character outside the
// alphabet, then finishes the group in progress (1 character gives nothing, 2 give
// one byte, 3 give two). Never reports an error.
std::string base64_decode(std::string const& text);
// The same over `length` characters at `text`, read in place.
std::string base64_decode(char const* text, std::size_t length);

// The same, with large texts decoded in pieces spread by `parallel`.
std::string base64_decode(char const* text, std::size_t length, ParallelFor const& parallel);

}  // namespace internal
