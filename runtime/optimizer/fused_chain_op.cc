// The fused convolution chain: runs a run of Conv, SpatialBN, PRelu, Sum and
// Relu operators on oneDNN with the layouts the convolutions prefer, batch
// norms folded into the convolution before them, ReLU and residual
// sums as post-ops, and intermediate buffers shared by values whose lifetimes
// do not overlap. Whatever it cannot plan for the shapes at hand (unusual
// shapes, mismatches) it leaves to the original operators, which it then runs
// one by one, so that errors and results are theirs.
#include <oneapi/dnnl/dnnl.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "caffe2/core/operator.h"
#include "caffe2/core/workspace.h"
#include "chain_ops.h"
#include "net_optimizer.h"

namespace caffe2 {
namespace optimizer {

namespace {

using dnnl::memory;
using tag = dnnl::memory::format_tag;

// Plans and runs a subnet of operators as one. The constructor builds the graph once: BuildGraph
// gives each definition of a blob its own Value, and PlanFusion groups operators into
// graph_steps_, which do not depend on shapes. On each run Prepare checks the input shapes and,
// when they are new, has Plan turn a copy of graph_steps_ into steps_ with layouts, buffers and
// packed weights. RunOnDevice then refreshes stale weights, binds input memories, executes steps_
// in order and copies visible values out. Steps name values by index into values_, and the
// memories share this one engine.
const dnnl::engine& ChainEngine() {
  static const dnnl::engine engine(dnnl::engine::kind::cpu, 0);
  return engine;
}

// Buffers come from std::aligned_alloc, so they have to go back through std::free and not delete.
struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
using Buffer = std::unique_ptr<void, FreeDeleter>;

// std::aligned_alloc wants a size that is a multiple of the alignment, so the request is rounded
// up to 64: 100 bytes become (100 + 63) / 64 * 64 = 128. Zero counts as one byte and yields 64, so
// a null result always means failure.
Buffer AllocateBuffer(size_t bytes) {
  const size_t rounded = (std::max<size_t>(bytes, 1) + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, rounded);
  if (p == nullptr) throw std::bad_alloc();
  return Buffer(p);
}

// Thrown while planning when the chain cannot run these shapes itself.
struct Unplannable {};

// Leaves planning by throwing Unplannable, which Prepare turns into a fallback to the original
// operators. The do/while makes it one statement, so it can follow an if without braces.
#define PLAN_CHECK(cond) \
  do {                   \
    if (!(cond)) throw Unplannable{}; \
  } while (0)

// A value: one definition of a blob inside the chain (or a chain input).
struct Value {
  // Chain inputs are the first values created, so for them this index equals the value's own index
  // in values_.
  int chain_input = -1;    // index into the operator's inputs, or -1
  int visible_output = -1; // index into the operator's outputs, or -1
  // Counts input slots, not operators: a Sum that adds a value to itself counts twice, which keeps
  // SoleReader from fusing it.
  int readers = 0;
  // Empty until the step that produces the value has been planned; ReleasePlan empties it again.
  memory::dims dims;
  memory::desc desc;
  int buffer = -1;         // index into buffers_, internal values only
  // Does not own its data: it wraps either an entry of buffers_ or, for a chain input, a blob
  // whose pointer is set on every run. It stays empty for inputs read only as parameters.
  memory mem;
};

enum class StepKind { kConv, kBatchNorm, kPRelu, kRelu, kSum, kReorder };

// One thing the chain executes. Operands index values; params index chain
// inputs (weights and the like).
struct Step {
  // Decides which of the fields below mean anything; those that do not apply keep -1 or their
  // default.
  StepKind kind;
  int src = -1, src2 = -1, dst = -1;
  // Conv
  int weights = -1, bias = -1;
  // For a Conv these are chain input indices from the start. For a separate SpatialBN step
  // graph_steps_ holds value indices, and PlanStep converts them in its copy.
  int bn[4] = {-1, -1, -1, -1};  // scale, bias, mean, var
  float bn_epsilon = 0.f;
  ConvWindow window;
  bool relu = false;
  // Added after the ReLU, if there is one. PlanFusion sets it on Conv steps only; a Sum that is
  // its own step uses src2.
  int sum_operand = -1;           // value added by the sum post-op
  // SpatialBN (bn[]), PRelu (slope)
  int slope = -1;

  dnnl::primitive primitive;
  // The packed memories own storage and are filled by DeriveWeights. slope_mem and param_mem own
  // none and are pointed at the parameter blobs before each execution.
  memory packed_weights, packed_bias, slope_mem, param_mem[4];
  // Set by AssignBuffers when dst shares the operand's buffer; otherwise Execute first copies the
  // operand into dst.
  bool sum_in_place = false;
  // What the packed weights were derived from.
  struct Source {
    const TensorCPU* tensor = nullptr;
    uint64_t version = 0;
  };
  // One entry for each parameter present, in the order weights, bias, bn[0..3]. DeriveWeights and
  // RefreshWeights have to walk that same order, since entries are matched by position.
  std::vector<Source> sources;
};

// Holds a graph fixed at construction and a plan that belongs to one set of input shapes. When the
// plan cannot be made, the same object runs the subnet's operators through RunOriginal instead.
class FusedChainOp final : public Operator<CPUContext> {
 public:
  FusedChainOp(const OperatorDef& def, Workspace* ws) : Operator<CPUContext>(def, ws), ws_(ws) {
    const Argument* arg = GetArgument(kSubnetArgument);
    CAFFE_ENFORCE(arg != nullptr && arg->has_n(), "A fused chain needs its operators");
    subnet_ = std::make_shared<NetDef>(arg->n());
    BuildGraph(def);
    // Planning needs shapes; the inputs of a created net usually have them
    // already, and what cannot be planned now is planned on the first run.
    try {
      Prepare();
    } catch (const std::exception&) {
      // With unplannable_ still false, the next Prepare tries again even if the shapes are
      // unchanged.
      planned_ = false;
    }
  }

