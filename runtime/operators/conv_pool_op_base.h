#pragma once
// The base of Conv and the pooling operators: their window (conv_window.h),
// read and checked once; 2-D, NCHW.
#include "caffe2/core/operator.h"
#include "conv_window.h"
#include "operator_utils.h"

namespace caffe2 {

template <class Context>
class ConvPoolOpBase : public Operator<Context> {
 public:
  USE_OPERATOR_CONTEXT_FUNCTIONS;

  ConvPoolOpBase(const OperatorDef& def, Workspace* ws)
      : Operator<Context>(def, ws),
        window_((EnforceOrderNCHW(*this), ReadConvWindow(ArgumentHelper(def), def.type()))) {}

 protected:
  std::array<int64_t, 2> OutputHW(int64_t in_h, int64_t in_w) const {
    return window_.OutputHW(in_h, in_w, this->type());
  }

  ConvWindow window_;
};

}  // namespace caffe2
