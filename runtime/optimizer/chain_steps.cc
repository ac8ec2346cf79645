/*
 * Runs the operators of a fused chain as steps over the blocked activation layout. A step's
 * constructor records the values it reads and writes; Plan checks shapes and parameters and sets
 * the output shape that later steps plan from, so steps must be planned in the order they run. The
 * convolution keeps prepared weights between runs and needs Refresh when their parameters change,
 * while the batch norm and PRelu steps derive their per-channel data anew in each Run. Run finds
 * its buffers through the shared `values`, whose data pointers must be set by then.
 */
#include "chain_steps.h"

#include <algorithm>

#include "../operators/batch_norm_utils.h"
#include "../operators/operator_utils.h"

namespace caffe2 {
namespace optimizer {

namespace {

using kernels::BlockedShape;
using kernels::Epilogue;

std::vector<TIndex> Dims(const BlockedShape& s) { return {s.n, s.c, s.h, s.w}; }

// Per-channel values padded with zeros to whole blocks: PRelu's slope (one
// value or one per channel) or a batch norm's affine map.
void PadSlope(const TensorCPU& slope, int64_t channels, int64_t padded, std::vector<float>* out) {
  // Cleared on each call, so the padding is zero even when the vector is reused: 10 channels
  // padded to 16 fill entries 0 to 9 and leave 10 to 15 at zero, also when one slope serves all
  // channels.
  out->assign(static_cast<size_t>(padded), 0.f);
  const float* s = slope.data<float>();
  for (int64_t c = 0; c < channels; ++c) (*out)[static_cast<size_t>(c)] = slope.size() == 1 ? s[0] : s[c];
}

// What derived data was made from: tensors by address and version (every
// writer goes through mutable_data(), which renews it).
struct Stamp {
  const TensorCPU* tensor = nullptr;
  uint64_t version = 0;
  bool operator==(const Stamp& o) const { return tensor == o.tensor && version == o.version; }
};

class ConvStep final : public ChainStep {
 public:
  // sources_[0] is the convolution's input and the residuals follow in epilogue order; Plan and
  // Run walk them with an index from 1 and must keep that order. Redirect changes sources_ but not
  // def_, so values are looked up through sources_, not through def_.src or op.residual.
  explicit ConvStep(const ConvStepDef& def) : ChainStep(def.output), def_(def) {
    sources_.push_back(def.src);
    for (const auto& op : def.epilogue) {
      if (op.op == Epilogue::Op::kAddResidual) sources_.push_back(op.residual);
    }
  }

  bool AcceptsPlain(size_t i, const ChainValue& value) const override {
    // A few input channels have a direct kernel for NCHW input.
    return i == 0 && value.shape.c < 8;
  }
  // The convolution reads many input elements for one output element, so its input must survive
  // the whole run; a residual is added element by element. With sources {3, 5} value 5 may be
  // overwritten and 3 may not; with {3, 3} neither may.
  bool MayOverwrite(int v) const override {
    for (size_t i = 1; i < sources_.size(); ++i) {
      if (sources_[i] == v && v != sources_[0]) return true;
    }
    return false;
  }

  void Plan(std::vector<ChainValue>& values, const ChainParams& params, ThreadPool* pool) override {
    const ChainValue& src = values[static_cast<size_t>(sources_[0])];
    const std::vector<TIndex> x = Dims(src.shape);
    if (def_.input_batch_norm[0] >= 0) {
      const std::vector<TIndex>* bn[4];
      for (int i = 0; i < 4; ++i) bn[i] = &params.Param(def_.input_batch_norm[i]).dims();
      CheckBatchNormInputs(x, bn);
      // The pointer is not kept: the typed access makes a tensor that does not hold floats fail
      // here, in Plan, and not halfway through a run.
      for (int i = 0; i < 4; ++i) params.Param(def_.input_batch_norm[i]).data<float>();
    }
    std::vector<TIndex> y;
    const TensorCPU& W = params.Param(def_.weights);
    window_ = CheckConvInputs(def_.window, x, W.dims(),
                              def_.bias >= 0 ? &params.Param(def_.bias).dims() : nullptr, &y);
    W.data<float>();
    if (def_.bias >= 0) params.Param(def_.bias).data<float>();
    if (def_.batch_norm[0] >= 0) {
      const std::vector<TIndex>* bn[4];
      for (int i = 0; i < 4; ++i) bn[i] = &params.Param(def_.batch_norm[i]).dims();
      CheckBatchNormInputs(y, bn);
      for (int i = 0; i < 4; ++i) params.Param(def_.batch_norm[i]).data<float>();
    }
    size_t residual = 1;
    for (const auto& op : def_.epilogue) {
      if (op.op == Epilogue::Op::kPRelu) {
        const TensorCPU& slope = params.Param(op.slope);
        CheckPReluSlope(y, slope.size(), slope.dims());
        slope.data<float>();
      } else if (op.op == Epilogue::Op::kAddResidual) {
        const std::vector<TIndex> other = Dims(values[static_cast<size_t>(sources_[residual++])].shape);
        // The operands keep the order of the Sum's inputs, so the check sees them as the operator
        // would.
        if (op.residual_first) {
          CheckSumInputs({&other, &y});
        } else {
          CheckSumInputs({&y, &other});
        }
      }
    }
    const kernels::ConvProblem p = kernels::ConvProblem::Of(x, y, window_, src.plain);
    conv_.Plan(p, pool->getNumThreads());
    values[static_cast<size_t>(output_)].shape = BlockedShape{p.n, p.m, p.oh, p.ow, p.block};
    // The convolution was just planned anew, so weights prepared for the old plan cannot be kept
    // even if the tensors are unchanged. An empty list never equals the new one, which holds at
    // least the stamp of the weights, so Refresh derives them again.
    stamps_.clear();
    Refresh(params, pool);
  }

