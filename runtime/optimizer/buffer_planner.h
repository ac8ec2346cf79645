#pragma once
// Shares buffers between the values of a sequence of steps whose lifetimes
// do not overlap; a pure function of the values' sizes and lifetimes.
#include <cstddef>
#include <vector>

namespace caffe2 {
namespace optimizer {

struct BufferRequest {
  size_t bytes = 0;
  int defined = 0;      // the step that writes the value
  int last_use = 0;     // the last step that reads it (>= defined; defined when none does)
  // Values whose buffer the defining step may write in place, when the
  // step is their last use (an element-wise step over its source, say).
  std::vector<int> may_overwrite;
};

struct BufferPlan {
  std::vector<int> buffer_of;        // per value
  std::vector<size_t> buffer_bytes;  // per buffer
};

// Values are indexed as given; they need not be ordered. A value's buffer
// is never given to another value while the first is live: from the step
// that defines it to its last use, both included, except that a value that
// one of may_overwrite names and that ends at this step hands its buffer on.
// Free buffers are reused best fit; when none is large enough, the largest
// free one grows.
BufferPlan PlanBuffers(const std::vector<BufferRequest>& values);

}  // namespace optimizer
}  // namespace caffe2
