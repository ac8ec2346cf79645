#pragma once
// Reading and writing serialized messages.
#include <cstddef>
#include <string>

#include <google/protobuf/message_lite.h>

namespace caffe2 {

// Total-bytes limit of ParseProtoFromLargeString.
constexpr int kProtoTotalBytesLimit = 1073741824;

// Parses str as one message, accepting up to kProtoTotalBytesLimit bytes.
// False when the bytes are not a complete message of that type.
bool ParseProtoFromLargeString(const std::string& str, google::protobuf::MessageLite* proto);
// The same over size bytes at data with another limit (at most INT32_MAX).
// A message larger than the limit fails, keeping what was read before it.
bool ParseProtoWithTotalBytesLimit(const void* data, size_t size, int limit,
                                   google::protobuf::MessageLite* proto);

bool ReadProtoFromBinaryFile(const std::string& path, google::protobuf::MessageLite* proto);
// Writes atomically (beside the target, then renamed); false on any failure.
bool WriteProtoToBinaryFile(const google::protobuf::MessageLite& proto, const std::string& path);

}  // namespace caffe2