  void Refresh(const ChainParams& params, ThreadPool* pool) override {
    // Covers the parameters that go into the prepared weights; Run reads the input batch norm and
    // the PRelu slope afresh, so they need no stamp.
    std::vector<Stamp> now;
    for (int input : {def_.weights, def_.bias, def_.batch_norm[0], def_.batch_norm[1], def_.batch_norm[2],
                      def_.batch_norm[3]}) {
      if (input >= 0) now.push_back({&params.Param(input), params.Param(input).version()});
    }
    if (now == stamps_) return;
    // Emptied before the work and set after it: if something in between throws, the next Refresh
    // does not take half-made weights for current ones.
    stamps_.clear();
    const kernels::ConvProblem& p = conv_.problem();
    const float* bias = def_.bias >= 0 ? params.Param(def_.bias).data<float>() : nullptr;
    if (def_.batch_norm[0] >= 0) {
      // y = alpha * (conv + b) + beta: alpha scales the weights.
      alpha_.resize(static_cast<size_t>(p.m));
      beta_.resize(static_cast<size_t>(p.m));
      BatchNormAffine(params.Param(def_.batch_norm[0]).data<float>(), params.Param(def_.batch_norm[1]).data<float>(),
                      params.Param(def_.batch_norm[2]).data<float>(), params.Param(def_.batch_norm[3]).data<float>(),
                      def_.epsilon, p.m, alpha_.data(), beta_.data());
      // Moves the Conv's bias into the offset: with alpha 2, b 3 and beta 1 the new beta is 7, and
      // a raw result of 4 gives 2 * 4 + 7 = 15, the same as 2 * (4 + 3) + 1. Without a bias, beta
      // stays as it is.
      for (int64_t o = 0; o < p.m; ++o) beta_[static_cast<size_t>(o)] += (bias ? bias[o] : 0.f) * alpha_[static_cast<size_t>(o)];
      conv_.SetWeights(pool, params.Param(def_.weights).data<float>(), beta_.data(), alpha_.data());
    } else {
      conv_.SetWeights(pool, params.Param(def_.weights).data<float>(), bias);
    }
    stamps_ = std::move(now);
  }

  void Run(std::vector<ChainValue>& values, const ChainParams& params, ThreadPool* pool) override {
    Epilogue epilogue;
    size_t residual = 1;
    for (const auto& op : def_.epilogue) {
      // Operators are added in chain order, but one residual and one slope pointer serve the whole
      // epilogue. That is enough because GroupChain lets at most one Sum and one activation into a
      // group.
      epilogue.Add(op.op);
      if (op.op == Epilogue::Op::kAddResidual) {
        epilogue.residual = values[static_cast<size_t>(sources_[residual++])].data;
      } else if (op.op == Epilogue::Op::kPRelu) {
        const BlockedShape& out = values[static_cast<size_t>(output_)].shape;
        PadSlope(params.Param(op.slope), out.c, out.padded_channels(), &slope_);
        epilogue.slope = slope_.data();
      }
    }
    const float* in_alpha = nullptr;
    const float* in_beta = nullptr;
    if (def_.input_batch_norm[0] >= 0) {
      const BlockedShape& in = values[static_cast<size_t>(sources_[0])].shape;
      in_alpha_.assign(static_cast<size_t>(in.padded_channels()), 0.f);
      in_beta_.assign(static_cast<size_t>(in.padded_channels()), 0.f);
      const int* bn = def_.input_batch_norm;
      BatchNormAffine(params.Param(bn[0]).data<float>(), params.Param(bn[1]).data<float>(),
                      params.Param(bn[2]).data<float>(), params.Param(bn[3]).data<float>(), def_.input_epsilon, in.c,
                      in_alpha_.data(), in_beta_.data());
      in_alpha = in_alpha_.data();
      in_beta = in_beta_.data();
    }
    // scratch_ must point at scratch_bytes() of storage by now if the plan needs any; it starts
    // out null.
    conv_.Run(pool, values[static_cast<size_t>(sources_[0])].data, values[static_cast<size_t>(output_)].data, epilogue,
              in_alpha, in_beta, scratch_);
  }

