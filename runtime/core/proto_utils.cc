#include "caffe2/utils/proto_utils.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <atomic>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "caffe2/core/thread_pool.h"
#include "caffe2/proto/caffe2.pb.h"

namespace caffe2 {

namespace {

bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift < 64 && p < end; shift += 7) {
    const uint8_t byte = *p++;
    *value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// An initialisation net is a few hundred operators that carry every
// parameter, and parsing them one after another is the longest step of
// loading it: its operators are parsed side by side instead. Only a plain,
// well-formed message takes this road; false sends the caller to the usual
// parser, which starts afresh and gives the usual result.
bool ParseNetDefOperatorsInParallel(const uint8_t* data, size_t size, NetDef* net) {
  constexpr uint32_t kOperatorField = 2;
  std::vector<std::pair<size_t, size_t>> operators;
  std::string rest;
  const uint8_t* p = data;
  const uint8_t* const end = data + size;
  while (p < end) {
    const uint8_t* field = p;
    uint64_t tag = 0, value = 0;
    if (!ReadVarint(p, end, &tag) || (tag >> 3) == 0) return false;
    switch (tag & 7) {
      case 0:
        if (!ReadVarint(p, end, &value)) return false;
        break;
      case 1:
        if (end - p < 8) return false;
        p += 8;
        break;
      case 5:
        if (end - p < 4) return false;
        p += 4;
        break;
      case 2:
        if (!ReadVarint(p, end, &value) || value > static_cast<uint64_t>(end - p)) return false;
        if ((tag >> 3) == kOperatorField) {
          operators.emplace_back(static_cast<size_t>(p - data), static_cast<size_t>(value));
          p += value;
          continue;
        }
        p += value;
        break;
      default:  // groups
        return false;
    }
    rest.append(reinterpret_cast<const char*>(field), static_cast<size_t>(p - field));
  }
  if (operators.size() < 2) return false;
  // Operators are the only repeated messages at the top: the other fields
  // parse the same on their own, and the operators keep their order.
  if (!net->ParseFromString(rest)) return false;
  auto* ops = net->mutable_op();
  ops->Reserve(static_cast<int>(operators.size()));
  for (size_t i = 0; i < operators.size(); ++i) ops->Add();
  // On the runtime's pool: an exception (out of memory) reaches the caller.
  std::atomic<bool> ok{true};
  ThreadPool::Shared()->run(
      [&](size_t i) {
        const auto& span = operators[i];
        if (!ops->Mutable(static_cast<int>(i))->ParseFromArray(data + span.first, static_cast<int>(span.second))) {
          ok.store(false, std::memory_order_relaxed);
        }
      },
      operators.size());
  return ok.load();
}

}  // namespace

bool ParseProtoFromLargeString(const std::string& str, google::protobuf::MessageLite* proto) {
  return ParseProtoWithTotalBytesLimit(str.data(), str.size(), kProtoTotalBytesLimit, proto);
}

bool ParseProtoWithTotalBytesLimit(const void* data, size_t size, int limit,
                                   google::protobuf::MessageLite* proto) {
  if (auto* net = dynamic_cast<NetDef*>(proto); net != nullptr && size <= static_cast<size_t>(limit) &&
      ParseNetDefOperatorsInParallel(static_cast<const uint8_t*>(data), size, net)) {
    return true;
  }
  // The stream counts in int; the limit stops the parser long before that.
  const int visible = static_cast<int>(std::min<size_t>(size, static_cast<size_t>(INT32_MAX)));
  google::protobuf::io::ArrayInputStream array(data, visible);
  google::protobuf::io::CodedInputStream coded(&array);
  coded.SetTotalBytesLimit(limit);
  // What was read before a failure stays in the message.
  const bool parsed = proto->ParseFromCodedStream(&coded) && coded.ConsumedEntireMessage();
  return parsed && size <= static_cast<size_t>(limit);
}

bool ReadProtoFromBinaryFile(const std::string& path, google::protobuf::MessageLite* proto) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  return ParseProtoFromLargeString(bytes, proto);
}

bool WriteProtoToBinaryFile(const google::protobuf::MessageLite& proto, const std::string& path) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out || !proto.SerializeToOstream(&out)) {
      std::remove(temp.c_str());
      return false;
    }
    out.close();
    if (!out) {
      std::remove(temp.c_str());
      return false;
    }
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    std::remove(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace caffe2
