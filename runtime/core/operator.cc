/*
 * Creates operators from their definitions and gives them typed access to arguments and blobs.
 * Creation checks the device and the schema, then looks for a creator under each preferred engine
 * and at last under the default one. The base constructor shares the definition, indexes its
 * arguments and resolves blob names to pointers once, so a running operator does no lookups by
 * name for them. Operators and schemas live in one process-wide pair of maps behind a single
 * mutex, which is held for map access only and not while an operator is constructed.
 */
#include "caffe2/core/operator.h"

#include <limits>
#include <mutex>
#include <sstream>
#include <type_traits>

#include "caffe2/core/workspace.h"

namespace caffe2 {

// ---------------------------------------------------------------- arguments

namespace {

// The map points into the definition's own arguments, so the definition must outlive the map and
// its argument list must not change meanwhile. A repeated name throws, since a lookup by name
// could not tell which of the two was meant.
template <typename Def>
std::map<std::string, const Argument*> IndexArguments(const Def& def, const char* what) {
  std::map<std::string, const Argument*> args;
  for (const Argument& arg : def.arg()) {
    CAFFE_ENFORCE(args.emplace(arg.name(), &arg).second, "Duplicated argument name [", arg.name(),
                  "] found in ", what, " ", def.name());
  }
  return args;
}

// Converts a stored value to the type asked for. Any nonzero value becomes true for bool,
// floating-point targets are cast without a check, and integers must fit.
template <typename To, typename From>
To CheckedNarrow(const std::string& name, From value) {
  if constexpr (std::is_same_v<To, bool>) {
    return value != 0;
  } else if constexpr (std::is_floating_point_v<To>) {
    return static_cast<To>(value);  // infinities and NaN are values too
  } else {
    // The limits are widened to the stored type before comparing, so nothing is cut off before the
    // check. For int, 3000000000 is above 2147483647 and throws instead of wrapping.
    CAFFE_ENFORCE(value >= static_cast<From>(std::numeric_limits<To>::lowest()) &&
                      value <= static_cast<From>(std::numeric_limits<To>::max()),
                  "Value ", value, " of argument ", name, " is out of the range of its type");
    return static_cast<To>(value);
  }
}

}  // namespace

ArgumentHelper::ArgumentHelper(const OperatorDef& def) : args_(IndexArguments(def, "operator")) {}
ArgumentHelper::ArgumentHelper(const NetDef& def) : args_(IndexArguments(def, "net")) {}

const Argument* ArgumentHelper::Find(const std::string& name) const {
  auto it = args_.find(name);
  return it == args_.end() ? nullptr : it->second;
}

bool ArgumentHelper::HasArgument(const std::string& name) const { return Find(name) != nullptr; }

// Defines the three getters for one type. A missing argument gives the default, but one that is
// present with another field set throws in the single getter. The repeated getter has no such
// check: an argument that is present without values in the repeated field gives an empty vector,
// not the default.
#define CAFFE2_DEFINE_ARGUMENT_GETTERS(T, single_field, repeated_field)                             \
  template <>                                                                                    \
  T ArgumentHelper::GetSingleArgument<T>(const std::string& name, const T& default_value) const {  \
    const Argument* arg = Find(name);                                                            \
    if (arg == nullptr) return default_value;                                                    \
    CAFFE_ENFORCE(arg->has_##single_field(), "Argument ", name,                                  \
                  " does not have the right field: expected field " #single_field);              \
    return CheckedNarrow<T>(name, arg->single_field());                                          \
  }                                                                                              \
  template <>                                                                                    \
  bool ArgumentHelper::HasSingleArgumentOfType<T>(const std::string& name) const {               \
    const Argument* arg = Find(name);                                                            \
    return arg != nullptr && arg->has_##single_field();                                          \
  }                                                                                              \
  template <>                                                                                    \
  std::vector<T> ArgumentHelper::GetRepeatedArgument<T>(const std::string& name,                 \
                                                        const std::vector<T>& default_value) const { \
    const Argument* arg = Find(name);                                                            \
    if (arg == nullptr) return default_value;                                                    \
    std::vector<T> values;                                                                       \
    values.reserve(arg->repeated_field##_size());                                                \
    for (const auto& v : arg->repeated_field()) values.push_back(CheckedNarrow<T>(name, v));     \
    return values;                                                                               \
  }

// Several types share a field: double reads what float reads, and int, int64_t and bool all read
// the same integer, narrowed to the type asked for.
CAFFE2_DEFINE_ARGUMENT_GETTERS(float, f, floats)
CAFFE2_DEFINE_ARGUMENT_GETTERS(double, f, floats)
CAFFE2_DEFINE_ARGUMENT_GETTERS(int, i, ints)
CAFFE2_DEFINE_ARGUMENT_GETTERS(int64_t, i, ints)
CAFFE2_DEFINE_ARGUMENT_GETTERS(bool, i, ints)
#undef CAFFE2_DEFINE_ARGUMENT_GETTERS

template <>
std::string ArgumentHelper::GetSingleArgument<std::string>(const std::string& name,
                                                           const std::string& default_value) const {
  const Argument* arg = Find(name);
  if (arg == nullptr) return default_value;
  CAFFE_ENFORCE(arg->has_s(), "Argument ", name, " does not have the right field: expected field s");
  return arg->s();
}
template <>
bool ArgumentHelper::HasSingleArgumentOfType<std::string>(const std::string& name) const {
  const Argument* arg = Find(name);
  return arg != nullptr && arg->has_s();
}
template <>
std::vector<std::string> ArgumentHelper::GetRepeatedArgument<std::string>(
    const std::string& name, const std::vector<std::string>& default_value) const {
  const Argument* arg = Find(name);
  if (arg == nullptr) return default_value;
  return std::vector<std::string>(arg->strings().begin(), arg->strings().end());
}

// Arguments are left out of the text, which keeps it short even for operators that carry large
// fills.
std::string OperatorDescription(const OperatorDef& def) {
  std::ostringstream ss;
  ss << "type: \"" << def.type() << "\"";
  if (!def.name().empty()) ss << " name: \"" << def.name() << "\"";
  if (!def.engine().empty()) ss << " engine: \"" << def.engine() << "\"";
  for (const auto& in : def.input()) ss << " input: \"" << in << "\"";
  for (const auto& out : def.output()) ss << " output: \"" << out << "\"";
  return ss.str();
}

// ---------------------------------------------------------------- base

namespace {
// The definition that CreateOperator is creating an operator from, so the
// operator can share it instead of copying (parameter fills are large).
thread_local const std::shared_ptr<const OperatorDef>* g_def_being_created = nullptr;

// The test compares addresses, not contents. Sharing works only if the creator hands on the very
// object that CreateOperator gave it; for any other definition a copy is made, so the operator
// owns what it refers to in both cases.
std::shared_ptr<const OperatorDef> ShareOrCopy(const OperatorDef& def) {
  if (g_def_being_created != nullptr && g_def_being_created->get() == &def) return *g_def_being_created;
  return std::make_shared<const OperatorDef>(def);
}

// Restores the previous pointer rather than null, so an operator whose constructor creates further
// operators gets its own definition back afterwards. As a destructor it also does this when a
// constructor throws.
struct CreatingScope {
  explicit CreatingScope(const std::shared_ptr<const OperatorDef>* def) : saved(g_def_being_created) {
    g_def_being_created = def;
  }
  ~CreatingScope() { g_def_being_created = saved; }
  const std::shared_ptr<const OperatorDef>* saved;
};
}  // namespace

// The arguments are indexed from the held definition and not from the parameter, because the index
// keeps pointers into it and the caller's object may be gone later.
OperatorBase::OperatorBase(const OperatorDef& def, Workspace* ws)
    : def_(ShareOrCopy(def)), args_(*def_), ws_(ws) {
  inputs_.reserve(def.input_size());
  // Inputs are resolved before any output is created. An operator that works in place therefore
  // still needs its blob to exist beforehand; its own output cannot stand in for the missing
  // input.
  for (const std::string& name : def.input()) {
    const Blob* blob = static_cast<const Workspace*>(ws)->GetBlob(name);
    CAFFE_ENFORCE(blob != nullptr, "op ", def.type(), ": Encountered a non-existing input blob: ", name);
    inputs_.push_back(blob);
  }
  outputs_.reserve(def.output_size());
  for (const std::string& name : def.output()) outputs_.push_back(ws->CreateBlob(name));
}

OperatorBase::~OperatorBase() noexcept = default;

const Blob& OperatorBase::InputBlob(int idx) const {
  CAFFE_ENFORCE(idx >= 0 && idx < InputSize(), "Operator ", def_->type(), " has no input ", idx);
  return *inputs_[idx];
}

Blob* OperatorBase::OutputBlob(int idx) {
  CAFFE_ENFORCE(idx >= 0 && idx < OutputSize(), "Operator ", def_->type(), " has no output ", idx);
  return outputs_[idx];
}

// ---------------------------------------------------------------- registries

namespace {

// One mutex guards both maps, so code that holds it must not call another registry function.
struct Registries {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, OperatorCreator> operators;
  std::map<std::string, OpSchema> schemas;
};

Registries& GetRegistries() {
  static Registries* registries = new Registries();  // outlives every static user
  return *registries;
}

}  // namespace

void OpSchema::Verify(const OperatorDef& def) const {
  CAFFE_ENFORCE(def.input_size() >= min_input_ && def.input_size() <= max_input_, "Operator ",
                def.type(), " takes ", min_input_, " to ", max_input_, " inputs, got ", def.input_size());
  CAFFE_ENFORCE(def.output_size() >= min_output_ && def.output_size() <= max_output_, "Operator ",
                def.type(), " takes ", min_output_, " to ", max_output_, " outputs, got ",
                def.output_size());
}

OpSchema& OpSchemaRegistry::NewSchema(const std::string& type) {
  Registries& r = GetRegistries();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Creates an empty schema on first use and returns the same one for a repeated type. References
  // into a std::map survive later insertions, but the lock does not cover changes made through the
  // reference.
  return r.schemas[type];
}

const OpSchema* OpSchemaRegistry::Schema(const std::string& type) {
  Registries& r = GetRegistries();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.schemas.find(type);
  // The pointer stays valid after the lock is released, as schemas are not erased here and map
  // entries do not move.
  return it == r.schemas.end() ? nullptr : &it->second;
}

void CPUOperatorRegistry::Register(const std::string& type, const std::string& engine,
                                   OperatorCreator creator) {
  Registries& r = GetRegistries();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The key is type and engine together, so one type may have several engines, but registering the
  // same pair twice ends the program.
  if (!r.operators.emplace(std::make_pair(type, engine), std::move(creator)).second) {
    LOG(ERROR) << "Operator " << type << " with engine \"" << engine << "\" registered twice";
    std::abort();
  }
}

bool CPUOperatorRegistry::Has(const std::string& type, const std::string& engine) {
  Registries& r = GetRegistries();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.operators.count(std::make_pair(type, engine)) > 0;
}

std::vector<std::string> CPUOperatorRegistry::Keys() {
  Registries& r = GetRegistries();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::string> keys;
  // Keys come out sorted by type and then engine, with the default first because its engine is
  // empty. Type "Conv" with engine "X" is listed as "Conv_ENGINE_X".
  for (const auto& entry : r.operators) {
    keys.push_back(entry.first.second.empty() ? entry.first.first
                                              : entry.first.first + "_ENGINE_" + entry.first.second);
  }
  return keys;
}

namespace {

// Returns a copy, or an empty function if nothing is registered, which callers test as a
// condition. The copy lets the creator run without the lock, so constructors may use the
// registries themselves.
OperatorCreator FindCreator(const std::string& type, const std::string& engine) {
  Registries& r = GetRegistries();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.operators.find(std::make_pair(type, engine));
  return it == r.operators.end() ? OperatorCreator() : it->second;
}

// A failed check in an operator's constructor names the operator, as one
// while it runs does.
std::unique_ptr<OperatorBase> Construct(const OperatorCreator& creator, const OperatorDef& def, Workspace* ws) {
  try {
    return creator(def, ws);
  } catch (EnforceNotMet& err) {
    err.AppendMessage("Error from operator: " + OperatorDescription(def));
    // A bare throw passes on the same exception object, with the text just appended.
    throw;
  }
}

}  // namespace

std::unique_ptr<OperatorBase> CreateOperator(const OperatorDef& def, Workspace* ws) {
  return CreateOperator(std::make_shared<const OperatorDef>(def), ws);
}

std::unique_ptr<OperatorBase> CreateOperator(const std::shared_ptr<const OperatorDef>& shared_def,
                                             Workspace* ws) {
  const OperatorDef& def = *shared_def;
  // Must stay alive until the operator is constructed, since the base constructor looks at the
  // pointer set here to share the definition.
  CreatingScope scope(&shared_def);
  CAFFE_ENFORCE(ws != nullptr, "Operators need a workspace");
  const int device_type = def.has_device_option() ? def.device_option().device_type() : 0;
  CAFFE_ENFORCE_EQ(device_type, static_cast<int>(CPU), "Operator ", def.type(),
                   " asks for device type ", device_type, "; only the CPU is supported. ",
                   OperatorDescription(def));
  // A type without a schema is accepted with any number of inputs and outputs.
  if (const OpSchema* schema = OpSchemaRegistry::Schema(def.type())) schema->Verify(def);

  // Preferred engines first, in the order given; the default last.
  std::string engines = def.engine();
  // Splits the list at commas and skips empty names. For "A,,B" start is 0, 2 and 3, giving "A",
  // an empty name and "B". For "A," the second start is 2, equal to the size, where substr still
  // returns an empty string. An engine that is not registered is passed over without a message.
  size_t start = 0;
  while (start <= engines.size() && !engines.empty()) {
    size_t comma = engines.find(',', start);
    const std::string engine =
        engines.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!engine.empty()) {
      if (OperatorCreator creator = FindCreator(def.type(), engine)) return Construct(creator, def, ws);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  OperatorCreator creator = FindCreator(def.type(), "");
  CAFFE_ENFORCE(creator, "Cannot create operator of type '", def.type(),
                "' on the CPU: no such operator is registered. ", OperatorDescription(def));
  return Construct(creator, def, ws);
}

}  // namespace caffe2
