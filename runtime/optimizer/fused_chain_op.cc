// The fused convolution chain: runs a run of Conv, SpatialBN, PRelu, Sum and
// Relu operators as the steps that the optimiser grouped them into
// (chain_grouping.h), on the blocked layout of the convolutions, with
// buffers shared by values whose lifetimes do not overlap. Whatever cannot
// be planned for the inputs at hand (other shapes, mismatches, missing data)
// is left to the original operators, run one by one, so that errors and
// results are theirs.
#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "../operators/dnnl_utils.h"
#include "buffer_planner.h"
#include "caffe2/core/operator.h"
#include "caffe2/core/workspace.h"
#include "chain_grouping.h"
#include "chain_ops.h"
#include "chain_steps.h"
#include "net_optimizer.h"

namespace caffe2 {
namespace optimizer {

namespace {

class FusedChainOp final : public Operator<CPUContext>, private ChainParams {
 public:
  FusedChainOp(const OperatorDef& def, Workspace* ws)
      : Operator<CPUContext>(def, ws), ws_(ws), pool_(ws->GetThreadPool()) {
    const Argument* arg = GetArgument(kSubnetArgument);
    CAFFE_ENFORCE(arg != nullptr && arg->has_n(), "A fused chain needs its operators");
    subnet_ = std::make_shared<NetDef>(arg->n());
    std::vector<const OperatorDef*> ops;
    for (const OperatorDef& op : subnet_->op()) {
      CAFFE_ENFORCE(IsChainable(op), "Fused chain: operator ", op.type(), " cannot be chained");
      ops.push_back(&op);
    }
    dataflow_ = AnalyseChain(ops, {def.input().begin(), def.input().end()}, {def.output().begin(), def.output().end()});
    CAFFE_ENFORCE_EQ(dataflow_.values(), static_cast<size_t>(def.input_size()) + ops.size(),
                     "Fused chain: an operator reads a blob that is not among the chain's inputs");
    groups_ = GroupChain(ops, dataflow_);
    // Planning needs shapes; the inputs of a created net usually have them
    // already, and what cannot be planned now is planned on the first run.
    Prepare();
  }

  bool RunOnDevice() override {
    if (!Prepare()) return RunOriginal();
    for (auto& step : steps_) step->Refresh(*this, pool_);
    for (int i = 0; i < InputSize(); ++i) {
      if (input_used_[static_cast<size_t>(i)]) values_[static_cast<size_t>(i)].data = const_cast<float*>(Input(i).data<float>());
    }
    for (auto& step : steps_) step->Run(values_, *this, pool_);
    // Visible blobs are written last: a blob may be both read and
    // redefined by the chain.
    for (int j = 0; j < OutputSize(); ++j) {
      const ChainValue& v = values_[static_cast<size_t>(dataflow_.visible_values[static_cast<size_t>(j)])];
      TensorCPU* out = Output(j);
      out->Resize(v.shape.n, v.shape.c, v.shape.h, v.shape.w);
      kernels::BlockedToPlain(pool_, v.data, out->mutable_data<float>(), v.shape);
    }
    return true;
  }

 private:
  const TensorCPU& Param(int input) const override { return const_cast<FusedChainOp*>(this)->Input(input); }

  // What the plan was made for, per input.
  struct InputKey {
    std::vector<TIndex> dims;
    bool usable = false;  // a float tensor with data
    const void* tensor = nullptr;
    uint64_t version = 0;
  };

  std::vector<InputKey> Keys() {
    std::vector<InputKey> keys(static_cast<size_t>(InputSize()));
    for (int i = 0; i < InputSize(); ++i) {
      const Blob& blob = InputBlob(i);
      InputKey& key = keys[static_cast<size_t>(i)];
      if (!blob.IsType<TensorCPU>()) continue;
      const TensorCPU& t = blob.Get<TensorCPU>();
      key.dims = t.dims();
      key.usable = t.IsType<float>() && t.size() > 0 && t.raw_data() != nullptr;
      key.tensor = &t;
      key.version = t.version();
    }
    return keys;
  }