  size_t scratch_bytes() const override { return conv_.scratch_bytes(); }

 private:
  const ConvStepDef def_;
  ConvWindow window_;
  kernels::Convolution conv_;
  std::vector<Stamp> stamps_;
  std::vector<float> alpha_, beta_, slope_, in_alpha_, in_beta_;
};

// The base of the element-wise steps: same shape in and out, any source may
// be overwritten.
class ElementwiseStep : public ChainStep {
 public:
  ElementwiseStep(std::vector<int> sources, int output) : ChainStep(output) { sources_ = std::move(sources); }
  bool MayOverwrite(int v) const override {
    // An output element depends only on the source elements at its own position, so writing over a
    // source destroys nothing that is still needed.
    return std::find(sources_.begin(), sources_.end(), v) != sources_.end();
  }

 protected:
  const ChainValue& Source(const std::vector<ChainValue>& values, size_t i) const {
    return values[static_cast<size_t>(sources_[i])];
  }
  void SetOutputShape(std::vector<ChainValue>& values) const {
    // The shape carries the block size too, so source and output share one offset in Run.
    values[static_cast<size_t>(output_)].shape = Source(values, 0).shape;
  }
};

class BatchNormStep final : public ElementwiseStep {
 public:
  explicit BatchNormStep(const BatchNormStepDef& def) : ElementwiseStep({def.src}, def.output), def_(def) {}

  void Plan(std::vector<ChainValue>& values, const ChainParams& params, ThreadPool* /*pool*/) override {
    const std::vector<TIndex>* bn[4];
    for (int i = 0; i < 4; ++i) bn[i] = &params.Param(def_.params[i]).dims();
    CheckBatchNormInputs(Dims(Source(values, 0).shape), bn);
    for (int i = 0; i < 4; ++i) params.Param(def_.params[i]).data<float>();
    SetOutputShape(values);
  }

  void Run(std::vector<ChainValue>& values, const ChainParams& params, ThreadPool* pool) override {
    const ChainValue& src = Source(values, 0);
    const BlockedShape& s = src.shape;
    // The kernel reads whole blocks of the map: with 10 channels in blocks of 8, block 1 reads
    // entries 8 to 15, so 10 to 15 must exist although no channel fills them.
    alpha_.assign(static_cast<size_t>(s.padded_channels()), 0.f);
    beta_.assign(static_cast<size_t>(s.padded_channels()), 0.f);
    BatchNormAffine(params.Param(def_.params[0]).data<float>(), params.Param(def_.params[1]).data<float>(),
                    params.Param(def_.params[2]).data<float>(), params.Param(def_.params[3]).data<float>(),
                    def_.epsilon, s.c, alpha_.data(), beta_.data());
    const float* x = src.data;
    float* y = values[static_cast<size_t>(output_)].data;
    ForEachRun(pool, s, [&](int64_t n, int64_t cb, int64_t first, int64_t pixels) {
      // Elements before this run: whole planes first, then one block for each pixel skipped. With
      // 2 blocks per image and a block of 8, n = 1, cb = 1 and first = 10 give 3 * plane() + 80.
      const int64_t offset = (n * s.blocks() + cb) * s.plane() + first * s.block;
      kernels::AffineRun(x + offset, y + offset, pixels, s.block, alpha_.data() + cb * s.block, beta_.data() + cb * s.block);
    });
  }

 private:
  const BatchNormStepDef def_;
  std::vector<float> alpha_, beta_;
};

class PReluStep final : public ElementwiseStep {
 public:
  // src and output number values of the chain, while slope numbers an input of the chain operator
  // and is looked up through params.
  PReluStep(int src, int slope, int output) : ElementwiseStep({src}, output), slope_input_(slope) {}

  void Plan(std::vector<ChainValue>& values, const ChainParams& params, ThreadPool* /*pool*/) override {
    const TensorCPU& slope = params.Param(slope_input_);
    CheckPReluSlope(Dims(Source(values, 0).shape), slope.size(), slope.dims());
    slope.data<float>();
    SetOutputShape(values);
  }

