// kestrom_testing: a workspace of the runtime for Python tests. Nets come in
// as serialized NetDef bytes; blobs go in and out as NumPy array copies.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <string>
#include <vector>

#include "caffe2/core/workspace.h"
#include "caffe2/utils/proto_utils.h"

namespace py = pybind11;

namespace {

// Copies the bytes out of the Python object, so callers must still hold the GIL here. Malformed
// input becomes a ValueError.
caffe2::NetDef ParseNet(const py::bytes& bytes) {
  caffe2::NetDef net;
  if (!caffe2::ParseProtoFromLargeString(std::string(bytes), &net)) {
    throw py::value_error("The bytes are not a serialized NetDef");
  }
  return net;
}

template <typename T>
void FeedTyped(caffe2::TensorCPU* tensor, const py::array& array) {
  // Row-major copy whatever the strides of the given array.
  auto contiguous = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!contiguous) throw py::error_already_set();
  std::vector<caffe2::TIndex> dims(contiguous.shape(), contiguous.shape() + contiguous.ndim());
  // The shape has to be set before mutable_data, which allocates for the current size.
  tensor->Resize(dims);
  // Called for an empty array too, because this is what gives the tensor its element type; only
  // the copy is skipped.
  T* dst = tensor->template mutable_data<T>();
  if (tensor->size() > 0) std::memcpy(dst, contiguous.data(), tensor->nbytes());
}

// The array owns its memory, so later runs of a net do not change what Python already fetched.
template <typename T>
py::array FetchTyped(const caffe2::TensorCPU& tensor) {
  std::vector<py::ssize_t> shape(tensor.dims().begin(), tensor.dims().end());
  py::array_t<T> result(shape);
  if (tensor.size() > 0) std::memcpy(result.mutable_data(), tensor.template data<T>(), tensor.nbytes());
  return std::move(result);
}

// Owns one workspace by value, so its nets and blobs live as long as the Python object.
class PyWorkspace {
 public:
  bool RunNetOnce(const py::bytes& bytes) {
    const caffe2::NetDef net = ParseNet(bytes);
    // Parsing comes first because it reads a Python object; the run itself touches none, so other
    // Python threads may proceed meanwhile.
    py::gil_scoped_release release;
    return ws_.RunNetOnce(net);
  }

  std::string CreateNet(const py::bytes& bytes, bool overwrite) {
    const caffe2::NetDef net = ParseNet(bytes);
    caffe2::NetBase* created;
    {
      py::gil_scoped_release release;
      created = ws_.CreateNet(net, overwrite);
    }
    if (created == nullptr) throw std::runtime_error("Could not create net " + net.name());
    // The net stays with the workspace; Python gets only its name, to pass to run_net.
    return created->Name();
  }

  bool RunNet(const std::string& name) {
    py::gil_scoped_release release;
    return ws_.RunNet(name);
  }

  void FeedBlob(const std::string& name, const py::array& array) {
    const py::dtype dtype = array.dtype();
    // is() compares object identity, so a byte-swapped dtype is refused as well. A float64 array
    // is turned away here instead of being narrowed by the forcecast in FeedTyped. The check
    // precedes CreateBlob, so a refused array leaves the workspace as it was.
    if (!dtype.is(py::dtype::of<float>()) && !dtype.is(py::dtype::of<int32_t>()) &&
        !dtype.is(py::dtype::of<int64_t>())) {
      throw py::type_error("feed_blob takes float32, int32 or int64 arrays, got " +
                           py::repr(dtype).cast<std::string>());
    }
    // Feeding an existing name reuses its blob; GetMutable replaces the content if it is not a CPU
    // tensor.
    auto* tensor = ws_.CreateBlob(name)->GetMutable<caffe2::TensorCPU>();
    if (dtype.is(py::dtype::of<float>())) {
      FeedTyped<float>(tensor, array);
    } else if (dtype.is(py::dtype::of<int32_t>())) {
      FeedTyped<int32_t>(tensor, array);
    } else {
      FeedTyped<int64_t>(tensor, array);
    }
  }

  // Each unusable state gets its own Python error: KeyError for a missing blob, TypeError for a
  // wrong content or element type, ValueError for a tensor without a shape.
  py::array FetchBlob(const std::string& name) {
    if (!ws_.HasBlob(name)) throw py::key_error("Blob " + name + " is not in the workspace");
    const caffe2::Blob* blob = ws_.GetBlob(name);
    if (!blob->IsType<caffe2::TensorCPU>()) {
      throw py::type_error("Blob " + name + " holds " + blob->TypeName() + ", not a CPU tensor");
    }
    const auto& tensor = blob->Get<caffe2::TensorCPU>();
    // The size is negative until the first resize, and then there is no shape to build an array
    // from.
    if (tensor.size() < 0) throw py::value_error("Blob " + name + " holds an uninitialised tensor");
    if (tensor.IsType<float>()) return FetchTyped<float>(tensor);
    if (tensor.IsType<int32_t>()) return FetchTyped<int32_t>(tensor);
    if (tensor.IsType<int64_t>()) return FetchTyped<int64_t>(tensor);
    // Nets can produce bool and uint8 tensors, so these can be fetched although feed_blob does not
    // take them.
    if (tensor.IsType<bool>()) return FetchTyped<bool>(tensor);
    if (tensor.IsType<uint8_t>()) return FetchTyped<uint8_t>(tensor);
    throw py::type_error("Blob " + name + " holds a tensor of " + tensor.meta().name() +
                         ", which cannot be fetched");
  }

  bool HasBlob(const std::string& name) const { return ws_.HasBlob(name); }
  std::vector<std::string> Blobs() const { return ws_.Blobs(); }

 private:
  caffe2::Workspace ws_;
};

}  // namespace

PYBIND11_MODULE(kestrom_testing, m) {
  m.doc() = "Test-only access to the runtime: workspaces, nets and blobs";
  // An exception of another type leaves this lambda, and pybind11 offers it to the translators
  // registered earlier.
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const caffe2::EnforceNotMet& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
  py::class_<PyWorkspace>(m, "Workspace")
      .def(py::init<>())
      .def("run_net_once", &PyWorkspace::RunNetOnce, py::arg("netdef_bytes"))
      .def("create_net", &PyWorkspace::CreateNet, py::arg("netdef_bytes"), py::arg("overwrite") = false)
      .def("run_net", &PyWorkspace::RunNet, py::arg("name"))
      .def("feed_blob", &PyWorkspace::FeedBlob, py::arg("name"), py::arg("array"))
      .def("fetch_blob", &PyWorkspace::FetchBlob, py::arg("name"))
      .def("has_blob", &PyWorkspace::HasBlob, py::arg("name"))
      .def("blobs", &PyWorkspace::Blobs);
}