  // Whether the current plan (or the last failure to plan) still holds.
  bool Current(const std::vector<InputKey>& keys) const {
    if (keys.size() != keys_.size()) return false;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].dims != keys_[i].dims || keys[i].usable != keys_[i].usable) return false;
      // A plan that failed is tried again when any input changes.
      if (!planned_ && (keys[i].tensor != keys_[i].tensor || keys[i].version != keys_[i].version)) return false;
    }
    return true;
  }

  // Plans for the current inputs unless the plan holds; false when these
  // inputs are for the original operators.
  bool Prepare() {
    std::vector<InputKey> keys = Keys();
    if (tried_ && Current(keys)) return planned_;
    keys_ = std::move(keys);
    tried_ = true;
    planned_ = false;
    try {
      Plan();
      planned_ = true;
    } catch (const EnforceNotMet&) {
      // Shapes, missing data or a kernel that cannot be made: the
      // operators say what is wrong, or do it their way.
      ReleasePlan();
    } catch (...) {
      ReleasePlan();
      tried_ = false;
      throw;
    }
    return planned_;
  }

  void ReleasePlan() {
    steps_.clear();
    buffers_.clear();
    scratch_ = dnnl_utils::Buffer();
    values_.clear();
  }

  // Throws EnforceNotMet when the chain cannot run these inputs.
  void Plan() {
    ReleasePlan();
    values_.assign(dataflow_.values(), ChainValue());
    input_used_.assign(static_cast<size_t>(InputSize()), false);
    // Chain inputs read as activations: 4-D float tensors with data.
    std::vector<bool> activation(static_cast<size_t>(InputSize()), false);
    for (const StepGroup& g : groups_) {
      for (int v : ActivationSources(g)) {
        if (v < InputSize()) activation[static_cast<size_t>(v)] = true;
      }
    }
    for (int i = 0; i < InputSize(); ++i) {
      if (!activation[static_cast<size_t>(i)]) continue;
      const InputKey& key = keys_[static_cast<size_t>(i)];
      CAFFE_ENFORCE(key.usable && key.dims.size() == 4, "Fused chain: input ", i, " is not a 4-D float tensor");
      for (TIndex d : key.dims) CAFFE_ENFORCE(d > 0 && d <= INT_MAX, "Fused chain: input ", i, " has an empty or huge dim");
      ChainValue& v = values_[static_cast<size_t>(i)];
      v.shape = kernels::BlockedShape{key.dims[0], key.dims[1], key.dims[2], key.dims[3], 1};
      v.plain = true;
      input_used_[static_cast<size_t>(i)] = true;
    }

    // Steps in order; a chain input that a step needs blocked gets a
    // blocked copy before its first such reader.
    std::vector<int> blocked_copy(static_cast<size_t>(InputSize()), -1);
    for (const StepGroup& g : groups_) {
      std::unique_ptr<ChainStep> step = MakeStep(g);
      for (size_t i = 0; i < step->sources().size(); ++i) {
        const int v = step->sources()[i];
        if (!values_[static_cast<size_t>(v)].plain || step->AcceptsPlain(i, values_[static_cast<size_t>(v)])) continue;
        int& copy = blocked_copy[static_cast<size_t>(v)];
        if (copy < 0) {
          copy = static_cast<int>(values_.size());
          values_.push_back(ChainValue());
          std::unique_ptr<ChainStep> to_blocked = MakeToBlockedStep(v, copy);
          to_blocked->Plan(values_, *this, pool_);
          steps_.push_back(std::move(to_blocked));
        }
        step->Redirect(i, copy);
      }
      step->Plan(values_, *this, pool_);
      steps_.push_back(std::move(step));
    }
    AssignBuffers();
  }

  // The values that a group reads as activations.
  std::vector<int> ActivationSources(const StepGroup& g) const {
    const std::vector<int>& in = dataflow_.inputs[static_cast<size_t>(g.op)];
    std::vector<int> sources;
    switch (g.kind) {
      case StepGroup::Kind::kConv: {
        sources.push_back(g.input_batch_norm >= 0 ? dataflow_.inputs[static_cast<size_t>(g.input_batch_norm)][0] : in[0]);
        int cur = dataflow_.output[static_cast<size_t>(g.batch_norm >= 0 ? g.batch_norm : g.op)];
        for (int k : g.epilogue) {
          const std::vector<int>& e = dataflow_.inputs[static_cast<size_t>(k)];
          if (subnet_->op(k).type() == "Sum") sources.push_back(e[0] == cur ? e[1] : e[0]);
          cur = dataflow_.output[static_cast<size_t>(k)];
        }
        break;
      }
      case StepGroup::Kind::kSum:
        sources = {in[0], in[1]};
        break;
      default:
        sources.push_back(in[0]);
    }
    return sources;
  }

