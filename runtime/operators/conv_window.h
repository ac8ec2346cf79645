#pragma once
// The window of Conv and the pooling operators (kernel, stride, pads,
// dilation, group, global pooling; 2-D) and the output size it gives: one
// definition for the operators and for the fused chains.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "caffe2/core/operator.h"

namespace caffe2 {

struct ConvWindow {
  bool has_kernel = false;
  std::array<int, 2> kernel{};  // height, width; 0 until known
  std::array<int, 2> stride{1, 1};
  std::array<int, 2> dilation{1, 1};
  std::array<int, 4> pads{};    // top, left, bottom, right
  int group = 1;
  bool global_pooling = false;

  // Rows or columns (dim 0 or 1) that the dilated kernel spans.
  int64_t Extent(int dim) const { return static_cast<int64_t>(dilation[dim]) * (kernel[dim] - 1) + 1; }
  // Output height and width for an input of in_h x in_w; throws when the
  // dilated kernel does not fit into the padded input (`type` names the
  // operator).
  std::array<int64_t, 2> OutputHW(int64_t in_h, int64_t in_w, const std::string& type) const;
};

// The window arguments of an operator of `type`, checked: one form per
// argument, positive kernel, stride, dilation and group, pads not negative,
// no legacy_pad, and global_pooling without kernel, stride or pads.
// Throws EnforceNotMet.
ConvWindow ReadConvWindow(const ArgumentHelper& args, const std::string& type);

// Checks Conv's inputs as the operator does: X (N, C, H, W), W (M, C / group,
// kh, kw) matching the window's kernel (or giving it, when the arguments have
// none) and b, when given, of M values. Returns the window that the
// convolution runs with and sets *y to the output's dims. Throws
// EnforceNotMet.
ConvWindow CheckConvInputs(const ConvWindow& window, const std::vector<TIndex>& x, const std::vector<TIndex>& w,
                           const std::vector<TIndex>* b, std::vector<TIndex>* y);

}  // namespace caffe2
