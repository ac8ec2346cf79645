#pragma once
// A workspace owns named blobs and the nets created in it.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "caffe2/core/blob.h"
#include "caffe2/core/net.h"
#include "caffe2/core/thread_pool.h"
#include "caffe2/proto/caffe2.pb.h"

namespace caffe2 {

class Workspace {
 public:
  Workspace();
  explicit Workspace(const std::string& root_folder);
  ~Workspace();
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;

  const std::string& RootFolder() const { return root_folder_; }

  bool HasBlob(const std::string& name) const;
  // The blob of that name, created empty when there is none.
  Blob* CreateBlob(const std::string& name);
  bool RemoveBlob(const std::string& name);
  // Null, with a logged warning naming the blob, when there is none.
  const Blob* GetBlob(const std::string& name) const;
  Blob* GetBlob(const std::string& name);
  std::vector<std::string> Blobs() const;

  // Creates a net and keeps it under its name. Throws EnforceNotMet for a net
  // without a name or, without overwrite, a name already taken; returns null
  // after logging an error when the net type is not registered.
  NetBase* CreateNet(const NetDef& net_def, bool overwrite = false);
  // The same; the blobs in keep_visible, like the declared external
  // outputs, keep their values after every run (the net may otherwise keep
  // its intermediate values to itself).
  NetBase* CreateNet(const NetDef& net_def, bool overwrite, const std::vector<std::string>& keep_visible);
  NetBase* GetNet(const std::string& name);
  void DeleteNet(const std::string& name);
  std::vector<std::string> Nets() const;
  // False, after logging, when there is no net of that name or it fails.
  bool RunNet(const std::string& name);
  // Creates, runs and drops a net. Throws when it cannot be created; false
  // when the run reports failure.
  bool RunNetOnce(const NetDef& net_def);

  // The pool that operators spread their work on. Every workspace shares
  // the process's pool, so that several workspaces do not multiply threads.
  ThreadPool* GetThreadPool();

 private:
  std::string root_folder_;
  std::map<std::string, std::unique_ptr<Blob>> blob_map_;
  std::map<std::string, std::unique_ptr<NetBase>> net_map_;
};

}  // namespace caffe2
