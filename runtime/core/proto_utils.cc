#include "caffe2/utils/proto_utils.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

namespace caffe2 {

bool ParseProtoFromLargeString(const std::string& str, google::protobuf::MessageLite* proto) {
  return ParseProtoWithTotalBytesLimit(str.data(), str.size(), kProtoTotalBytesLimit, proto);
}

bool ParseProtoWithTotalBytesLimit(const void* data, size_t size, int limit,
                                   google::protobuf::MessageLite* proto) {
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
