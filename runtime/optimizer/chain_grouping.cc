/*
 * Turns a list of operators into the ordered steps that run them. AnalyseChain gives each write
 * its own value number and records which operators read it; GroupChain then follows single-reader
 * values onward from each Conv to pull the neighbouring operators into its group. The dataflow
 * refers to operators by index, so it must come from the same `ops` in the same order.
 */
#include "chain_grouping.h"

#include <map>
#include <set>

namespace caffe2 {
namespace optimizer {

ChainDataflow AnalyseChain(const std::vector<const OperatorDef*>& ops, const std::vector<std::string>& inputs,
                           const std::vector<std::string>& visible) {
  ChainDataflow d;
  std::map<std::string, int> current;
  auto new_value = [&](bool external) {
    d.external.push_back(external);
    d.visible.push_back(false);
    d.readers.emplace_back();
    return static_cast<int>(d.external.size()) - 1;
  };
  for (const std::string& name : inputs) current[name] = new_value(true);
  for (size_t k = 0; k < ops.size(); ++k) {
    std::vector<int> in;
    for (const std::string& name : ops[k]->input()) {
      auto it = current.find(name);
      if (it == current.end()) it = current.emplace(name, new_value(true)).first;
      in.push_back(it->second);
      // An operator that reads a value twice is entered twice, so Sum(x, x) leaves x with two
      // readers and no sole reader.
      d.readers[it->second].push_back(static_cast<int>(k));
    }
    d.inputs.push_back(std::move(in));
    // Numbered after the inputs are looked up, so an in-place operator reads the old value and
    // writes a new one: with x as the one chain input, a first Relu from x to x reads value 0 and
    // writes value 1.
    const int out = new_value(false);
    d.output.push_back(out);
    current[ops[k]->output(0)] = out;
  }
  for (const std::string& name : visible) {
    auto it = current.find(name);
    // -1 when the chain never wrote the blob, whether the name is unknown here or still stands for
    // an external value.
    const int v = it == current.end() || d.external[it->second] ? -1 : it->second;
    if (v >= 0) d.visible[v] = true;
    d.visible_values.push_back(v);
  }
  return d;
}

std::vector<StepGroup> GroupChain(const std::vector<const OperatorDef*>& ops, const ChainDataflow& d) {
  const int n = static_cast<int>(ops.size());
  // The only reader of an internal, invisible value, or -1.
  auto sole_reader = [&](int v) {
    if (d.external[v] || d.visible[v] || d.readers[v].size() != 1) return -1;
    return d.readers[v][0];
  };
  auto external_from = [&](int k, int first) {
    for (size_t i = static_cast<size_t>(first); i < d.inputs[k].size(); ++i) {
      if (!d.external[d.inputs[k][i]]) return false;
    }
    return true;
  };

  std::vector<bool> absorbed(n, false);
  // A batch norm whose only reader is a Conv's input goes into that Conv,
  // unless the Conv before it folds it.
  std::vector<int> producer(d.values(), -1);
  for (int k = 0; k < n; ++k) producer[static_cast<size_t>(d.output[k])] = k;
  std::vector<int> input_batch_norm(n, -1);
  for (int k = 0; k < n; ++k) {
    if (ops[k]->type() != "SpatialBN" || !external_from(k, 1)) continue;
    const int before = producer[static_cast<size_t>(d.inputs[k][0])];
    // In Conv 0, SpatialBN 1, Conv 2 the batch norm is left for Conv 0, which folds it into its
    // weights below, and input_batch_norm[2] stays -1.
    if (before >= 0 && ops[before]->type() == "Conv" && external_from(before, 1) && sole_reader(d.output[before]) == k) {
      continue;
    }
    const int r = sole_reader(d.output[k]);
    if (r >= 0 && ops[r]->type() == "Conv" && d.inputs[r][0] == d.output[k] && external_from(r, 1)) {
      input_batch_norm[r] = k;
      absorbed[k] = true;
    }
  }
  // Groups are filed under their last operator, as a Sum in an epilogue may read a value made
  // after the Conv. With Conv 0, Conv 1 and Sum 2 of both, Conv 0 takes the Sum and runs at 2,
  // after Conv 1 has written the residual at 1.
  std::vector<std::vector<StepGroup>> at(n);
  for (int k = 0; k < n; ++k) {
    if (absorbed[k]) continue;
    const std::string& type = ops[k]->type();
    StepGroup g;
    g.op = k;
    g.last = k;
    if (type == "Conv") {
      g.kind = StepGroup::Kind::kConv;
      g.input_batch_norm = input_batch_norm[k];
      if (external_from(k, 1)) {
        int cur = d.output[k];
        int r = sole_reader(cur);
        if (r >= 0 && ops[r]->type() == "SpatialBN" && d.inputs[r][0] == cur && external_from(r, 1)) {
          g.batch_norm = r;
          absorbed[r] = true;
          g.last = r;
          cur = d.output[r];
          r = sole_reader(cur);
        }
        bool has_activation = false, has_sum = false;
        // At most one activation and one sum, in either order; a second of either kind, or an
        // operator that another group took, ends the epilogue.
        while (r >= 0 && !absorbed[r]) {
          const std::string& next = ops[r]->type();
          const bool activation = (next == "Relu" || (next == "PRelu" && d.inputs[r][0] == cur && external_from(r, 1)));
          const bool sum = next == "Sum" && d.inputs[r][0] != d.inputs[r][1];
          if ((activation && !has_activation) || (sum && !has_sum)) {
            has_activation = has_activation || activation;
            has_sum = has_sum || sum;
            g.epilogue.push_back(r);
            absorbed[r] = true;
            g.last = r;
            cur = d.output[r];
            r = sole_reader(cur);
          } else {
            break;
          }
        }
      }
    } else if (type == "SpatialBN") {
      g.kind = StepGroup::Kind::kBatchNorm;
    } else if (type == "PRelu") {
      g.kind = StepGroup::Kind::kPRelu;
    } else if (type == "Relu") {
      g.kind = StepGroup::Kind::kRelu;
    } else {
      // Any other type lands here, so `ops` must hold chainable operators alone.
      g.kind = StepGroup::Kind::kSum;
    }
    at[g.last].push_back(std::move(g));
  }
  std::vector<StepGroup> steps;
  for (auto& groups : at) {
    for (StepGroup& g : groups) steps.push_back(std::move(g));
  }
  return steps;
}

}  // namespace optimizer
}  // namespace caffe2
