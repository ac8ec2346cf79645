/*
 * Assigns values with known lifetimes to reusable buffers, greedily in order of definition. At
 * each step, buffers of ended values become free; the new value then takes over an input it may
 * overwrite, or else a free buffer, or else a new one. Buffers only grow, so each ends up as large
 * as its largest value.
 */
#include "buffer_planner.h"

#include <algorithm>
#include <numeric>

namespace caffe2 {
namespace optimizer {

BufferPlan PlanBuffers(const std::vector<BufferRequest>& values) {
  BufferPlan plan;
  plan.buffer_of.assign(values.size(), -1);
  std::vector<int> order(values.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return values[a].defined < values[b].defined; });

  std::vector<int> free_buffers;
  std::vector<int> live;  // values holding a buffer
  std::vector<bool> handed_on(values.size(), false);
  for (int v : order) {
    const BufferRequest& r = values[v];
    // Values that ended before this step give their buffers back.
    for (size_t i = 0; i < live.size();) {
      const int u = live[i];
      // Strictly less: a value last used at this step is still being read, so its buffer is shared
      // only through may_overwrite.
      if (values[u].last_use < r.defined) {
        if (!handed_on[u]) free_buffers.push_back(plan.buffer_of[u]);
        live.erase(live.begin() + static_cast<long>(i));
      } else {
        ++i;
      }
    }
    int buffer = -1;
    for (int u : r.may_overwrite) {
      if (u < 0 || static_cast<size_t>(u) >= values.size() || plan.buffer_of[u] < 0 || handed_on[u]) continue;
      if (values[u].last_use != r.defined || values[u].defined >= r.defined) continue;
      // Still live at this step: it ends here, so this value takes over.
      if (std::find(live.begin(), live.end(), u) == live.end()) continue;
      buffer = plan.buffer_of[u];
      // The buffer now belongs to the new value, so the old one must not free it.
      handed_on[u] = true;
      plan.buffer_bytes[buffer] = std::max(plan.buffer_bytes[buffer], r.bytes);
      break;
    }
    if (buffer < 0) {
      int best = -1;
      for (size_t i = 0; i < free_buffers.size(); ++i) {
        const size_t size = plan.buffer_bytes[free_buffers[i]];
        // The tightest fit wins: of 64, 128 and 256 free bytes, a request for 100 takes 128.
        if (size >= r.bytes && (best < 0 || size < plan.buffer_bytes[free_buffers[best]])) best = static_cast<int>(i);
      }
      if (best < 0) {
        for (size_t i = 0; i < free_buffers.size(); ++i) {
          // Nothing fits, so the largest is grown, which adds the fewest bytes.
          if (best < 0 || plan.buffer_bytes[free_buffers[i]] > plan.buffer_bytes[free_buffers[best]]) {
            best = static_cast<int>(i);
          }
        }
      }
      if (best >= 0) {
        buffer = free_buffers[best];
        free_buffers.erase(free_buffers.begin() + best);
        plan.buffer_bytes[buffer] = std::max(plan.buffer_bytes[buffer], r.bytes);
      } else {
        plan.buffer_bytes.push_back(r.bytes);
        buffer = static_cast<int>(plan.buffer_bytes.size()) - 1;
      }
    }
    plan.buffer_of[v] = buffer;
    live.push_back(v);
  }
  return plan;
}

}  // namespace optimizer
}  // namespace caffe2
