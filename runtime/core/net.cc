/*
 * Turns a net definition into a list of operators and runs them in order. CreateNet looks up the
 * creator for the net's type in a process-wide registry guarded by a mutex and calls it outside
 * the lock. The base constructor then checks that the blob names of the definition fit together,
 * and SimpleNet creates its operators from the optimized form of the same definition.
 */
#include "caffe2/core/net.h"

#include <map>
#include <mutex>
#include <set>

#include "caffe2/core/workspace.h"
#include "../optimizer/net_optimizer.h"

namespace caffe2 {

NetBase::NetBase(const std::shared_ptr<const NetDef>& def, Workspace* ws)
    : name_(def->name()),
      external_input_(def->external_input().begin(), def->external_input().end()),
      external_output_(def->external_output().begin(), def->external_output().end()) {
  for (const std::string& input : external_input_) {
    // Declared inputs must already be in the workspace when the net is created, not just when it
    // runs.
    CAFFE_ENFORCE(ws->HasBlob(input), "Net ", name_, ": Encountered a non-existing input blob: ", input);
  }
  // Inputs are only checked against the declared ones when the net declares any.
  std::set<std::string> known(external_input_.begin(), external_input_.end());
  // Starts as all declared outputs and shrinks as a source is found for each; an external input
  // that is also declared as an output counts as produced.
  std::set<std::string> missing_outputs(external_output_.begin(), external_output_.end());
  for (const std::string& blob : known) missing_outputs.erase(blob);
  // The walk follows the run order, so an input must come from an earlier operator or from
  // outside: if the first operator reads a blob that only the second writes, the check fails.
  for (const OperatorDef& op : def->op()) {
    for (const std::string& input : op.input()) {
      CAFFE_ENFORCE(known.count(input) > 0 || external_input_.empty(), "op ", op.type(),
                    ": Source for input ", input, " is unknown for net ", name_, ", operator ",
                    OperatorDescription(op));
    }
    for (const std::string& output : op.output()) {
      known.insert(output);
      missing_outputs.erase(output);
    }
  }
  CAFFE_ENFORCE(missing_outputs.empty(), "Some of the blobs are declared as output but never produced by the net ",
                name_, ", the first one is ", missing_outputs.empty() ? std::string() : *missing_outputs.begin());
}

NetBase::~NetBase() noexcept = default;

SimpleNet::SimpleNet(const std::shared_ptr<const NetDef>& def, Workspace* ws) : NetBase(def, ws) {
  // Recognised runs of operators become fused ones; anything else stays.
  const std::shared_ptr<const NetDef> net = optimizer::OptimizeNet(def);
  operators_.reserve(net->op_size());
  for (const OperatorDef& op : net->op()) {
    // An operator without a device option runs on the net's device; on the
    // CPU nothing else of the option matters, so the message is shared as is.
    if (!op.has_device_option() && def->has_device_option()) {
      const int device_type = def->device_option().device_type();
      CAFFE_ENFORCE_EQ(device_type, static_cast<int>(CPU), "Net ", name_, " asks for device type ",
                       device_type, "; only the CPU is supported. ", OperatorDescription(op));
    }
    // This pointer refers to one operator but shares ownership of the whole net, so the definition
    // stays alive as long as an operator holds it, with no copy made.
    operators_.push_back(CreateOperator(std::shared_ptr<const OperatorDef>(net, &op), ws));
  }
}

bool SimpleNet::Run() {
  // The first failure ends the run; later operators are not started, and what earlier ones wrote
  // is not rolled back.
  for (auto& op : operators_) {
    if (!op->Run()) {
      LOG(ERROR) << "Operator failed: " << OperatorDescription(op->debug_def());
      return false;
    }
  }
  return true;
}

REGISTER_NET(simple, SimpleNet);

namespace {

struct NetRegistryData {
  std::mutex mutex;
  std::map<std::string, NetCreator> creators;
};

NetRegistryData& GetNetRegistry() {
  static NetRegistryData* data = new NetRegistryData();  // outlives every static user
  return *data;
}

}  // namespace

void NetRegistry::Register(const std::string& type, NetCreator creator) {
  NetRegistryData& r = GetNetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (!r.creators.emplace(type, std::move(creator)).second) {
    LOG(ERROR) << "Net type " << type << " registered twice";
    std::abort();
  }
}

bool NetRegistry::Has(const std::string& type) {
  NetRegistryData& r = GetNetRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.creators.count(type) > 0;
}

std::unique_ptr<NetBase> CreateNet(const NetDef& def, Workspace* ws) {
  return CreateNet(std::make_shared<const NetDef>(def), ws);
}

std::unique_ptr<NetBase> CreateNet(const std::shared_ptr<const NetDef>& def, Workspace* ws) {
  const std::string type = def->type().empty() ? std::string("simple") : def->type();
  // The creator is copied under the lock and called after its release, because the mutex is not
  // recursive and a creator that made another net would otherwise block on it.
  NetCreator creator;
  {
    NetRegistryData& r = GetNetRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.creators.find(type);
    if (it != r.creators.end()) creator = it->second;
  }
  if (!creator) {
    LOG(ERROR) << "Cannot create net " << def->name() << ": net type \"" << type << "\" is not registered";
    return nullptr;
  }
  return creator(def, ws);
}

}  // namespace caffe2
