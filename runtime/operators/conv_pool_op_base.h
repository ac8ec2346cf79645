/*
 * Parses and checks the window arguments once, at construction, and offers derived operators the
 * output size for a given input. The constructor fills the fields through ReadPair and ReadPads,
 * then checks them together, so a derived operator starts with positive strides and dilations and
 * with pads of 0 or more. Under global pooling kernel_ is still 0 at that point: the derived class
 * must set it from the input before it calls OutputHW.
 */
#pragma once
// Window arguments shared by Conv and the pooling operators: kernel, stride,
// pads, dilation, group, order, global pooling; 2-D, NCHW.
#include <array>
#include <string>
#include <vector>

#include "caffe2/core/operator.h"
#include "operator_utils.h"

namespace caffe2 {

template <class Context>
class ConvPoolOpBase : public Operator<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;

  ConvPoolOpBase(const OperatorDef& def, Workspace* ws) : Operator<Context>(def, ws) {
    const std::string& type = def.type();
    EnforceOrderNCHW(*this);
    const int legacy_pad = this->template GetSingleArgument<int>("legacy_pad", 0);
    CAFFE_ENFORCE_EQ(legacy_pad, 0, type, ": legacy_pad is not supported; give explicit pads");

    global_pooling_ = this->template GetSingleArgument<bool>("global_pooling", false);
    // The fallback of 0 is not a usable kernel. has_kernel_ records whether one was given, and the
    // positivity check below applies only then, which leaves it to each derived operator to decide
    // if a kernel is required.
    has_kernel_ = ReadPair("kernel", "kernels", "kernel_h", "kernel_w", 0, &kernel_);
    ReadPair("stride", "strides", "stride_h", "stride_w", 1, &stride_);
    ReadPair("dilation", "dilations", "dilation_h", "dilation_w", 1, &dilation_);
    ReadPads();
    group_ = this->template GetSingleArgument<int>("group", 1);

    // The window is the whole input, so there is a single position for it. A stride or pad that
    // would have no sensible effect is refused instead of being ignored.
    if (global_pooling_) {
      CAFFE_ENFORCE(!has_kernel_, type, ": global_pooling takes the kernel from the input; do not give one");
      CAFFE_ENFORCE(stride_[0] == 1 && stride_[1] == 1, type, ": global_pooling needs stride 1");
      for (int p : pads_) CAFFE_ENFORCE_EQ(p, 0, type, ": global_pooling needs pads of 0");
    }
    for (int i = 0; i < 2; ++i) {
      if (has_kernel_) CAFFE_ENFORCE_GT(kernel_[i], 0, type, ": kernel must be positive");
      CAFFE_ENFORCE_GT(stride_[i], 0, type, ": stride must be positive");
      CAFFE_ENFORCE_GT(dilation_[i], 0, type, ": dilation must be positive");
    }
    for (int p : pads_) CAFFE_ENFORCE_GE(p, 0, type, ": pads must not be negative");
    CAFFE_ENFORCE_GT(group_, 0, type, ": group must be positive");
  }

 protected:
  // Output height and width for an input of in_h x in_w with the current
  // kernel; the dilated kernel must fit into the padded input.
  std::array<TIndex, 2> OutputHW(TIndex in_h, TIndex in_w) const {
    const TIndex in[2] = {in_h, in_w};
    std::array<TIndex, 2> out{};
    for (int i = 0; i < 2; ++i) {
      // Index i is the leading pad (top or left) and i + 2 the trailing one (bottom or right) of
      // the same dimension.
      const TIndex padded = in[i] + pads_[i] + pads_[i + 2];
      // Taps spaced d apart span d * (k - 1) + 1 positions: k = 3 with d = 2 spans 5. The cast
      // comes first so that the product is formed in TIndex, not int.
      const TIndex extent = static_cast<TIndex>(dilation_[i]) * (kernel_[i] - 1) + 1;
      CAFFE_ENFORCE_LE(extent, padded, this->type(), ": the kernel (extent ", extent,
                       ") is larger than the padded input (", padded, ") along the ",
                       i == 0 ? "height" : "width");
      // The division rounds down, dropping a last window that would run past the end: height 224
      // with pads 3 and 3, kernel 7 and stride 2 gives (230 - 7) / 2 + 1 = 112. The check above
      // keeps the numerator from being negative.
      out[i] = (padded - extent) / stride_[i] + 1;
    }
    return out;
  }

