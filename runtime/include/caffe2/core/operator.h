#pragma once
// Operators: the base class, argument access, the CPU registry and schemas.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "caffe2/core/blob.h"
#include "caffe2/core/context.h"
#include "caffe2/core/logging.h"
#include "caffe2/core/tensor.h"
#include "caffe2/proto/caffe2.pb.h"

namespace caffe2 {

class Workspace;

// Reads the arguments of an OperatorDef or NetDef by name. A missing argument
// gives the default; an argument of the wrong kind or out of the target
// type's range throws EnforceNotMet naming it.
class ArgumentHelper {
 public:
  explicit ArgumentHelper(const OperatorDef& def);
  explicit ArgumentHelper(const NetDef& def);

  bool HasArgument(const std::string& name) const;
  // The argument itself, or null: for operators that read large repeated
  // values straight from the message instead of through a copy.
  const Argument* GetArgument(const std::string& name) const { return Find(name); }
  template <typename T>
  T GetSingleArgument(const std::string& name, const T& default_value) const;
  template <typename T>
  bool HasSingleArgumentOfType(const std::string& name) const;
  template <typename T>
  std::vector<T> GetRepeatedArgument(const std::string& name,
                                     const std::vector<T>& default_value = {}) const;

 private:
  const Argument* Find(const std::string& name) const;
  std::map<std::string, const Argument*> args_;
};

// Specialised for float, double, int, int64_t, bool, std::string (single) and
// float, double, int, int64_t, bool, std::string (repeated) in the runtime.
#define CAFFE2_DECLARE_ARGUMENT_GETTERS(T)                                                \
  template <>                                                                           \
  T ArgumentHelper::GetSingleArgument<T>(const std::string&, const T&) const;           \
  template <>                                                                           \
  bool ArgumentHelper::HasSingleArgumentOfType<T>(const std::string&) const;            \
  template <>                                                                           \
  std::vector<T> ArgumentHelper::GetRepeatedArgument<T>(const std::string&,             \
                                                        const std::vector<T>&) const;
CAFFE2_DECLARE_ARGUMENT_GETTERS(float)
CAFFE2_DECLARE_ARGUMENT_GETTERS(double)
CAFFE2_DECLARE_ARGUMENT_GETTERS(int)
CAFFE2_DECLARE_ARGUMENT_GETTERS(int64_t)
CAFFE2_DECLARE_ARGUMENT_GETTERS(bool)
CAFFE2_DECLARE_ARGUMENT_GETTERS(std::string)
#undef CAFFE2_DECLARE_ARGUMENT_GETTERS

// Short text naming an operator (type, name, inputs, outputs), for messages.
std::string OperatorDescription(const OperatorDef& def);

class OperatorBase {
 public:
  // Looks up every input blob (throws when one does not exist) and creates
  // every output blob in ws. The definition is shared with the net that
  // creates the operator, or copied when the operator is made on its own.
  OperatorBase(const OperatorDef& def, Workspace* ws);
  virtual ~OperatorBase() noexcept;
  OperatorBase(const OperatorBase&) = delete;
  OperatorBase& operator=(const OperatorBase&) = delete;

  bool HasArgument(const std::string& name) const { return args_.HasArgument(name); }
  const Argument* GetArgument(const std::string& name) const { return args_.GetArgument(name); }
  template <typename T>
  T GetSingleArgument(const std::string& name, const T& default_value) const {
    return args_.GetSingleArgument<T>(name, default_value);
  }
  template <typename T>
  bool HasSingleArgumentOfType(const std::string& name) const {
    return args_.HasSingleArgumentOfType<T>(name);
  }
  template <typename T>
  std::vector<T> GetRepeatedArgument(const std::string& name,
                                     const std::vector<T>& default_value = {}) const {
    return args_.GetRepeatedArgument<T>(name, default_value);
  }

  template <typename T>
  const T& Input(int idx) {
    return InputBlob(idx).template Get<T>();
  }
  template <typename T>
  T* Output(int idx) {
    return OutputBlob(idx)->template GetMutable<T>();
  }
  const Blob& InputBlob(int idx) const;
  Blob* OutputBlob(int idx);
  int InputSize() const { return static_cast<int>(inputs_.size()); }
  int OutputSize() const { return static_cast<int>(outputs_.size()); }
  const std::vector<const Blob*>& Inputs() const { return inputs_; }
  const std::vector<Blob*>& Outputs() { return outputs_; }

  virtual bool Run(int stream_id = 0) = 0;

  const OperatorDef& debug_def() const { return *def_; }
  const std::string& type() const { return def_->type(); }
  Workspace* workspace() const { return ws_; }

 private:
  std::shared_ptr<const OperatorDef> def_;
  ArgumentHelper args_;
  Workspace* ws_;
  std::vector<const Blob*> inputs_;
  std::vector<Blob*> outputs_;
};

template <class Context>
class Operator : public OperatorBase {
 public:
  Operator(const OperatorDef& def, Workspace* ws)
      : OperatorBase(def, ws), context_(def.device_option()) {}

  const Tensor<Context>& Input(int idx) {
    return OperatorBase::template Input<Tensor<Context>>(idx);
  }
  Tensor<Context>* Output(int idx) { return OperatorBase::template Output<Tensor<Context>>(idx); }

