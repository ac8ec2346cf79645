/*
 * Turns raw bytes into a net and reports how far it got. The bytes are parsed first, then the net
 * runs once without being kept, and then it is created in the same workspace and run again by
 * name. What is thrown while running is mapped to an outcome.
 */
#include "run_net_bytes.h"

#include <exception>
#include <new>

#include "caffe2/core/workspace.h"
#include "caffe2/utils/proto_utils.h"

namespace kestrom_fuzz {

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kRan: return "ran";
    case Outcome::kRunFailed: return "run_failed";
    case Outcome::kEnforceNotMet: return "enforce_not_met";
    case Outcome::kBadAlloc: return "bad_alloc";
    case Outcome::kOtherException: return "other_exception";
  }
  return "?";
}

namespace {

Outcome Run(const caffe2::NetDef& net) {
  caffe2::Workspace ws;
  if (!ws.RunNetOnce(net)) return Outcome::kRunFailed;
  // The later runs look the net up by name, so a net without one stops here.
  if (net.name().empty()) return Outcome::kRan;
  if (ws.CreateNet(net, true) == nullptr) return Outcome::kRunFailed;
  // A second run meets the tensors of the first one.
  for (int i = 0; i < 2; ++i) {
    if (!ws.RunNet(net.name())) return Outcome::kRunFailed;
  }
  return Outcome::kRan;
}

}  // namespace

Outcome RunNetBytes(const uint8_t* data, size_t size) {
  caffe2::NetDef net;
  caffe2::ParseProtoWithTotalBytesLimit(data, size, caffe2::kProtoTotalBytesLimit, &net);
  // The handlers go from specific to general: the last one would also take the first two kinds.
  try {
    return Run(net);
  } catch (const caffe2::EnforceNotMet&) {
    return Outcome::kEnforceNotMet;
  } catch (const std::bad_alloc&) {
    return Outcome::kBadAlloc;
  } catch (const std::exception&) {
    return Outcome::kOtherException;
  }
}

}  // namespace kestrom_fuzz
