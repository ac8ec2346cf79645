#pragma once

#include <cstddef>
#include <functional>

namespace internal {

// Runs body(i) for every i in [0, count) and returns when all have run; the
// calls may run on several threads at once.
using ParallelFor =
    std::function<void(std::size_t count, std::function<void(std::size_t)> const& body)>;

}  // namespace internal
