#include "predictor.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "caffe2/core/thread_pool.h"
#include "caffe2/core/workspace.h"
#include "caffe2/utils/proto_utils.h"
#include "exception.h"
#include "payload/base64.h"
#include "payload/network_texts.h"
#include "payload/scrambler.h"

namespace ko {

const std::vector<int64_t> kInputDims{1, 3, 112, 112};

struct Predictor::Impl {
  explicit Impl(int gpu) : gpu(gpu), workspace(new caffe2::Workspace()) {}

  int gpu;
  std::unique_ptr<caffe2::Workspace> workspace;
  std::string net_name;
};

namespace {

namespace py = pybind11;

constexpr char kLogPrefix[] = "[Kestrom] ";
constexpr char kInputBlob[] = "1";
constexpr char kOutputBlob[] = "324";
constexpr char kShapeError[] = "Incorrect input shape, expecting {1, 3, 112, 112}";

// The embedded text's pages are needed only while it is decoded; handing
// them back keeps the text (about 230 MB for the initialisation net) out of
// the process's resident memory. They are read back from the shared object
// if a later construction needs them.
void release_text_pages(const char* text, size_t length) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t first = (reinterpret_cast<uintptr_t>(text) + page - 1) / page * page;
  const uintptr_t last = (reinterpret_cast<uintptr_t>(text) + length) / page * page;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

// Turns one embedded network text back into its NetDef. The text is decoded
// where it lies, up to its NUL, instead of through a copy of it.
caffe2::NetDef load_net(const char* (*network_text)()) {
  const char* text = network_text();
  const size_t length = std::strlen(text);
  const internal::ParallelFor on_pool = [](size_t count, const std::function<void(size_t)>& body) {
    caffe2::ThreadPool::Shared()->run(body, count);
  };
  std::string bytes = internal::base64_decode(text, length, on_pool);
  release_text_pages(text, length);
  internal::decrypt(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), on_pool);
  caffe2::NetDef net;
  // Whatever a failed parse read stays in the message; the runtime refuses
  // what it cannot create when the nets are made.
  caffe2::ParseProtoFromLargeString(bytes, &net);
  return net;
}

// Writes the array's values to dst in row-major order of their indices,
// reading each through the array's strides (which may be negative).
void copy_row_major(const py::array& input, float* dst) {
  const int64_t planes = kInputDims[0] * kInputDims[1];
  const int64_t rows = kInputDims[2];
  const int64_t cols = kInputDims[3];
  if (input.flags() & py::array::c_style) {
    std::memcpy(dst, input.data(), static_cast<size_t>(planes * rows * cols) * sizeof(float));
    return;
  }
  const char* base = static_cast<const char*>(input.data());
  const py::ssize_t* strides = input.strides();
  for (int64_t a = 0; a < kInputDims[0]; ++a) {
    for (int64_t b = 0; b < kInputDims[1]; ++b) {
      for (int64_t c = 0; c < rows; ++c) {
        const char* row = base + a * strides[0] + b * strides[1] + c * strides[2];
        if (strides[3] == static_cast<py::ssize_t>(sizeof(float))) {
          std::memcpy(dst, row, static_cast<size_t>(cols) * sizeof(float));
          dst += cols;
          continue;
        }
        // Element by element: the array need not be aligned for float.
        for (int64_t d = 0; d < cols; ++d) std::memcpy(dst++, row + d * strides[3], sizeof(float));
      }
    }
  }
}

}  // namespace

Predictor::Predictor(const int& gpu) : impl(nullptr) {
  // Owns the workspace and every blob in it until construction has succeeded,
  // so that a failure anywhere below releases all of it.
  std::unique_ptr<Impl> record(new Impl(gpu));
  std::cout << kLogPrefix << "Initializing." << std::endl;
  std::cout << "[Kestrom] Mode: " << "Cpu " << "only" << std::endl;
  std::cout << kLogPrefix << "Loading predictor." << std::endl;

  caffe2::NetDef init_net = load_net(&internal::init_net_base64);
  caffe2::NetDef predict_net = load_net(&internal::predict_net_base64);
  init_net.mutable_device_option()->set_device_type(caffe2::CPU);
  predict_net.mutable_device_option()->set_device_type(caffe2::CPU);

  // A run that reports failure has been logged by the runtime; the blobs it
  // made stay, and a prediction net that needs missing ones fails below.
  record->workspace->RunNetOnce(init_net);
  // Its parameters now live in the blobs: the message's copy of them goes
  // before the prediction net packs its weights.
  init_net = caffe2::NetDef();
  // A net that cannot be made (unknown net type) has been logged too; every
  // request then fails at its run.
  // Requests write blob "1" and read blob "324": both keep their values.
  record->workspace->CreateNet(predict_net, false, {kInputBlob, kOutputBlob});
  record->net_name = predict_net.name();

  std::cout << kLogPrefix << "Ready." << std::endl;
  impl = record.release();
}

Predictor::~Predictor() { delete impl; }

py::array_t<float> Predictor::submit(py::array input) {
  if (!py::isinstance<py::array_t<float>>(input)) throw Exception("Incorrect array dtype, expecting float32");
  if (input.ndim() != static_cast<py::ssize_t>(kInputDims.size())) throw Exception(kShapeError);
  for (size_t i = 0; i < kInputDims.size(); ++i) {
    if (static_cast<int64_t>(input.shape(static_cast<py::ssize_t>(i))) != kInputDims[i]) {
      throw Exception(kShapeError);
    }
  }

  caffe2::Workspace& workspace = *impl->workspace;
  caffe2::Blob* input_blob = workspace.GetBlob(kInputBlob);
  if (input_blob == nullptr) {
    throw std::runtime_error("The workspace has no blob \"1\" for the input: the initialisation net must create it");
  }
  caffe2::TensorCPU request(kInputDims);
  copy_row_major(input, request.mutable_data<float>());
  input_blob->GetMutable<caffe2::TensorCPU>()->CopyFrom(request);

  if (!workspace.RunNet(impl->net_name)) throw Exception("RunNet failed");

  caffe2::Blob* output_blob = workspace.GetBlob(kOutputBlob);
  if (output_blob == nullptr) {
    throw std::runtime_error("The prediction net left no blob \"324\" for the output");
  }
  caffe2::TensorCPU output;
  output.CopyFrom(output_blob->Get<caffe2::TensorCPU>());
  const float* values = output.data<float>();
  const std::vector<py::ssize_t> shape(output.dims().begin(), output.dims().end());
  return py::array_t<float>(shape, values);
}

}  // namespace ko
