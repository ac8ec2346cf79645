#pragma once
// The steps that a fused chain runs. Each plans itself for the shapes at
// hand (checking its inputs as its operators would, so that a mismatch
// sends the chain back to the operators and their error) and runs on the
// pool over the blocked activation layout.
#include <memory>
#include <vector>

#include "../kernels/blocked_kernels.h"
#include "../kernels/convolution.h"
#include "caffe2/core/tensor.h"
#include "caffe2/core/thread_pool.h"

namespace caffe2 {
namespace optimizer {

// A value of the chain while it runs: a chain input (NCHW, in its blob) or
// an internal value (blocked, in a buffer of the chain).
struct ChainValue {
  kernels::BlockedShape shape;
  bool plain = false;
  float* data = nullptr;
};

// What a step reads besides values: the chain operator's inputs.
class ChainParams {
 public:
  virtual ~ChainParams() = default;
  virtual const TensorCPU& Param(int input) const = 0;
};

class ChainStep {
 public:
  explicit ChainStep(int output) : output_(output) {}
  virtual ~ChainStep() = default;
  ChainStep(const ChainStep&) = delete;
  ChainStep& operator=(const ChainStep&) = delete;

  // The values read; the value written.
  const std::vector<int>& sources() const { return sources_; }
  int output() const { return output_; }
  // Whether source i may be NCHW as it is (else the chain gives it a
  // blocked copy first).
  virtual bool AcceptsPlain(size_t /*i*/, const ChainValue& /*value*/) const { return false; }
  // Whether the output may be written over source value v, read by nothing
  // after this step.
  virtual bool MayOverwrite(int v) const = 0;

  // Checks the inputs as the step's operators do (EnforceNotMet), sets the
  // output's shape and makes what running needs.
  virtual void Plan(std::vector<ChainValue>& values, const ChainParams& params, ThreadPool* pool) = 0;
  // Derives again what was derived from parameters that changed.
  virtual void Refresh(const ChainParams& /*params*/, ThreadPool* /*pool*/) {}
  // Storage that a run needs for itself only, after Plan; the chain gives
  // every step the same, as steps run one at a time.
  virtual size_t scratch_bytes() const { return 0; }
  void set_scratch(float* scratch) { scratch_ = scratch; }
  virtual void Run(std::vector<ChainValue>& values, const ChainParams& params, ThreadPool* pool) = 0;

  // Points source i at another value (a blocked copy of a chain input).
  void Redirect(size_t i, int value) { sources_[i] = value; }

 protected:
  std::vector<int> sources_;
  const int output_;
  float* scratch_ = nullptr;
};

// What a convolution step is made of: the SpatialBN of its input, the
// Conv, the SpatialBN folded into it, and its epilogue.
struct ConvStepDef {
  int src = -1;                 // value
  int input_batch_norm[4] = {-1, -1, -1, -1};  // scale, bias, mean, var inputs; -1 for none
  float input_epsilon = 0.f;
  int weights = -1, bias = -1;  // inputs; bias -1 for none
  ConvWindow window;
  int batch_norm[4] = {-1, -1, -1, -1};  // scale, bias, mean, var inputs; -1 for none
  float epsilon = 0.f;
  struct EpilogueOp {
    kernels::Epilogue::Op op;
    int residual = -1;  // kAddResidual: the value added
    bool residual_first = false;  // kAddResidual: the Sum's input 0 is the residual
    int slope = -1;     // kPRelu: the slope input
  };
  std::vector<EpilogueOp> epilogue;
  int output = -1;  // value
};

struct BatchNormStepDef {
  int src = -1;
  int params[4] = {-1, -1, -1, -1};  // scale, bias, mean, var inputs
  float epsilon = 0.f;
  int output = -1;
};

std::unique_ptr<ChainStep> MakeConvStep(const ConvStepDef& def);
std::unique_ptr<ChainStep> MakeBatchNormStep(const BatchNormStepDef& def);
std::unique_ptr<ChainStep> MakePReluStep(int src, int slope, int output);
std::unique_ptr<ChainStep> MakeReluStep(int src, int output);
std::unique_ptr<ChainStep> MakeSumStep(int a, int b, int output);
// A blocked copy of an NCHW value.
std::unique_ptr<ChainStep> MakeToBlockedStep(int src, int output);

// Splits every channel plane of shape into pieces and calls
// fn(n, cb, first pixel, pixels) for each, spread over the pool.
template <typename F>
void ForEachRun(ThreadPool* pool, const kernels::BlockedShape& shape, F&& fn) {
  const int64_t pixels = shape.h * shape.w;
  const int64_t planes = shape.n * shape.blocks();
  // About four pieces a thread, none below 4096 floats.
  const int64_t want = 4 * static_cast<int64_t>(pool->getNumThreads());
  int64_t pieces = std::max<int64_t>(1, (want + planes - 1) / planes);
  pieces = std::min(pieces, std::max<int64_t>(1, pixels * shape.block / 4096));
  const int64_t step = (pixels + pieces - 1) / pieces;
  pieces = (pixels + step - 1) / step;
  pool->run(
      [&](size_t t) {
        const int64_t plane = static_cast<int64_t>(t) / pieces, piece = static_cast<int64_t>(t) % pieces;
        const int64_t begin = piece * step;
        fn(plane / shape.blocks(), plane % shape.blocks(), begin, std::min(step, pixels - begin));
      },
      static_cast<size_t>(planes * pieces));
}

}  // namespace optimizer
}  // namespace caffe2
