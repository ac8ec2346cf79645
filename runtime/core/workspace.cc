/*
 * Keeps blobs and nets in two maps by name, owns both, and hands out raw pointers to them.
 * Building a net passes this workspace along, so its operators find their input blobs here and
 * create their output blobs here. Input blobs must therefore exist before a net is created. A net
 * can be stored and run repeatedly by name, or built, run and dropped in one call, with its output
 * blobs staying behind.
 */
#include "caffe2/core/workspace.h"

#include "../optimizer/net_optimizer.h"

namespace caffe2 {

Workspace::Workspace() : root_folder_(".") {}
Workspace::Workspace(const std::string& root_folder) : root_folder_(root_folder) {}

Workspace::~Workspace() {
  // Nets hold pointers into the blobs: drop them first.
  net_map_.clear();
  blob_map_.clear();
}

bool Workspace::HasBlob(const std::string& name) const { return blob_map_.count(name) > 0; }

Blob* Workspace::CreateBlob(const std::string& name) {
  // An existing blob comes back with its content untouched, so repeated calls with one name share
  // a single blob.
  auto it = blob_map_.find(name);
  if (it != blob_map_.end()) return it->second.get();
  auto blob = std::make_unique<Blob>();
  Blob* raw = blob.get();
  blob_map_.emplace(name, std::move(blob));
  return raw;
}

// Destroys the blob and its content, so pointers obtained earlier for this name, including those
// held by operators, must no longer be used.
bool Workspace::RemoveBlob(const std::string& name) { return blob_map_.erase(name) > 0; }

const Blob* Workspace::GetBlob(const std::string& name) const {
  auto it = blob_map_.find(name);
  if (it == blob_map_.end()) {
    LOG(WARNING) << "Blob " << name << " not in the workspace.";
    return nullptr;
  }
  return it->second.get();
}

Blob* Workspace::GetBlob(const std::string& name) {
  // The cast to const selects the other overload; without it this method would call itself
  // forever.
  return const_cast<Blob*>(static_cast<const Workspace*>(this)->GetBlob(name));
}

std::vector<std::string> Workspace::Blobs() const {
  std::vector<std::string> names;
  names.reserve(blob_map_.size());
  for (const auto& entry : blob_map_) names.push_back(entry.first);
  return names;
}

NetBase* Workspace::CreateNet(const NetDef& net_def, bool overwrite) {
  return CreateNet(net_def, overwrite, {});
}

NetBase* Workspace::CreateNet(const NetDef& net_def, bool overwrite, const std::vector<std::string>& keep_visible) {
  CAFFE_ENFORCE(net_def.has_name() && !net_def.name().empty(), "Net definition should have a name.");
  const std::string& name = net_def.name();
  if (net_map_.count(name) > 0) {
    // Checked before the erase, so a refused call leaves the existing net in place.
    CAFFE_ENFORCE(overwrite, "I respectfully refuse to overwrite an existing net of the same name \"",
                  name, "\", unless you explicitly specify overwrite=true.");
    // The old net goes before the new one is built, so if creation then fails, no net remains
    // under this name.
    net_map_.erase(name);
  }
  // The net keeps its own copy of the message, which carries the names.
  auto def = std::make_shared<NetDef>(net_def);
  // With keep_visible {"a", "b"} the copy gains one argument holding two strings; with an empty
  // list it gains none.
  if (!keep_visible.empty()) {
    Argument* arg = def->add_arg();
    arg->set_name(optimizer::kKeepVisibleArgument);
    for (const std::string& name : keep_visible) arg->add_strings(name);
  }
  // The qualifier reaches the free function, which the member of the same name would otherwise
  // hide.
  std::unique_ptr<NetBase> net = caffe2::CreateNet(std::shared_ptr<const NetDef>(std::move(def)), this);
  if (net == nullptr) {
    LOG(ERROR) << "Error when creating the network. Maybe net type: [" << net_def.type()
               << "] does not exist";
    return nullptr;
  }
  NetBase* raw = net.get();
  net_map_[name] = std::move(net);
  return raw;
}

NetBase* Workspace::GetNet(const std::string& name) {
  auto it = net_map_.find(name);
  return it == net_map_.end() ? nullptr : it->second.get();
}

void Workspace::DeleteNet(const std::string& name) { net_map_.erase(name); }

std::vector<std::string> Workspace::Nets() const {
  std::vector<std::string> names;
  for (const auto& entry : net_map_) names.push_back(entry.first);
  return names;
}

bool Workspace::RunNet(const std::string& name) {
  auto it = net_map_.find(name);
  if (it == net_map_.end()) {
    LOG(ERROR) << "Network " << name << " does not exist yet.";
    return false;
  }
  return it->second->Run();
}

bool Workspace::RunNetOnce(const NetDef& net_def) {
  // The net lives only for this call, so it may borrow the caller's message
  // instead of copying it (an initialisation net carries every parameter).
  std::shared_ptr<const NetDef> borrowed(&net_def, [](const NetDef*) {});
  std::unique_ptr<NetBase> net = caffe2::CreateNet(borrowed, this);
  // An unregistered net type throws here, whereas a failed run returns false.
  CAFFE_ENFORCE(net != nullptr, "Could not create net: ", net_def.name());
  if (!net->Run()) {
    LOG(ERROR) << "Error when running network " << net_def.name();
    return false;
  }
  return true;
}

ThreadPool* Workspace::GetThreadPool() { return ThreadPool::Shared(); }

}  // namespace caffe2
