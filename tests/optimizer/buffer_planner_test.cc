#include "optimizer/buffer_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace caffe2 {
namespace optimizer {
namespace {

BufferRequest Value(size_t bytes, int defined, int last_use, std::vector<int> may_overwrite = {}) {
  BufferRequest r;
  r.bytes = bytes;
  r.defined = defined;
  r.last_use = last_use;
  r.may_overwrite = std::move(may_overwrite);
  return r;
}

std::string Describe(const std::vector<BufferRequest>& values) {
  std::ostringstream s;
  for (size_t v = 0; v < values.size(); ++v) {
    s << "v" << v << " " << values[v].bytes << "B [" << values[v].defined << ", " << values[v].last_use << "]";
    for (int u : values[v].may_overwrite) s << " ow" << u;
    s << "; ";
  }
  return s.str();
}

// Whether b may take a's buffer at b's defining step: a ends there, was
// defined before it, and b names it.
bool HandedOn(const std::vector<BufferRequest>& values, int a, int b) {
  const BufferRequest& ra = values[static_cast<size_t>(a)];
  const BufferRequest& rb = values[static_cast<size_t>(b)];
  return ra.last_use == rb.defined && ra.defined < rb.defined &&
         std::find(rb.may_overwrite.begin(), rb.may_overwrite.end(), a) != rb.may_overwrite.end();
}

// What every plan must satisfy: every value has a buffer large enough, and
// two values that share a buffer are never live at one step, except where
// one hands its buffer on at its last step; a buffer is handed on at most
// once at a step.
::testing::AssertionResult Sound(const std::vector<BufferRequest>& values, const BufferPlan& plan) {
  if (plan.buffer_of.size() != values.size()) {
    return ::testing::AssertionFailure() << "buffer_of has " << plan.buffer_of.size() << " entries for "
                                         << values.size() << " values";
  }
  for (size_t v = 0; v < values.size(); ++v) {
    const int b = plan.buffer_of[v];
    if (b < 0 || static_cast<size_t>(b) >= plan.buffer_bytes.size()) {
      return ::testing::AssertionFailure() << "v" << v << " has buffer " << b << " of " << plan.buffer_bytes.size();
    }
    if (plan.buffer_bytes[static_cast<size_t>(b)] < values[v].bytes) {
      return ::testing::AssertionFailure() << "v" << v << " needs " << values[v].bytes << " bytes, buffer " << b
                                           << " has " << plan.buffer_bytes[static_cast<size_t>(b)];
    }
  }
  const int n = static_cast<int>(values.size());
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      if (a == b || plan.buffer_of[static_cast<size_t>(a)] != plan.buffer_of[static_cast<size_t>(b)]) continue;
      const BufferRequest& ra = values[static_cast<size_t>(a)];
      const BufferRequest& rb = values[static_cast<size_t>(b)];
      const bool overlap = ra.defined <= rb.last_use && rb.defined <= ra.last_use;
      if (overlap && !HandedOn(values, a, b) && !HandedOn(values, b, a)) {
        return ::testing::AssertionFailure() << "v" << a << " and v" << b << " are live together in buffer "
                                             << plan.buffer_of[static_cast<size_t>(a)];
      }
      // Two values that one buffer is handed on to at one step.
      for (int c = 0; c < n && HandedOn(values, a, b); ++c) {
        if (c == a || c == b || plan.buffer_of[static_cast<size_t>(c)] != plan.buffer_of[static_cast<size_t>(a)]) continue;
        if (HandedOn(values, a, c) &&
            values[static_cast<size_t>(b)].defined == values[static_cast<size_t>(c)].defined) {
          return ::testing::AssertionFailure() << "v" << a << " hands its buffer to both v" << b << " and v" << c;
        }
      }
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(PlanBuffers, HandMadeCases) {
  struct Case {
    const char* what;
    std::vector<BufferRequest> values;
    std::vector<int> buffer_of;
    std::vector<size_t> buffer_bytes;
  };
  const Case cases[] = {
      {"nothing", {}, {}, {}},
      {"one value", {Value(64, 0, 0)}, {0}, {64}},
      {"live together: a buffer each", {Value(10, 0, 2), Value(20, 1, 2), Value(30, 2, 3)}, {0, 1, 2}, {10, 20, 30}},
      // Each element-wise step writes over its source, which ends there.
      {"in-place chain", {Value(100, 0, 1), Value(100, 1, 2, {0}), Value(100, 2, 3, {1})}, {0, 0, 0}, {100}},
      {"a handed-on buffer grows", {Value(50, 0, 1), Value(80, 1, 1, {0})}, {0, 0}, {80}},
      // v0 is read again at step 2: v1 may not write over it.
      {"source read later keeps its buffer", {Value(100, 0, 2), Value(100, 1, 2, {0})}, {0, 1}, {100, 100}},
      // v0 ends at step 0, before v1 is made: it is free at step 1 and
      // reused as any free buffer.
      {"ended before: reused as free", {Value(100, 0, 0), Value(100, 1, 2, {0})}, {0, 0}, {100}},
      {"written by the same step: not handed on", {Value(100, 1, 1), Value(100, 1, 2, {0})}, {0, 1}, {100, 100}},
      {"names of nothing are ignored", {Value(8, 0, 1), Value(8, 1, 1, {-1, 7, 1})}, {0, 1}, {8, 8}},
      // v0 and v1 end at step 1; v2 (step 2) fits both and takes the
      // smaller; v3 (step 2) takes the other.
      {"best fit", {Value(100, 0, 1), Value(40, 1, 1), Value(30, 2, 2), Value(90, 2, 2)}, {0, 1, 1, 0}, {100, 40}},
      // Free buffers of 100 and 40 bytes are both too small for 120: the
      // largest one grows.
      {"largest free one grows", {Value(100, 0, 1), Value(40, 1, 1), Value(120, 2, 2)}, {0, 1, 0}, {120, 40}},
      // v2 is handed v0's buffer; v1's buffer, free at step 2, goes to v3.
      {"handed on and reused in one step",
       {Value(64, 0, 2), Value(32, 0, 1), Value(64, 2, 3, {0}), Value(16, 2, 3)},
       {0, 1, 0, 1},
       {64, 32}},
      // The same, given out of order: planned by defining step (by index within
      // one), reported by index.
      {"values in any order",
       {Value(64, 2, 3, {2}), Value(16, 2, 3), Value(64, 0, 2), Value(32, 0, 1)},
       {0, 1, 0, 1},
       {64, 32}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const BufferPlan plan = PlanBuffers(c.values);
    EXPECT_TRUE(Sound(c.values, plan));
    EXPECT_EQ(plan.buffer_of, c.buffer_of);
    EXPECT_EQ(plan.buffer_bytes, c.buffer_bytes);
  }
}

TEST(PlanBuffers, FreedBuffersServeALongChain) {
  // A chain of 1000 steps, each value read by the next two: three buffers
  // whatever its length.
  std::vector<BufferRequest> values;
  for (int s = 0; s < 1000; ++s) values.push_back(Value(static_cast<size_t>(1 + s % 7) * 100, s, s + 2));
  const BufferPlan plan = PlanBuffers(values);
  EXPECT_TRUE(Sound(values, plan));
  EXPECT_EQ(plan.buffer_bytes.size(), 3u);
}

// Random sets of values: any number defined at a step, lifetimes of any
// length, overwrite permissions that may or may not apply.
std::vector<BufferRequest> RandomValues(std::mt19937& rng, bool one_per_step) {
  const int n = 1 + static_cast<int>(rng() % 14);
  std::vector<BufferRequest> values;
  for (int v = 0; v < n; ++v) {
    const int defined = one_per_step ? v : static_cast<int>(rng() % 8);
    const int last_use = defined + static_cast<int>(rng() % 4 == 0 ? rng() % 8 : rng() % 3);
    values.push_back(Value(1 + rng() % 1000, defined, last_use));
  }
  for (int v = 0; v < n; ++v) {
    const int names = static_cast<int>(rng() % 3);
    for (int k = 0; k < names; ++k) values[static_cast<size_t>(v)].may_overwrite.push_back(static_cast<int>(rng() % (n + 1)) - (rng() % 8 == 0 ? n : 0));
  }
  std::shuffle(values.begin(), values.end(), rng);
  if (one_per_step) {
    // Keep the names pointing at the same values after the shuffle: rebuild
    // them from the defining steps, which are unique here.
    std::vector<int> at(values.size());
    for (size_t v = 0; v < values.size(); ++v) at[static_cast<size_t>(values[v].defined)] = static_cast<int>(v);
    for (BufferRequest& r : values) {
      for (int& u : r.may_overwrite) {
        if (u >= 0 && u < n) u = at[static_cast<size_t>(u)];
      }
    }
  }
  return values;
}

TEST(PlanBuffers, RandomPlansAreSound) {
  std::mt19937 rng(11);
  for (int round = 0; round < 600; ++round) {
    const bool one_per_step = round % 2 == 0;
    const std::vector<BufferRequest> values = RandomValues(rng, one_per_step);
    const BufferPlan plan = PlanBuffers(values);
    ASSERT_TRUE(Sound(values, plan)) << Describe(values);
    if (!one_per_step) continue;
    // With one value a step, a value that names a source ending at its step
    // always gets the buffer of one it names.
    for (size_t v = 0; v < values.size(); ++v) {
      bool eligible = false, shares = false;
      for (int u : values[v].may_overwrite) {
        if (u < 0 || static_cast<size_t>(u) >= values.size() || !HandedOn(values, u, static_cast<int>(v))) continue;
        eligible = true;
        shares = shares || plan.buffer_of[static_cast<size_t>(u)] == plan.buffer_of[v];
      }
      ASSERT_EQ(shares, eligible) << "v" << v << ": " << Describe(values);
    }
  }
}

}  // namespace
}  // namespace optimizer
}  // namespace caffe2