  bool RunOnDevice() override {
    if (!Prepare()) return RunOriginal();
    try {
      // Has to come after Prepare, which may have replaced steps_, and before any Conv executes
      // with its packed copies.
      RefreshWeights();
      for (size_t i = 0; i < values_.size(); ++i) {
        Value& v = values_[i];
        if (v.chain_input >= 0 && v.mem) {
          // Blobs may have been reallocated since the last run, so the pointers are taken afresh.
          // The const_cast only satisfies the oneDNN interface: buffers are never assigned to
          // chain inputs, so no step writes through this handle.
          v.mem.set_data_handle(const_cast<float*>(InputTensor(v.chain_input).data<float>()));
        }
      }
      // steps_ is already in dependency order, with each reorder placed before the step that needs
      // it.
      for (Step& step : steps_) Execute(step);
      // Visible blobs are written last: a blob may be both read and
      // redefined by the chain.
      for (size_t j = 0; j < visible_values_.size(); ++j) {
        Value& v = values_[visible_values_[j]];
        TensorCPU* out = Output(static_cast<int>(j));
        out->Resize(std::vector<TIndex>(v.dims.begin(), v.dims.end()));
        memory plain(PlainDesc(v.dims), ChainEngine(), out->mutable_data<float>());
        // The value may be in a blocked layout chosen by a convolution, while the blob has to be
        // plain NCHW. Even with equal layouts this copy is needed, because the value lives in a
        // private buffer.
        dnnl::reorder(v.mem, plain).execute(stream_, v.mem, plain);
      }
      // Nothing may return to the net before the work submitted to the stream has finished writing
      // the outputs.
      stream_.wait();
    } catch (const dnnl::error& err) {
      CAFFE_THROW("oneDNN failed in a fused chain: ", err.what());
    }
    return true;
  }

 private:
  static memory::desc PlainDesc(const memory::dims& dims) {
    return memory::desc(dims, memory::data_type::f32, tag::nchw);
  }

  const TensorCPU& InputTensor(int index) { return Input(index); }

  // ------------------------------------------------------------ the graph

  void BuildGraph(const OperatorDef& def) {
    // Maps each blob name to its latest definition while the operators are walked in order. An
    // operator that writes over its own input reads the old value and creates a new one, so names
    // reused inside the chain do not clash.
    std::map<std::string, int> current;
    for (int i = 0; i < def.input_size(); ++i) {
      Value v;
      v.chain_input = i;
      current[def.input(i)] = NewValue(std::move(v));
    }
    op_values_.resize(subnet_->op_size());
    for (int k = 0; k < subnet_->op_size(); ++k) {
      const OperatorDef& op = subnet_->op(k);
      for (const std::string& input : op.input()) {
        auto it = current.find(input);
        CAFFE_ENFORCE(it != current.end(), "Fused chain: blob ", input, " has no source");
        op_values_[k].inputs.push_back(it->second);
        ++values_[it->second].readers;
      }
      // Created only after the inputs were looked up; the other way round, an in-place operator
      // would appear to read its own result.
      const int out = NewValue(Value());
      op_values_[k].output = out;
      current[op.output(0)] = out;
    }
    for (int j = 0; j < def.output_size(); ++j) {
      // After the walk, current holds the last definition of each name, which is the one the net
      // has to see. Earlier definitions of the same name stay internal.
      const int v = current.at(def.output(j));
      values_[v].visible_output = j;
      visible_values_.push_back(v);
    }
    // Values past this count belong to a plan and are dropped by ReleasePlan.
    graph_value_count_ = values_.size();
    PlanFusion();
  }

  int NewValue(Value v) {
    values_.push_back(std::move(v));
    return static_cast<int>(values_.size()) - 1;
  }

  // The only reader of value v, when v is internal and has exactly one.
  int SoleReader(int v) const {
    // A value the net can see has to exist after the run, so it cannot vanish into a fused step
    // even with one reader inside the chain.
    if (values_[v].readers != 1 || values_[v].visible_output >= 0 || values_[v].chain_input >= 0) return -1;
    for (int k = 0; k < subnet_->op_size(); ++k) {
      for (int in : op_values_[k].inputs) {
        if (in == v) return k;
      }
    }
    return -1;
  }

  // Turns a value index into a chain input index, or -1 when an operator of the chain computes the
  // value.
  int ParamInput(int value) const {
    // Parameters must come from outside the chain: they are packed or read
    // straight from their blobs.
    return values_[value].chain_input >= 0 ? values_[value].chain_input : -1;
  }

