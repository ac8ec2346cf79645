#pragma once
// Helpers for checking errors and log lines in tests.
#include <gtest/gtest.h>

#include <string>

#include "caffe2/core/logging.h"

namespace kestrom_test {

// The EnforceNotMet message of f(), or "" when f does not throw.
template <typename F>
std::string EnforceMessage(F&& f) {
  try {
    f();
  } catch (const caffe2::EnforceNotMet& e) {
    return e.what();
  }
  return "";
}

// What f writes to standard error.
template <typename F>
std::string CapturedStderr(F&& f) {
  ::testing::internal::CaptureStderr();
  f();
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace kestrom_test
