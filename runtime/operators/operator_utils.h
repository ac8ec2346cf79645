#pragma once
// Small helpers shared by the CPU operators: aliasing checks, shape text and
// block-parallel loops on the workspace's pool.
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "caffe2/core/operator.h"
#include "caffe2/core/thread_pool.h"
#include "caffe2/core/workspace.h"

namespace caffe2 {

inline std::string DimsText(const std::vector<TIndex>& dims) {
  std::ostringstream ss;
  ss << "(";
  for (size_t i = 0; i < dims.size(); ++i) ss << (i ? ", " : "") << dims[i];
  ss << (dims.size() == 1 ? ",)" : ")");
  return ss.str();
}

// Output `output` may not be the same blob as any of `inputs`: the operator
// resizes its output before it has read those inputs.
inline void EnforceNotInPlace(const OperatorBase& op, int output, std::initializer_list<int> inputs) {
  const OperatorDef& def = op.debug_def();
  for (int input : inputs) {
    if (input < def.input_size() && output < def.output_size()) {
      CAFFE_ENFORCE(def.output(output) != def.input(input), op.type(), ": output ", output, " (",
                    def.output(output), ") cannot be input ", input, " in place");
    }
  }
}

// The `order` argument must be NCHW, the only layout of these operators.
inline void EnforceOrderNCHW(const OperatorBase& op) {
  const std::string order = op.GetSingleArgument<std::string>("order", "NCHW");
  CAFFE_ENFORCE(order != "NHWC", op.type(), ": order NHWC is not supported, only NCHW");
  CAFFE_ENFORCE(order == "NCHW", op.type(), ": unknown order \"", order, "\", only NCHW is supported");
}

// PRelu's slope: one value for all, or one per channel (axis 1) of X.
inline void CheckPReluSlope(const std::vector<TIndex>& x, TIndex slope_size, const std::vector<TIndex>& slope_dims) {
  const TIndex C = x.size() >= 2 ? x[1] : 0;
  CAFFE_ENFORCE(slope_size == 1 || (x.size() >= 2 && slope_size == C), "PRelu: the slope must hold 1 value or one per channel (",
                C, "), got ", DimsText(slope_dims), " for X ", DimsText(x));
}

// Sum's inputs all have input 0's shape.
inline void CheckSumInputs(const std::vector<const std::vector<TIndex>*>& inputs) {
  for (size_t k = 1; k < inputs.size(); ++k) {
    CAFFE_ENFORCE(*inputs[k] == *inputs[0], "Sum: input ", k, " has shape ", DimsText(*inputs[k]), ", but input 0 has ",
                  DimsText(*inputs[0]));
  }
}

// Calls fn(begin, end) on blocks covering [0, n), spread over the pool when
// there are at least two blocks of min_block items.
template <typename F>
void ParallelBlocks(ThreadPool* pool, int64_t n, int64_t min_block, F&& fn) {
  if (n <= 0) return;
  min_block = std::max<int64_t>(1, min_block);
  const int64_t max_tasks = pool ? pool->getNumThreads() : 1;
  const int64_t tasks = std::min(max_tasks, n / min_block);
  if (tasks <= 1) {
    fn(int64_t{0}, n);
    return;
  }
  // One reference captured: the pool's std::function keeps it without allocating.
  struct Blocks {
    F& fn;
    int64_t n, block;
  } blocks{fn, n, (n + tasks - 1) / tasks};
  pool->run(
      [&blocks](size_t t) {
        const int64_t begin = static_cast<int64_t>(t) * blocks.block;
        const int64_t end = std::min(blocks.n, begin + blocks.block);
        if (begin < end) blocks.fn(begin, end);
      },
      static_cast<size_t>(tasks));
}

// Element count below which a memory-bound loop is not worth spreading.
constexpr int64_t kParallelGrain = 16384;

}  // namespace caffe2