  // Groups each Conv with the batch norm, activation and sum that follow it
  // as sole readers; a group runs where its last operator stood.
  void PlanFusion() {
    const int n = subnet_->op_size();
    std::vector<bool> absorbed(n, false);
    // Steps are collected under the position of their group's last operator. For Conv a, Conv b,
    // Sum(a, b), the first Conv absorbs the Sum and moves to the Sum's position, after b has been
    // computed, so its sum operand is ready.
    std::vector<std::vector<Step>> at(n);
    for (int k = 0; k < n; ++k) {
      const OperatorDef& op = subnet_->op(k);
      if (absorbed[k]) continue;
      const std::vector<int>& in = op_values_[k].inputs;
      Step step;
      int last = k;
      if (op.type() == "Conv") {
        step.kind = StepKind::kConv;
        CAFFE_ENFORCE(ParseConvWindow(op, &step.window), "Fused chain: unexpected Conv arguments");
        step.src = in[0];
        step.weights = ParamInput(in[1]);
        step.bias = in.size() > 2 ? ParamInput(in[2]) : -1;
        const bool ok = step.weights >= 0 && (in.size() < 3 || step.bias >= 0);
        // Parameters made inside the chain: planning hands it back.
        if (!ok) step.weights = -1;
        int cur = op_values_[k].output;
        // Sole readers come after their producer, so only a Sum can have
        // been taken by an earlier group already.
        int r = ok ? SoleReader(cur) : -1;
        // The value must be the batch norm's data input, not one of its parameters, and those four
        // must come from outside the chain, because folding them needs their contents before any
        // step runs.
        if (r >= 0 && subnet_->op(r).type() == "SpatialBN" && op_values_[r].inputs[0] == cur &&
            AllParams(op_values_[r].inputs, 1) && ParseBatchNorm(subnet_->op(r), &step.bn_epsilon)) {
          for (int i = 0; i < 4; ++i) step.bn[i] = ParamInput(op_values_[r].inputs[1 + i]);
          absorbed[r] = true;
          last = r;
          cur = op_values_[r].output;
          // Each absorbed operator moves the search on to its output, so the group can only grow
          // in the order Conv, SpatialBN, Relu, Sum. A Relu after the Sum becomes a step of its
          // own.
          r = SoleReader(cur);
        }
        // PReLU stays a step of its own: oneDNN has no fast convolution
        // with a PReLU post-op, and in place it costs one pass.
        if (r >= 0 && subnet_->op(r).type() == "Relu") {
          step.relu = true;
          absorbed[r] = true;
          last = r;
          cur = op_values_[r].output;
          r = SoleReader(cur);
        }
        if (r >= 0 && !absorbed[r] && subnet_->op(r).type() == "Sum") {
          const std::vector<int>& sum_in = op_values_[r].inputs;
          // SoleReader guarantees that cur fills just one of the two slots, so the other slot is
          // the operand.
          step.sum_operand = sum_in[0] == cur ? sum_in[1] : sum_in[0];
          absorbed[r] = true;
          last = r;
          cur = op_values_[r].output;
        }
        step.dst = cur;
      } else if (op.type() == "SpatialBN") {
        step.kind = StepKind::kBatchNorm;
        CAFFE_ENFORCE(ParseBatchNorm(op, &step.bn_epsilon), "Fused chain: unexpected SpatialBN arguments");
        step.src = in[0];
        // Kept as value indices here, since a parameter may be computed inside the chain; PlanStep
        // then rejects the plan rather than failing construction.
        for (int i = 0; i < 4; ++i) step.bn[i] = in[1 + i];
        step.dst = op_values_[k].output;
      } else if (op.type() == "PRelu") {
        step.kind = StepKind::kPRelu;
        step.src = in[0];
        step.slope = in[1];
        step.dst = op_values_[k].output;
      } else if (op.type() == "Relu") {
        step.kind = StepKind::kRelu;
        step.src = in[0];
        step.dst = op_values_[k].output;
      } else if (op.type() == "Sum") {
        step.kind = StepKind::kSum;
        step.src = in[0];
        step.src2 = in[1];
        step.dst = op_values_[k].output;
      } else {
        CAFFE_THROW("Fused chain: operator ", op.type(), " cannot be chained");
      }
      at[last].push_back(std::move(step));
    }
    for (auto& group : at) {
      for (Step& step : group) graph_steps_.push_back(std::move(step));
    }
  }

  // The parameter from skips leading inputs, such as the data input of a SpatialBN at index 0.
  bool AllParams(const std::vector<int>& inputs, size_t from) const {
    for (size_t i = from; i < inputs.size(); ++i) {
      if (ParamInput(inputs[i]) < 0) return false;
    }
    return true;
  }

  // ----------------------------------------------------------- planning

  // Shapes of every chain input, the key of the current plan.
  std::vector<std::vector<TIndex>> InputShapes() {
    std::vector<std::vector<TIndex>> shapes(InputSize());
    for (int i = 0; i < InputSize(); ++i) {
      const Blob& blob = InputBlob(i);
      // Anything that is not a non-empty float tensor gets the marker {-1}. It matches no real
      // shape, so the key changes once the blob is filled, and planning runs again.
      if (blob.IsType<TensorCPU>() && blob.Get<TensorCPU>().IsType<float>() && blob.Get<TensorCPU>().size() > 0) {
        shapes[i] = blob.Get<TensorCPU>().dims();
      } else {
        shapes[i] = {-1};  // not something the chain runs
      }
    }
    return shapes;
  }

