/*
 * Builds protobuf arguments, operators and fills from plain C++ values. The argument helpers each
 * return a finished message, AddOp appends an operator and copies such messages into it, and
 * AddFill combines both to make an operator that yields known values. Operators stay in the order
 * in which they were added.
 */
#pragma once
// Small helpers for writing NetDefs in tests, seeds and benchmarks.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "caffe2/proto/caffe2.pb.h"

namespace kestrom_test {

inline caffe2::Argument IntArg(const std::string& name, int64_t value) {
  caffe2::Argument arg;
  arg.set_name(name);
  arg.set_i(value);
  return arg;
}

inline caffe2::Argument FloatArg(const std::string& name, float value) {
  caffe2::Argument arg;
  arg.set_name(name);
  arg.set_f(value);
  return arg;
}

inline caffe2::Argument StringArg(const std::string& name, const std::string& value) {
  caffe2::Argument arg;
  arg.set_name(name);
  arg.set_s(value);
  return arg;
}

// Sets the repeated field alone, so even one value remains a list.
inline caffe2::Argument IntsArg(const std::string& name, const std::vector<int64_t>& values) {
  caffe2::Argument arg;
  arg.set_name(name);
  for (int64_t v : values) arg.add_ints(v);
  return arg;
}

inline caffe2::Argument FloatsArg(const std::string& name, const std::vector<float>& values) {
  caffe2::Argument arg;
  arg.set_name(name);
  arg.mutable_floats()->Add(values.begin(), values.end());
  return arg;
}

// The returned pointer belongs to net and is there for setting further fields, such as a name or
// an engine. It must not be used after net is gone.
inline caffe2::OperatorDef* AddOp(caffe2::NetDef* net, const std::string& type,
                                  const std::vector<std::string>& inputs,
                                  const std::vector<std::string>& outputs,
                                  std::initializer_list<caffe2::Argument> args = {}) {
  caffe2::OperatorDef* op = net->add_op();
  op->set_type(type);
  for (const auto& in : inputs) op->add_input(in);
  for (const auto& out : outputs) op->add_output(out);
  for (const auto& arg : args) *op->add_arg() = arg;
  return op;
}

// GivenTensorFill of shape into blob, with values 0, 1, 2, ... scaled by step.
inline caffe2::OperatorDef* AddFill(caffe2::NetDef* net, const std::string& blob,
                                    const std::vector<int64_t>& shape, float step = 1.0f) {
  // An empty shape keeps the count at 1, and a zero dimension makes it 0. Dimensions should not be
  // negative, since the count becomes the size of the vector.
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  std::vector<float> values(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) values[static_cast<size_t>(i)] = static_cast<float>(i) * step;
  return AddOp(net, "GivenTensorFill", {}, {blob}, {IntsArg("shape", shape), FloatsArg("values", values)});
}

}  // namespace kestrom_test