  bool global_pooling_ = false;
  bool has_kernel_ = false;
  // Height first, then width, as in stride_ and dilation_.
  std::array<int, 2> kernel_{};
  std::array<int, 2> stride_{};
  std::array<int, 2> dilation_{};
  std::array<int, 4> pads_{};  // top, left, bottom, right
  int group_ = 1;

 private:
  // One of: `single` for both; `h` and `w`; `repeated` with two values.
  // False (value left at fallback) when none is given.
  bool ReadPair(const char* single, const char* repeated, const char* h, const char* w, int fallback,
                std::array<int, 2>* value) {
    const std::string& type = this->type();
    const bool has_single = this->HasArgument(single);
    const bool has_hw = this->HasArgument(h) || this->HasArgument(w);
    const bool has_repeated = this->HasArgument(repeated);
    // The flags add up as integers, so two forms given together fail even if their values agree.
    CAFFE_ENFORCE(has_single + has_hw + has_repeated <= 1, type, ": give only one of ", single, ", ", repeated,
                  " or ", h, "/", w);
    *value = {fallback, fallback};
    if (has_single) {
      const int v = this->template GetSingleArgument<int>(single, fallback);
      *value = {v, v};
    } else if (has_hw) {
      CAFFE_ENFORCE(this->HasArgument(h) && this->HasArgument(w), type, ": give both ", h, " and ", w);
      *value = {this->template GetSingleArgument<int>(h, fallback), this->template GetSingleArgument<int>(w, fallback)};
    } else if (has_repeated) {
      const std::vector<int> v = this->template GetRepeatedArgument<int>(repeated);
      CAFFE_ENFORCE_EQ(v.size(), 2u, type, ": ", repeated, " needs 2 values (height, width); only 2-D is supported");
      *value = {v[0], v[1]};
    }
    return has_single || has_hw || has_repeated;
  }

  // With none of the forms given, pads_ keeps its initial zeros.
  void ReadPads() {
    const std::string& type = this->type();
    const bool has_single = this->HasArgument("pad");
    // One side is enough to select this form and the others become 0, unlike ReadPair, which
    // insists on both h and w. For example, pad_l = 1 alone gives {0, 1, 0, 0}.
    const bool has_sides =
        this->HasArgument("pad_t") || this->HasArgument("pad_l") || this->HasArgument("pad_b") || this->HasArgument("pad_r");
    const bool has_repeated = this->HasArgument("pads");
    CAFFE_ENFORCE(has_single + has_sides + has_repeated <= 1, type,
                  ": give only one of pad, pads or pad_t/pad_l/pad_b/pad_r");
    if (has_single) {
      pads_.fill(this->template GetSingleArgument<int>("pad", 0));
    } else if (has_sides) {
      pads_ = {this->template GetSingleArgument<int>("pad_t", 0), this->template GetSingleArgument<int>("pad_l", 0),
               this->template GetSingleArgument<int>("pad_b", 0), this->template GetSingleArgument<int>("pad_r", 0)};
    } else if (has_repeated) {
      const std::vector<int> v = this->template GetRepeatedArgument<int>("pads");
      CAFFE_ENFORCE_EQ(v.size(), 4u, type, ": pads needs 4 values (top, left, bottom, right)");
      pads_ = {v[0], v[1], v[2], v[3]};
    }
  }
};

}  // namespace caffe2
