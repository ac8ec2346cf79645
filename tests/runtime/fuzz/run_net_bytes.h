#pragma once
// The fuzz target's entry: arbitrary bytes as a net, run in a fresh workspace.
#include <cstddef>
#include <cstdint>

namespace kestrom_fuzz {

// How far a net got. Any of these is acceptable for malformed bytes; a crash,
// a sanitizer report or a leak is not.
enum class Outcome {
  kRan,              // every run reported success
  kRunFailed,        // a run reported failure
  kEnforceNotMet,    // a check refused the net
  kBadAlloc,         // memory was refused
  kOtherException,   // another std::exception
};

const char* OutcomeName(Outcome outcome);

// Parses the bytes as a NetDef (using whatever was parsed, as a predictor
// does when its parse fails), runs it once in a fresh workspace, then creates
// it there under its name and runs it twice more by name.
Outcome RunNetBytes(const uint8_t* data, size_t size);

}  // namespace kestrom_fuzz