  // Plans for the current input shapes unless the plan is current; false
  // when these shapes are for the original operators.
  bool Prepare() {
    std::vector<std::vector<TIndex>> shapes = InputShapes();
    // A rejection is remembered like a success: unchanged shapes go straight to the original
    // operators without another planning attempt.
    if (shapes == plan_shapes_ && (planned_ || unplannable_)) return planned_;
    // Stored before Plan is called, because Plan reads shapes from plan_shapes_ and not from the
    // blobs.
    plan_shapes_ = std::move(shapes);
    planned_ = false;
    unplannable_ = false;
    try {
      Plan();
      planned_ = true;
    } catch (const Unplannable&) {
      unplannable_ = true;
    } catch (const dnnl::error&) {
      unplannable_ = true;
    } catch (const EnforceNotMet&) {
      unplannable_ = true;  // e.g. a weight without data: the operator says so
    }
    // A failure can come halfway through, with some values and steps already filled in, so the
    // partial plan is cleared.
    if (!planned_) ReleasePlan();
    return planned_;
  }

  // Returns to the state BuildGraph left: graph_steps_, readers and visibility stay, while all
  // that depends on shapes goes. Plan calls it first, so planning always starts from this state.
  void ReleasePlan() {
    steps_.clear();
    buffers_.clear();
    scratchpad_mem_ = memory();
    values_.resize(graph_value_count_);  // drops the reorders' values
    for (Value& v : values_) {
      v.mem = memory();
      v.buffer = -1;
      v.dims.clear();
      v.desc = memory::desc();
    }
  }

  // The returned reference points to param_dims_ and is overwritten by the next ParamDims or
  // ParamSize call; copy what has to live longer. Throws Unplannable for a missing index or an
  // input marked {-1}.
  const memory::dims& ParamDims(int input) {
    PLAN_CHECK(input >= 0 && plan_shapes_[input] != std::vector<TIndex>{-1});
    param_dims_ = memory::dims(plan_shapes_[input].begin(), plan_shapes_[input].end());
    return param_dims_;
  }
  int64_t ParamSize(int input) {
    const memory::dims& d = ParamDims(input);
    int64_t n = 1;
    for (auto x : d) n *= x;
    return n;
  }

  void Plan() {
    ReleasePlan();
    // A copy, because PlanStep changes indices in place and graph_steps_ must remain usable for
    // the next set of shapes.
    steps_ = graph_steps_;
    // Reorders add values; references into values_ must survive that.
    values_.reserve(graph_value_count_ + 2 * steps_.size());
    const dnnl::engine& eng = ChainEngine();
    for (Value& v : values_) {
      // Inputs used as data must be 4-D. Those used only as parameters are skipped, since a bias
      // or slope has another rank and is checked by the step that uses it.
      if (v.chain_input >= 0 && v.readers > 0 && !IsParamOnly(v)) {
        const std::vector<TIndex>& s = plan_shapes_[v.chain_input];
        PLAN_CHECK(s.size() == 4 && s[0] > 0 && s[1] > 0 && s[2] > 0 && s[3] > 0);
        PLAN_CHECK(s[1] <= INT_MAX && s[2] <= INT_MAX && s[3] <= INT_MAX);
        v.dims = memory::dims(s.begin(), s.end());
        v.desc = PlainDesc(v.dims);
        // Made without storage; RunOnDevice supplies the blob's pointer before any step runs.
        v.mem = memory(v.desc, eng, DNNL_MEMORY_NONE);
      }
    }

    // Steps in order, with reorders inserted where a step wants another layout.
    std::vector<Step> planned;
    size_t scratch = 0;
    for (Step& step : steps_) {
      // Appends any reorder to planned itself, so the reorder ends up ahead of the step pushed
      // next.
      PlanStep(step, &planned, &scratch);
      planned.push_back(std::move(step));
    }
    steps_ = std::move(planned);
    AssignBuffers();
    // One scratchpad of the largest size serves all steps, because they run one after another.
    if (scratch > 0) scratchpad_mem_ = memory(memory::desc({static_cast<memory::dim>(scratch)}, memory::data_type::u8, tag::a), eng);
    for (Step& step : steps_) {
      // Packing waits until every step has been planned, so shapes rejected by a later step cost
      // no weight work.
      if (step.kind == StepKind::kConv) DeriveWeights(step);
    }
  }

  // Whether a chain input is read only as a parameter (weights, slopes).
  bool IsParamOnly(const Value& v) const {
    // The index comes from the address, so v has to be an element of values_ and not a copy.
    const int id = static_cast<int>(&v - values_.data());
    for (const Step& s : graph_steps_) {
      if (s.src == id || s.src2 == id || s.sum_operand == id) return false;
    }
    return true;
  }

