/*
 * Turns an operator's arguments into a checked window and derives output sizes from it.
 * ReadConvWindow accepts several spellings of each argument but only one at a time, and rejects
 * values that the later arithmetic could not take, such as a stride of 0. CheckConvInputs then
 * matches that window against the actual shapes of X, W and the bias, completes the kernel from W
 * if needed, and gets the output dims from OutputHW. OutputHW therefore relies on a window that
 * has passed the first step and has a known kernel.
 */
#include "conv_window.h"

#include <cstdint>

#include "operator_utils.h"

#include <vector>

namespace caffe2 {

namespace {

// One of: `single` for both; `h` and `w`; `repeated` with two values.
// False (value left at fallback) when none is given.
bool ReadPair(const ArgumentHelper& args, const std::string& type, const char* single, const char* repeated,
              const char* h, const char* w, int fallback, std::array<int, 2>* value) {
  const bool has_single = args.HasArgument(single);
  // One of the two is enough to count as this form, so a lone kernel_h is reported below instead
  // of being ignored.
  const bool has_hw = args.HasArgument(h) || args.HasArgument(w);
  const bool has_repeated = args.HasArgument(repeated);
  // The flags add up as integers: kernel together with kernels makes 2 and throws, while none at
  // all makes 0 and leaves the fallback.
  CAFFE_ENFORCE(has_single + has_hw + has_repeated <= 1, type, ": give only one of ", single, ", ", repeated,
                " or ", h, "/", w);
  *value = {fallback, fallback};
  if (has_single) {
    const int v = args.GetSingleArgument<int>(single, fallback);
    *value = {v, v};
  } else if (has_hw) {
    CAFFE_ENFORCE(args.HasArgument(h) && args.HasArgument(w), type, ": give both ", h, " and ", w);
    *value = {args.GetSingleArgument<int>(h, fallback), args.GetSingleArgument<int>(w, fallback)};
  } else if (has_repeated) {
    const std::vector<int> v = args.GetRepeatedArgument<int>(repeated);
    CAFFE_ENFORCE_EQ(v.size(), 2u, type, ": ", repeated, " needs 2 values (height, width); only 2-D is supported");
    *value = {v[0], v[1]};
  }
  return has_single || has_hw || has_repeated;
}

// Unlike the height and width pairs, the four sides may be given in part, and a missing one is 0:
// pad_t = 1 alone gives {1, 0, 0, 0}.
std::array<int, 4> ReadPads(const ArgumentHelper& args, const std::string& type) {
  const bool has_single = args.HasArgument("pad");
  const bool has_sides =
      args.HasArgument("pad_t") || args.HasArgument("pad_l") || args.HasArgument("pad_b") || args.HasArgument("pad_r");
  const bool has_repeated = args.HasArgument("pads");
  CAFFE_ENFORCE(has_single + has_sides + has_repeated <= 1, type,
                ": give only one of pad, pads or pad_t/pad_l/pad_b/pad_r");
  std::array<int, 4> pads{};
  if (has_single) {
    pads.fill(args.GetSingleArgument<int>("pad", 0));
  } else if (has_sides) {
    pads = {args.GetSingleArgument<int>("pad_t", 0), args.GetSingleArgument<int>("pad_l", 0),
            args.GetSingleArgument<int>("pad_b", 0), args.GetSingleArgument<int>("pad_r", 0)};
  } else if (has_repeated) {
    const std::vector<int> v = args.GetRepeatedArgument<int>("pads");
    CAFFE_ENFORCE_EQ(v.size(), 4u, type, ": pads needs 4 values (top, left, bottom, right)");
    pads = {v[0], v[1], v[2], v[3]};
  }
  return pads;
}

}  // namespace

// Works per axis: pads[i] and pads[i + 2] are top and bottom for i = 0, left and right for i = 1.
// An input of 224 with pads 3 and 3, kernel 7 and stride 2 gives (230 - 7) / 2 + 1 = 112, rounding
// down. As the extent is at most the padded size, the result is at least 1.
std::array<int64_t, 2> ConvWindow::OutputHW(int64_t in_h, int64_t in_w, const std::string& type) const {
  const int64_t in[2] = {in_h, in_w};
  std::array<int64_t, 2> out{};
  for (int i = 0; i < 2; ++i) {
    const int64_t padded = in[i] + pads[i] + pads[i + 2];
    const int64_t extent = Extent(i);
    CAFFE_ENFORCE_LE(extent, padded, type, ": the kernel (extent ", extent, ") is larger than the padded input (",
                     padded, ") along the ", i == 0 ? "height" : "width");
    out[i] = (padded - extent) / stride[i] + 1;
  }
  return out;
}

ConvWindow ReadConvWindow(const ArgumentHelper& args, const std::string& type) {
  const int legacy_pad = args.GetSingleArgument<int>("legacy_pad", 0);
  CAFFE_ENFORCE_EQ(legacy_pad, 0, type, ": legacy_pad is not supported; give explicit pads");
  ConvWindow window;
  window.global_pooling = args.GetSingleArgument<bool>("global_pooling", false);
  // The fallback of 0 means that the kernel is not known yet; has_kernel tells the later checks
  // whether to expect a real value.
  window.has_kernel = ReadPair(args, type, "kernel", "kernels", "kernel_h", "kernel_w", 0, &window.kernel);
  ReadPair(args, type, "stride", "strides", "stride_h", "stride_w", 1, &window.stride);
  ReadPair(args, type, "dilation", "dilations", "dilation_h", "dilation_w", 1, &window.dilation);
  window.pads = ReadPads(args, type);
  window.group = args.GetSingleArgument<int>("group", 1);

  if (window.global_pooling) {
    CAFFE_ENFORCE(!window.has_kernel, type, ": global_pooling takes the kernel from the input; do not give one");
    CAFFE_ENFORCE(window.stride[0] == 1 && window.stride[1] == 1, type, ": global_pooling needs stride 1");
    for (int p : window.pads) CAFFE_ENFORCE_EQ(p, 0, type, ": global_pooling needs pads of 0");
  }
  for (int i = 0; i < 2; ++i) {
    if (window.has_kernel) CAFFE_ENFORCE_GT(window.kernel[i], 0, type, ": kernel must be positive");
    CAFFE_ENFORCE_GT(window.stride[i], 0, type, ": stride must be positive");
    CAFFE_ENFORCE_GT(window.dilation[i], 0, type, ": dilation must be positive");
  }
  for (int p : window.pads) CAFFE_ENFORCE_GE(p, 0, type, ": pads must not be negative");
  CAFFE_ENFORCE_GT(window.group, 0, type, ": group must be positive");
  return window;
}

ConvWindow CheckConvInputs(const ConvWindow& window, const std::vector<TIndex>& x, const std::vector<TIndex>& w,
                           const std::vector<TIndex>* b, std::vector<TIndex>* y) {
  CAFFE_ENFORCE_EQ(x.size(), 4u, "Conv: X must be 4-D (N, C, H, W), got ", DimsText(x));
  CAFFE_ENFORCE_EQ(w.size(), 4u, "Conv: W must be 4-D (M, C / group, kernel_h, kernel_w), got ", DimsText(w));
  const TIndex N = x[0], C = x[1], M = w[0];
  const int G = window.group;
  // N is left out of this check and M may be 0 too, so an empty batch passes and gives an output
  // with no elements.
  CAFFE_ENFORCE(C > 0 && x[2] > 0 && x[3] > 0, "Conv: X ", DimsText(x), " has no channels or no pixels");
  CAFFE_ENFORCE_EQ(C % G, 0, "Conv: the input channels (", C, ") are not divisible by group (", G, ")");
  CAFFE_ENFORCE_EQ(M % G, 0, "Conv: the output channels of W (", M, ") are not divisible by group (", G, ")");
  CAFFE_ENFORCE_EQ(w[1], C / G, "Conv: W ", DimsText(w), " takes ", w[1], " input channels per group, but X has ", C,
                   " channels in ", G, " group(s)");
  CAFFE_ENFORCE(w[2] > 0 && w[3] > 0, "Conv: W ", DimsText(w), " has an empty kernel");
  // The caller's window stays as it was read, so a kernel taken from this W does not bind later
  // runs with another W.
  ConvWindow run = window;
  if (window.has_kernel) {
    CAFFE_ENFORCE(w[2] == window.kernel[0] && w[3] == window.kernel[1], "Conv: W ", DimsText(w),
                  " does not match the kernel ", window.kernel[0], "x", window.kernel[1]);
  } else {
    // Checked before the casts below, which would otherwise cut a 64-bit dim down to a wrong int.
    CAFFE_ENFORCE(w[2] <= INT32_MAX && w[3] <= INT32_MAX, "Conv: W ", DimsText(w), " has too large a kernel");
    run.kernel = {static_cast<int>(w[2]), static_cast<int>(w[3])};
  }
  if (b != nullptr) {
    CAFFE_ENFORCE(b->size() == 1 && (*b)[0] == M, "Conv: the bias must hold one value per output channel (", M,
                  "), got ", DimsText(*b));
  }
  // Must use run, not window, whose kernel is still 0 when the arguments gave none.
  const auto out = run.OutputHW(x[2], x[3], "Conv");
  *y = {N, M, out[0], out[1]};
  return run;
}

}  // namespace caffe2