  void Run(std::vector<ChainValue>& values, const ChainParams& params, ThreadPool* pool) override {
    const ChainValue& src = Source(values, 0);
    const BlockedShape& s = src.shape;
    PadSlope(params.Param(slope_input_), s.c, s.padded_channels(), &slope_);
    const float* x = src.data;
    float* y = values[static_cast<size_t>(output_)].data;
    ForEachRun(pool, s, [&](int64_t n, int64_t cb, int64_t first, int64_t pixels) {
      const int64_t offset = (n * s.blocks() + cb) * s.plane() + first * s.block;
      kernels::PReluRun(x + offset, y + offset, pixels, s.block, slope_.data() + cb * s.block);
    });
  }

 private:
  const int slope_input_;
  std::vector<float> slope_;
};

class ReluStep final : public ElementwiseStep {
 public:
  ReluStep(int src, int output) : ElementwiseStep({src}, output) {}

  void Plan(std::vector<ChainValue>& values, const ChainParams&, ThreadPool*) override { SetOutputShape(values); }

  void Run(std::vector<ChainValue>& values, const ChainParams&, ThreadPool* pool) override {
    const ChainValue& src = Source(values, 0);
    const BlockedShape& s = src.shape;
    const float* x = src.data;
    float* y = values[static_cast<size_t>(output_)].data;
    ForEachRun(pool, s, [&](int64_t n, int64_t cb, int64_t first, int64_t pixels) {
      const int64_t offset = (n * s.blocks() + cb) * s.plane() + first * s.block;
      // ReLU treats all channels alike, so the run is passed as a flat count: 512 pixels in blocks
      // of 8 are 4096 floats.
      kernels::ReluRun(x + offset, y + offset, pixels * s.block);
    });
  }
};

class SumStep final : public ElementwiseStep {
 public:
  // a and b may be the same value, as GroupChain leaves Sum(x, x) a step of its own.
  SumStep(int a, int b, int output) : ElementwiseStep({a, b}, output) {}

  void Plan(std::vector<ChainValue>& values, const ChainParams&, ThreadPool*) override {
    const std::vector<TIndex> a = Dims(Source(values, 0).shape), b = Dims(Source(values, 1).shape);
    // Run uses one offset for both sources and the output, so their dims have to agree; nothing is
    // broadcast.
    CheckSumInputs({&a, &b});
    SetOutputShape(values);
  }

  void Run(std::vector<ChainValue>& values, const ChainParams&, ThreadPool* pool) override {
    const BlockedShape& s = Source(values, 0).shape;
    const float* a = Source(values, 0).data;
    const float* b = Source(values, 1).data;
    float* y = values[static_cast<size_t>(output_)].data;
    ForEachRun(pool, s, [&](int64_t n, int64_t cb, int64_t first, int64_t pixels) {
      const int64_t offset = (n * s.blocks() + cb) * s.plane() + first * s.block;
      kernels::AddRun(a + offset, b + offset, y + offset, pixels * s.block);
    });
  }
};

class ToBlockedStep final : public ChainStep {
 public:
  ToBlockedStep(int src, int output) : ChainStep(output) { sources_.push_back(src); }

  // Takes NCHW whatever the channel count; refusing it would call for the very copy that this step
  // makes.
  bool AcceptsPlain(size_t, const ChainValue&) const override { return true; }
  // Blocking moves elements to other positions, so writing over the source would destroy some that
  // are still to be read.
  bool MayOverwrite(int) const override { return false; }

  void Plan(std::vector<ChainValue>& values, const ChainParams&, ThreadPool*) override {
    BlockedShape s = values[static_cast<size_t>(sources_[0])].shape;
    s.block = kernels::ActivationBlock();
    values[static_cast<size_t>(output_)].shape = s;
  }

  void Run(std::vector<ChainValue>& values, const ChainParams&, ThreadPool* pool) override {
    const ChainValue& out = values[static_cast<size_t>(output_)];
    kernels::PlainToBlocked(pool, values[static_cast<size_t>(sources_[0])].data, out.data, out.shape);
  }
};

}  // namespace

std::unique_ptr<ChainStep> MakeConvStep(const ConvStepDef& def) { return std::make_unique<ConvStep>(def); }
std::unique_ptr<ChainStep> MakeBatchNormStep(const BatchNormStepDef& def) {
  return std::make_unique<BatchNormStep>(def);
}
std::unique_ptr<ChainStep> MakePReluStep(int src, int slope, int output) {
  return std::make_unique<PReluStep>(src, slope, output);
}
std::unique_ptr<ChainStep> MakeReluStep(int src, int output) { return std::make_unique<ReluStep>(src, output); }
std::unique_ptr<ChainStep> MakeSumStep(int a, int b, int output) { return std::make_unique<SumStep>(a, b, output); }
std::unique_ptr<ChainStep> MakeToBlockedStep(int src, int output) {
  return std::make_unique<ToBlockedStep>(src, output);
}

}  // namespace optimizer
}  // namespace caffe2