  // A value of src's data in layout desc, made by a reorder step.
  int Reordered(int src, const memory::desc desc, std::vector<Step>* planned) {
    // No step is added when the layouts already agree.
    if (values_[src].desc == desc) return src;
    Step r;
    r.kind = StepKind::kReorder;
    r.src = src;
    Value v;
    v.dims = values_[src].dims;
    v.desc = desc;
    r.dst = NewValue(std::move(v));
    r.primitive = dnnl::reorder(dnnl::reorder::primitive_desc(ChainEngine(), values_[src].desc, ChainEngine(), desc));
    planned->push_back(std::move(r));
    return planned->back().dst;
  }

  // Checks one step against its source's dims, creates its primitive and records the dims and
  // layout of dst, which later steps read. Steps must therefore be planned in execution order.
  // Raises *scratch to the largest scratchpad seen, and throws Unplannable for shapes the chain
  // does not take.
  void PlanStep(Step& step, std::vector<Step>* planned, size_t* scratch) {
    const dnnl::engine& eng = ChainEngine();
    Value& src = values_[step.src];
    PLAN_CHECK(!src.dims.empty());
    const memory::dims& x = src.dims;
    const memory::dim channels = x[1];
    dnnl::primitive_attr attr;
    // In user mode oneDNN allocates no scratch memory itself; it reports the size needed, and
    // Execute must pass the memory in.
    attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
    auto per_channel = [&](int input) {
      PLAN_CHECK(ParamSize(input) == channels);
      return memory(memory::desc({channels}, memory::data_type::f32, tag::a), eng, DNNL_MEMORY_NONE);
    };
    switch (step.kind) {
      case StepKind::kConv: {
        const memory::dims& w = ParamDims(step.weights);
        PLAN_CHECK(w.size() == 4 && w[0] > 0 && w[1] == channels && w[2] == step.window.kernel[0] &&
                   w[3] == step.window.kernel[1]);
        const memory::dim out_channels = w[0];
        // Copied because the ParamSize calls below overwrite what w refers to.
        const memory::dims weight_dims = w;
        if (step.bias >= 0) PLAN_CHECK(ParamSize(step.bias) == out_channels);
        for (int i = 0; i < 4; ++i) {
          if (step.bn[i] >= 0) PLAN_CHECK(ParamSize(step.bn[i]) == out_channels);
        }
        memory::dims out = {x[0], out_channels, 0, 0};
        for (int i = 0; i < 2; ++i) {
          const int64_t padded = x[2 + i] + step.window.pads[i] + step.window.pads[i + 2];
          const int64_t extent = static_cast<int64_t>(step.window.dilation[i]) * (step.window.kernel[i] - 1) + 1;
          // The dilated kernel must fit into the padded input. For input 224, kernel 3, stride 2,
          // dilation 1 and pads 1 and 1, padded is 226, extent is 3 and the output is (226 - 3) /
          // 2 + 1 = 112.
          PLAN_CHECK(extent <= padded);
          out[2 + i] = (padded - extent) / step.window.stride[i] + 1;
        }
        dnnl::post_ops ops;
        // Post-ops run in the order appended, so this gives relu(conv) + operand. With a
        // convolution result of -3 and an operand of 5 that is 0 + 5 = 5; the reverse order would
        // give 2.
        if (step.relu) ops.append_eltwise(1.f, dnnl::algorithm::eltwise_relu, 0.f, 0.f);
        if (step.sum_operand >= 0) {
          PLAN_CHECK(values_[step.sum_operand].dims == out);
          ops.append_sum(1.f);
        }
        attr.set_post_ops(ops);
        // A folded batch norm needs a bias even when the Conv has none, to carry its mean and
        // shift.
        const bool has_bias = step.bias >= 0 || step.bn[0] >= 0;
        // The tag any leaves the layout to oneDNN; the choices are read back from pd below.
        const memory::desc any_src(x, memory::data_type::f32, tag::any);
        const memory::desc any_w(weight_dims, memory::data_type::f32, tag::any);
        const memory::desc any_dst(out, memory::data_type::f32, tag::any);
        const memory::desc bias_desc({out_channels}, memory::data_type::f32, tag::a);
        const memory::dims strides = {step.window.stride[0], step.window.stride[1]};
        // oneDNN counts the gaps between kernel elements, so an ordinary convolution with dilation
        // 1 passes 0.
        const memory::dims dilates = {step.window.dilation[0] - 1, step.window.dilation[1] - 1};
        const memory::dims pad_l = {step.window.pads[0], step.window.pads[1]};
        const memory::dims pad_r = {step.window.pads[2], step.window.pads[3]};
        auto desc = has_bias ? dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                               dnnl::algorithm::convolution_direct, any_src, any_w,
                                                               bias_desc, any_dst, strides, dilates, pad_l, pad_r)
                             : dnnl::convolution_forward::desc(dnnl::prop_kind::forward_inference,
                                                               dnnl::algorithm::convolution_direct, any_src, any_w,
                                                               any_dst, strides, dilates, pad_l, pad_r);
        dnnl::convolution_forward::primitive_desc pd(desc, attr, eng);
        // From here step.src may name a new value holding the reordered data; the original keeps
        // its layout for other readers.
        step.src = Reordered(step.src, pd.src_desc(), planned);
        values_[step.dst].dims = out;
        values_[step.dst].desc = pd.dst_desc();
        if (step.sum_operand >= 0) PLAN_CHECK(!values_[step.sum_operand].dims.empty());
        step.packed_weights = memory(pd.weights_desc(), eng);
        if (has_bias) step.packed_bias = memory(bias_desc, eng);
        step.primitive = dnnl::convolution_forward(pd);
        *scratch = std::max(*scratch, pd.scratchpad_desc().get_size());
        break;
      }
      case StepKind::kBatchNorm: {
        for (int i = 0; i < 4; ++i) {
          // Value index to chain input index. Only this plan's copy of the step changes.
          step.bn[i] = ParamInput(step.bn[i]);
          PLAN_CHECK(step.bn[i] >= 0);
          step.param_mem[i] = per_channel(step.bn[i]);
        }
        dnnl::batch_normalization_forward::desc desc(
            dnnl::prop_kind::forward_inference, src.desc, step.bn_epsilon,
            dnnl::normalization_flags::use_global_stats | dnnl::normalization_flags::use_scale |
                dnnl::normalization_flags::use_shift);
        dnnl::batch_normalization_forward::primitive_desc pd(desc, attr, eng);
        values_[step.dst].dims = x;
        values_[step.dst].desc = pd.dst_desc();
        step.primitive = dnnl::batch_normalization_forward(pd);
        *scratch = std::max(*scratch, pd.scratchpad_desc().get_size());
        break;
      }
      case StepKind::kPRelu: {
        step.slope = ParamInput(step.slope);
        PLAN_CHECK(step.slope >= 0);
        const int64_t n = ParamSize(step.slope);
        PLAN_CHECK(n == channels || n == 1);
        // Shaped to broadcast over batch, height and width: n is the channel count for one slope
        // per channel, or 1 for a slope shared by all.
        const memory::desc slope_desc({1, n, 1, 1}, memory::data_type::f32, tag::nchw);
        step.slope_mem = memory(slope_desc, eng, DNNL_MEMORY_NONE);
        dnnl::prelu_forward::desc desc(dnnl::prop_kind::forward_inference, src.desc, slope_desc);
        dnnl::prelu_forward::primitive_desc pd(desc, attr, eng);
        values_[step.dst].dims = x;
        values_[step.dst].desc = pd.dst_desc();
        step.primitive = dnnl::prelu_forward(pd);
        *scratch = std::max(*scratch, pd.scratchpad_desc().get_size());
        break;
      }
      case StepKind::kRelu: {
        dnnl::eltwise_forward::desc desc(dnnl::prop_kind::forward_inference, dnnl::algorithm::eltwise_relu, src.desc,
                                         0.f, 0.f);
        dnnl::eltwise_forward::primitive_desc pd(desc, attr, eng);
        values_[step.dst].dims = x;
        values_[step.dst].desc = pd.dst_desc();
        step.primitive = dnnl::eltwise_forward(pd);
        *scratch = std::max(*scratch, pd.scratchpad_desc().get_size());
        break;
      }
      case StepKind::kSum: {
        PLAN_CHECK(values_[step.src2].dims == x);
        // The second operand is brought to the first one's layout, so a single descriptor
        // describes both inputs and the result.
        step.src2 = Reordered(step.src2, src.desc, planned);
        const memory::desc& d = values_[step.src].desc;
        dnnl::binary::desc desc(dnnl::algorithm::binary_add, d, d, d);
        dnnl::binary::primitive_desc pd(desc, attr, eng);
        values_[step.dst].dims = x;
        values_[step.dst].desc = pd.dst_desc();
        step.primitive = dnnl::binary(pd);
        *scratch = std::max(*scratch, pd.scratchpad_desc().get_size());
        break;
      }
      case StepKind::kReorder:
        break;
    }
  }

