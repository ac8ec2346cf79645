#pragma once
// Nets: a sequence of operators created from a NetDef, and their registry.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "caffe2/core/operator.h"
#include "caffe2/proto/caffe2.pb.h"

namespace caffe2 {

class Workspace;

class NetBase {
 public:
  // Checks that every declared external input exists in ws, that, when
  // inputs are declared, every operator input is an external input or the
  // output of an earlier operator, and that every declared external output
  // is produced.
  NetBase(const std::shared_ptr<const NetDef>& def, Workspace* ws);
  virtual ~NetBase() noexcept;
  NetBase(const NetBase&) = delete;
  NetBase& operator=(const NetBase&) = delete;

  // True when every operator reported success; operators' exceptions pass.
  virtual bool Run() = 0;

  const std::string& Name() const { return name_; }
  const std::vector<std::string>& external_input() const { return external_input_; }
  const std::vector<std::string>& external_output() const { return external_output_; }

 protected:
  std::string name_;
  std::vector<std::string> external_input_;
  std::vector<std::string> external_output_;
};

// Runs its operators one after another, in the order of the NetDef.
class SimpleNet : public NetBase {
 public:
  SimpleNet(const std::shared_ptr<const NetDef>& def, Workspace* ws);
  bool Run() override;
  const std::vector<std::unique_ptr<OperatorBase>>& operators() const { return operators_; }

 protected:
  std::vector<std::unique_ptr<OperatorBase>> operators_;
};

using NetCreator =
    std::function<std::unique_ptr<NetBase>(const std::shared_ptr<const NetDef>&, Workspace*)>;

class NetRegistry {
 public:
  static void Register(const std::string& type, NetCreator creator);
  static bool Has(const std::string& type);
};

struct NetRegisterer {
  NetRegisterer(const char* type, NetCreator creator) { NetRegistry::Register(type, std::move(creator)); }
};

#define REGISTER_NET(type, ...)                                                            \
  static ::caffe2::NetRegisterer CAFFE2_CONCAT(g_caffe2_net_registerer_, __COUNTER__)(      \
      #type, [](const std::shared_ptr<const ::caffe2::NetDef>& def, ::caffe2::Workspace* ws) { \
        return std::unique_ptr<::caffe2::NetBase>(new __VA_ARGS__(def, ws));               \
      })

// Creates the net of def in ws; an empty type means "simple". The net's
// device option is given to every operator that has none. Returns null, after
// logging an error, when the type is not registered.
std::unique_ptr<NetBase> CreateNet(const NetDef& def, Workspace* ws);
std::unique_ptr<NetBase> CreateNet(const std::shared_ptr<const NetDef>& def, Workspace* ws);

}  // namespace caffe2