  std::unique_ptr<ChainStep> MakeStep(const StepGroup& g) const {
    const OperatorDef& op = subnet_->op(g.op);
    const std::vector<int>& in = dataflow_.inputs[static_cast<size_t>(g.op)];
    const int out = dataflow_.output[static_cast<size_t>(g.last)];
    // A parameter is read from its blob: it must be a chain input.
    auto param = [&](int value) {
      CAFFE_ENFORCE(value < InputSize(), "Fused chain: a parameter of ", op.type(), " is made inside the chain");
      return value;
    };
    switch (g.kind) {
      case StepGroup::Kind::kConv: {
        ConvStepDef def;
        CAFFE_ENFORCE(ParseConvWindow(op, &def.window), "Fused chain: unexpected Conv arguments");
        def.src = in[0];
        if (g.input_batch_norm >= 0) {
          const std::vector<int>& bn = dataflow_.inputs[static_cast<size_t>(g.input_batch_norm)];
          CAFFE_ENFORCE(ParseBatchNorm(subnet_->op(g.input_batch_norm), &def.input_epsilon),
                        "Fused chain: unexpected SpatialBN");
          for (int i = 0; i < 4; ++i) def.input_batch_norm[i] = param(bn[static_cast<size_t>(1 + i)]);
          def.src = bn[0];
        }
        def.weights = param(in[1]);
        def.bias = in.size() > 2 ? param(in[2]) : -1;
        int cur = dataflow_.output[static_cast<size_t>(g.op)];
        if (g.batch_norm >= 0) {
          const std::vector<int>& bn = dataflow_.inputs[static_cast<size_t>(g.batch_norm)];
          CAFFE_ENFORCE(ParseBatchNorm(subnet_->op(g.batch_norm), &def.epsilon), "Fused chain: unexpected SpatialBN");
          for (int i = 0; i < 4; ++i) def.batch_norm[i] = param(bn[static_cast<size_t>(1 + i)]);
          cur = dataflow_.output[static_cast<size_t>(g.batch_norm)];
        }
        for (int k : g.epilogue) {
          const std::vector<int>& e = dataflow_.inputs[static_cast<size_t>(k)];
          const std::string& type = subnet_->op(k).type();
          ConvStepDef::EpilogueOp step_op;
          if (type == "Relu") {
            step_op.op = kernels::Epilogue::Op::kRelu;
          } else if (type == "PRelu") {
            step_op.op = kernels::Epilogue::Op::kPRelu;
            step_op.slope = param(e[1]);
          } else {
            step_op.op = kernels::Epilogue::Op::kAddResidual;
            step_op.residual_first = e[0] != cur;
            step_op.residual = step_op.residual_first ? e[0] : e[1];
          }
          def.epilogue.push_back(step_op);
          cur = dataflow_.output[static_cast<size_t>(k)];
        }
        def.output = out;
        return MakeConvStep(def);
      }
      case StepGroup::Kind::kBatchNorm: {
        BatchNormStepDef def;
        CAFFE_ENFORCE(ParseBatchNorm(op, &def.epsilon), "Fused chain: unexpected SpatialBN");
        def.src = in[0];
        for (int i = 0; i < 4; ++i) def.params[i] = param(in[static_cast<size_t>(1 + i)]);
        def.output = out;
        return MakeBatchNormStep(def);
      }
      case StepGroup::Kind::kPRelu:
        return MakePReluStep(in[0], param(in[1]), out);
      case StepGroup::Kind::kRelu:
        return MakeReluStep(in[0], out);
      case StepGroup::Kind::kSum:
        return MakeSumStep(in[0], in[1], out);
    }
    CAFFE_THROW("Fused chain: unknown step");
  }