  // Gives every internal value a buffer, reusing the buffers of values that
  // are no longer read; a residual sum accumulates into its operand's buffer
  // when that operand is read nowhere else.
  void AssignBuffers() {
    const int end = static_cast<int>(steps_.size());
    // Index of the last step that reads each value; -1 means no step does.
    std::vector<int> last_use(values_.size(), -1);
    for (int s = 0; s < end; ++s) {
      const Step& step = steps_[s];
      for (int v : {step.src, step.src2, step.sum_operand}) {
        if (v >= 0) last_use[v] = s;
      }
    }
    // One past the last step, so the buffer of a visible value is never handed on before
    // RunOnDevice copies it out.
    for (int v : visible_values_) last_use[v] = end;
    std::vector<size_t> sizes;
    std::vector<int> free_buffers;
    std::vector<bool> released(values_.size(), false);
    // Picks the smallest free buffer that is large enough. With 64 and 256 bytes free, a request
    // for 100 takes the 256; a request for 300 fits neither, so the 256 grows to 300.
    auto take = [&](size_t bytes) {
      int best = -1;
      for (size_t i = 0; i < free_buffers.size(); ++i) {
        const int b = free_buffers[i];
        if (sizes[b] >= bytes && (best < 0 || sizes[b] < sizes[free_buffers[best]])) best = static_cast<int>(i);
      }
      if (best < 0) {
        // Grow the largest free buffer rather than adding one.
        for (size_t i = 0; i < free_buffers.size(); ++i) {
          if (best < 0 || sizes[free_buffers[i]] > sizes[free_buffers[best]]) best = static_cast<int>(i);
        }
      }
      if (best < 0) {
        sizes.push_back(bytes);
        return static_cast<int>(sizes.size()) - 1;
      }
      const int b = free_buffers[best];
      free_buffers.erase(free_buffers.begin() + best);
      // Growing is only bookkeeping at this point: memory is allocated after the loop, once the
      // final sizes are known.
      sizes[b] = std::max(sizes[b], bytes);
      return b;
    };
    for (int s = 0; s < end; ++s) {
      Step& step = steps_[s];
      Value& dst = values_[step.dst];
      const int operand = step.sum_operand;
      // Tells whether v's buffer may become dst's. It must be internal, read for the last time by
      // this very step, not visible, and have the same layout, so that each element is replaced in
      // its own place.
      auto can_overwrite = [&](int v) {
        return v >= 0 && values_[v].chain_input < 0 && last_use[v] == s && values_[v].visible_output < 0 &&
               values_[v].desc == dst.desc;
      };
      // The convolution still reads its source while writing dst, so an operand that is also the
      // source cannot be accumulated into.
      step.sum_in_place = operand != step.src && can_overwrite(operand);
      // Element-wise steps overwrite an input that nothing reads later.
      const bool elementwise = step.kind == StepKind::kBatchNorm || step.kind == StepKind::kPRelu ||
                               step.kind == StepKind::kRelu || step.kind == StepKind::kSum;
      int reused = step.sum_in_place ? operand : -1;
      if (reused < 0 && elementwise && can_overwrite(step.src)) reused = step.src;
      if (reused < 0 && step.kind == StepKind::kSum && can_overwrite(step.src2)) reused = step.src2;
      // Taken before this step's inputs are released below; otherwise dst could land on a buffer
      // the step is still reading.
      dst.buffer = reused >= 0 ? values_[reused].buffer : take(dst.desc.get_size());
      for (int v : {step.src, step.src2, step.sum_operand}) {
        // A reused buffer now belongs to dst and must not be freed here. The released flag stops a
        // value that fills two operand slots from putting its buffer on the free list twice.
        if (v >= 0 && last_use[v] == s && values_[v].chain_input < 0 && values_[v].buffer >= 0 && v != reused &&
            !released[v]) {
          released[v] = true;
          free_buffers.push_back(values_[v].buffer);
        }
      }
      // The step still runs and needs somewhere to write, but its buffer is free again right after
      // it.
      if (last_use[step.dst] < 0) free_buffers.push_back(dst.buffer);  // read by nobody
    }
    buffers_.clear();
    for (size_t b : sizes) buffers_.push_back(AllocateBuffer(b));
    for (Value& v : values_) {
      // The memory only points into buffers_, so the two have to be replaced together, as
      // ReleasePlan does.
      if (v.chain_input < 0 && v.buffer >= 0) v.mem = memory(v.desc, ChainEngine(), buffers_[v.buffer].get());
    }
  }