  // Runs the operator; a failed check inside gets the operator's description
  // appended to its message.
  bool Run(int stream_id = 0) final {
    try {
      context_.SwitchToDevice(stream_id);
      const bool ok = RunOnDevice();
      return ok && context_.FinishDeviceComputation();
    } catch (EnforceNotMet& err) {
      err.AppendMessage("Error from operator: " + OperatorDescription(debug_def()));
      throw;
    }
  }
  virtual bool RunOnDevice() = 0;

 protected:
  Context context_;
};

#define USE_OPERATOR_BASE_FUNCTIONS                  \
  using OperatorBase::HasArgument;                   \
  using OperatorBase::GetSingleArgument;             \
  using OperatorBase::HasSingleArgumentOfType;       \
  using OperatorBase::GetRepeatedArgument;           \
  using OperatorBase::InputSize;                     \
  using OperatorBase::OutputSize;                    \
  using OperatorBase::InputBlob;                     \
  using OperatorBase::OutputBlob
#define USE_OPERATOR_FUNCTIONS(context)   \
  USE_OPERATOR_BASE_FUNCTIONS;            \
  using Operator<context>::context_;      \
  using Operator<context>::Input;         \
  using Operator<context>::Output
#define USE_OPERATOR_CONTEXT_FUNCTIONS USE_OPERATOR_FUNCTIONS(Context)
#define USE_SIMPLE_CTOR_DTOR(name)                                                   \
  name(const ::caffe2::OperatorDef& operator_def, ::caffe2::Workspace* ws)           \
      : Operator<Context>(operator_def, ws) {}                                       \
  virtual ~name() noexcept {}

// How many inputs and outputs an operator type takes; checked when an
// operator is created, so operators may index within these bounds.
class OpSchema {
 public:
  OpSchema& NumInputs(int n) { return NumInputs(n, n); }
  OpSchema& NumInputs(int min, int max) {
    min_input_ = min;
    max_input_ = max;
    return *this;
  }
  OpSchema& NumOutputs(int n) { return NumOutputs(n, n); }
  OpSchema& NumOutputs(int min, int max) {
    min_output_ = min;
    max_output_ = max;
    return *this;
  }
  // Throws EnforceNotMet naming the operator when def does not fit.
  void Verify(const OperatorDef& def) const;

 private:
  int min_input_ = 0, max_input_ = 1 << 30, min_output_ = 0, max_output_ = 1 << 30;
};

class OpSchemaRegistry {
 public:
  static OpSchema& NewSchema(const std::string& type);
  static const OpSchema* Schema(const std::string& type);
};

using OperatorCreator =
    std::function<std::unique_ptr<OperatorBase>(const OperatorDef&, Workspace*)>;

// CPU operators by type and engine ("" is the default implementation).
class CPUOperatorRegistry {
 public:
  static void Register(const std::string& type, const std::string& engine, OperatorCreator creator);
  static bool Has(const std::string& type, const std::string& engine = "");
  static std::vector<std::string> Keys();
};

struct OperatorRegisterer {
  OperatorRegisterer(const char* type, const char* engine, OperatorCreator creator) {
    CPUOperatorRegistry::Register(type, engine, std::move(creator));
  }
};

template <class OpClass>
std::unique_ptr<OperatorBase> DefaultOperatorCreator(const OperatorDef& def, Workspace* ws) {
  return std::unique_ptr<OperatorBase>(new OpClass(def, ws));
}

#define CAFFE2_CONCAT_IMPL(a, b) a##b
#define CAFFE2_CONCAT(a, b) CAFFE2_CONCAT_IMPL(a, b)
#define REGISTER_CPU_OPERATOR_WITH_ENGINE(name, engine, ...)                           \
  static ::caffe2::OperatorRegisterer CAFFE2_CONCAT(g_caffe2_op_registerer_, __COUNTER__)( \
      #name, #engine, &::caffe2::DefaultOperatorCreator<__VA_ARGS__>)
#define REGISTER_CPU_OPERATOR(name, ...)                                              \
  static ::caffe2::OperatorRegisterer CAFFE2_CONCAT(g_caffe2_op_registerer_, __COUNTER__)( \
      #name, "", &::caffe2::DefaultOperatorCreator<__VA_ARGS__>)
#define OPERATOR_SCHEMA(name)                                                         \
  static ::caffe2::OpSchema& CAFFE2_CONCAT(g_caffe2_op_schema_, __COUNTER__) =          \
      ::caffe2::OpSchemaRegistry::NewSchema(#name)

// Creates the operator of def in ws. The engine field may list several
// engines separated by commas, tried in order; none registered falls back to
// the default implementation. Throws EnforceNotMet for an unknown type, a
// device other than the CPU, an input blob that does not exist, or inputs and
// outputs that the type's schema does not allow.
std::unique_ptr<OperatorBase> CreateOperator(const OperatorDef& def, Workspace* ws);
// The same, sharing def instead of copying it (nets pass their own message).
std::unique_ptr<OperatorBase> CreateOperator(const std::shared_ptr<const OperatorDef>& def, Workspace* ws);

}  // namespace caffe2