  // Gives every internal value a buffer (buffer_planner.h).
  void AssignBuffers() {
    const int steps = static_cast<int>(steps_.size());
    std::vector<BufferRequest> requests(values_.size());
    std::vector<bool> internal(values_.size(), false);
    for (int s = 0; s < steps; ++s) {
      const ChainStep& step = *steps_[static_cast<size_t>(s)];
      const int v = step.output();
      internal[static_cast<size_t>(v)] = true;
      requests[static_cast<size_t>(v)].bytes = static_cast<size_t>(values_[static_cast<size_t>(v)].shape.bytes());
      requests[static_cast<size_t>(v)].defined = s;
      requests[static_cast<size_t>(v)].last_use = s;
      for (int u : step.sources()) {
        requests[static_cast<size_t>(u)].last_use = s;
        if (step.MayOverwrite(u)) requests[static_cast<size_t>(v)].may_overwrite.push_back(u);
      }
    }
    for (int v : dataflow_.visible_values) {
      if (v >= 0) requests[static_cast<size_t>(v)].last_use = steps;
    }
    // Chain inputs keep their blobs: plan only internal values.
    std::vector<int> index;
    std::vector<BufferRequest> planned;
    for (size_t v = 0; v < values_.size(); ++v) {
      if (!internal[v]) continue;
      BufferRequest r = requests[v];
      std::vector<int> overwrite;
      for (int u : r.may_overwrite) {
        if (internal[static_cast<size_t>(u)]) overwrite.push_back(u);
      }
      r.may_overwrite = std::move(overwrite);
      index.push_back(static_cast<int>(v));
      planned.push_back(std::move(r));
    }
    // may_overwrite names values; renumber to positions in `planned`.
    std::vector<int> position(values_.size(), -1);
    for (size_t k = 0; k < index.size(); ++k) position[static_cast<size_t>(index[k])] = static_cast<int>(k);
    for (BufferRequest& r : planned) {
      for (int& u : r.may_overwrite) u = position[static_cast<size_t>(u)];
    }
    const BufferPlan plan = PlanBuffers(planned);
    buffers_.clear();
    for (size_t bytes : plan.buffer_bytes) buffers_.emplace_back(bytes);
    for (size_t k = 0; k < index.size(); ++k) {
      values_[static_cast<size_t>(index[k])].data = buffers_[static_cast<size_t>(plan.buffer_of[k])].data();
    }
    // One scratch for all steps: they run one after another.
    size_t scratch = 0;
    for (const auto& step : steps_) scratch = std::max(scratch, step->scratch_bytes());
    scratch_.Resize(scratch);
    for (auto& step : steps_) step->set_scratch(scratch > 0 ? scratch_.data() : nullptr);
  }

  // The operators the chain stands for, made on first need and run as the
  // net would have run them.
  bool RunOriginal() {
    if (original_.empty()) {
      for (const OperatorDef& op : subnet_->op()) {
        // Each pointer shares ownership of the whole subnet_ while pointing at one operator in it,
        // so the definition lives as long as the operator made from it.
        original_.push_back(CreateOperator(std::shared_ptr<const OperatorDef>(subnet_, &op), ws_));
      }
    }
    for (auto& op : original_) {
      // Stops at the first operator that reports failure, so later ones do not run on its output.
      if (!op->Run()) return false;
    }
    return true;
  }

  Workspace* ws_;
  ThreadPool* pool_;
  std::shared_ptr<NetDef> subnet_;
  ChainDataflow dataflow_;
  std::vector<StepGroup> groups_;
  std::vector<InputKey> keys_;
  bool tried_ = false, planned_ = false;
  std::vector<ChainValue> values_;
  std::vector<bool> input_used_;
  std::vector<std::unique_ptr<ChainStep>> steps_;
  std::vector<dnnl_utils::Buffer> buffers_;
  dnnl_utils::Buffer scratch_;
  std::vector<std::unique_ptr<OperatorBase>> original_;
};

}  // namespace

OPERATOR_SCHEMA(_FusedConvChain).NumInputs(1, INT_MAX).NumOutputs(1, INT_MAX);
REGISTER_CPU_OPERATOR(_FusedConvChain, FusedChainOp);

}  // namespace optimizer
}  // namespace caffe2