  // --------------------------------------------------------- weights

  const float* ParamData(int input) { return InputTensor(input).data<float>(); }

  // Folded and packed weights, from the blobs as they are now.
  void DeriveWeights(Step& step) {
    const TensorCPU& w = InputTensor(step.weights);
    const int64_t out_channels = w.dim(0);
    const int64_t per_out = w.size() / out_channels;
    step.sources.clear();
    for (int input : {step.weights, step.bias, step.bn[0], step.bn[1], step.bn[2], step.bn[3]}) {
      // The version is recorded along with the tensor's address, so both a changed tensor and a
      // replaced one are noticed.
      if (input >= 0) step.sources.push_back({&InputTensor(input), InputTensor(input).version()});
    }
    const memory::dims wdims(w.dims().begin(), w.dims().end());
    const memory::desc plain_w(wdims, memory::data_type::f32, tag::oihw);
    // Starts at zero, so a Conv without bias folds a batch norm by the same formula.
    std::vector<float> bias(out_channels, 0.f);
    if (step.bias >= 0) std::copy_n(ParamData(step.bias), out_channels, bias.begin());
    if (step.bn[0] >= 0) {
      const float* scale = ParamData(step.bn[0]);
      const float* shift = ParamData(step.bn[1]);
      const float* mean = ParamData(step.bn[2]);
      const float* var = ParamData(step.bn[3]);
      std::vector<float> folded(w.size());
      const float* src = w.data<float>();
      for (int64_t o = 0; o < out_channels; ++o) {
        // With scale 3 and var + epsilon 4, a is 1.5. A weight of 2 becomes 3, and a bias of 1
        // with mean 5 and shift 0.5 becomes (1 - 5) * 1.5 + 0.5 = -5.5. For input 1 both ways give
        // -2.5: (3 - 5) * 1.5 + 0.5 and 3 - 5.5.
        const float a = scale[o] / std::sqrt(var[o] + step.bn_epsilon);
        for (int64_t i = 0; i < per_out; ++i) folded[o * per_out + i] = src[o * per_out + i] * a;
        bias[o] = (bias[o] - mean[o]) * a + shift[o];
      }
      memory plain(plain_w, ChainEngine(), folded.data());
      dnnl::reorder(plain, step.packed_weights).execute(stream_, plain, step.packed_weights);
      // The reorder must finish before folded goes out of scope.
      stream_.wait();
    } else {
      memory plain(plain_w, ChainEngine(), const_cast<float*>(w.data<float>()));
      dnnl::reorder(plain, step.packed_weights).execute(stream_, plain, step.packed_weights);
      stream_.wait();
    }
    if (step.packed_bias) std::copy(bias.begin(), bias.end(), static_cast<float*>(step.packed_bias.get_data_handle()));
  }

  // Derives again what was derived from a blob that changed since.
  void RefreshWeights() {
    for (Step& step : steps_) {
      if (step.kind != StepKind::kConv) continue;
      size_t i = 0;
      bool stale = false;
      for (int input : {step.weights, step.bias, step.bn[0], step.bn[1], step.bn[2], step.bn[3]}) {
        if (input < 0) continue;
        const TensorCPU& t = InputTensor(input);
        // The size test comes before the indexing and short-circuits it when there are fewer
        // sources than parameters.
        stale = stale || i >= step.sources.size() || step.sources[i].tensor != &t ||
                step.sources[i].version != t.version();
        // Counts only parameters that are present, matching how DeriveWeights filled sources.
        ++i;
      }
      if (stale) DeriveWeights(step);
    }
  }

  // --------------------------------------------------------- execution

  void Execute(Step& step) {
    std::unordered_map<int, memory> args;
    if (scratchpad_mem_) args[DNNL_ARG_SCRATCHPAD] = scratchpad_mem_;
    memory& dst = values_[step.dst].mem;
    switch (step.kind) {
      case StepKind::kConv:
        // The sum post-op adds to whatever dst already holds, so the operand has to be there
        // first. This reorder also converts its layout; in the in-place case the data is there
        // already.
        if (step.sum_operand >= 0 && !step.sum_in_place) {
          memory& operand = values_[step.sum_operand].mem;
          dnnl::reorder(operand, dst).execute(stream_, operand, dst);
        }
        args[DNNL_ARG_SRC] = values_[step.src].mem;
        args[DNNL_ARG_WEIGHTS] = step.packed_weights;
        if (step.packed_bias) args[DNNL_ARG_BIAS] = step.packed_bias;
        break;
      case StepKind::kBatchNorm: {
        static const int kArgs[4] = {DNNL_ARG_SCALE, DNNL_ARG_SHIFT, DNNL_ARG_MEAN, DNNL_ARG_VARIANCE};
        for (int i = 0; i < 4; ++i) {
          // Set on every run because the blob may have moved; new contents are picked up with it.
          step.param_mem[i].set_data_handle(const_cast<float*>(ParamData(step.bn[i])));
          args[kArgs[i]] = step.param_mem[i];
        }
        args[DNNL_ARG_SRC] = values_[step.src].mem;
        break;
      }
      case StepKind::kPRelu:
        step.slope_mem.set_data_handle(const_cast<float*>(ParamData(step.slope)));
        args[DNNL_ARG_SRC] = values_[step.src].mem;
        args[DNNL_ARG_WEIGHTS] = step.slope_mem;
        break;
      case StepKind::kRelu:
        args[DNNL_ARG_SRC] = values_[step.src].mem;
        break;
      case StepKind::kSum:
        args[DNNL_ARG_SRC_0] = values_[step.src].mem;
        args[DNNL_ARG_SRC_1] = values_[step.src2].mem;
        break;
      case StepKind::kReorder:
        args[DNNL_ARG_FROM] = values_[step.src].mem;
        args[DNNL_ARG_TO] = dst;
        step.primitive.execute(stream_, args);
        // A reorder names its operands FROM and TO, so it runs here and skips the DST argument set
        // below.
        return;
    }
    args[DNNL_ARG_DST] = dst;
    step.primitive.execute(stream_, args);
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

  // The value indices one subnet operator reads, in its own input order, and the one it defines.
  struct OpValues {
    std::vector<int> inputs;
    int output = -1;
  };

  Workspace* ws_;
  std::shared_ptr<NetDef> subnet_;
  // Ordered as chain inputs, then one value for each subnet operator, then the values added by the
  // current plan's reorders.
  std::vector<Value> values_;
  std::vector<OpValues> op_values_;
  // The value behind each operator output, in output order.
  std::vector<int> visible_values_;
  size_t graph_value_count_ = 0;
  std::vector<Step> graph_steps_;  // the fused plan, independent of shapes
  std::vector<Step> steps_;        // planned for plan_shapes_
  std::vector<Buffer> buffers_;
  memory scratchpad_mem_;
  // Storage behind the reference that ParamDims returns.
  memory::dims param_dims_;
  std::vector<std::vector<TIndex>> plan_shapes_;
  // At most one is true. Both false means that no attempt for plan_shapes_ has reached a verdict,
  // and Prepare will plan again.
  bool planned_ = false, unplannable_ = false;
  dnnl::stream stream_{ChainEngine()};
  std::vector<std::unique_ptr<OperatorBase>> original_;
};

}  // namespace

OPERATOR_SCHEMA(_FusedConvChain).NumInputs(1, INT_MAX).NumOutputs(1, INT_MAX);
REGISTER_CPU_OPERATOR(_FusedConvChain, FusedChainOp);

}  // namespace optimizer
}  // namespace caffe2
