#pragma once
// The object behind the Python type Predictor: one private workspace holding
// the embedded network, and the request that runs it on one array.
#include <cstdint>
#include <vector>

#include <pybind11/numpy.h>

namespace ko {

// Dims of the input that the prediction net reads from blob "1".
extern const std::vector<int64_t> kInputDims;

class Predictor {
 public:
  // gpu is kept and has no effect: the networks always run on the CPU.
  explicit Predictor(const int& gpu);
  ~Predictor();
  Predictor(const Predictor&) = delete;
  Predictor& operator=(const Predictor&) = delete;

  // Runs the prediction net on a float32 array of dims kInputDims and
  // returns a new array holding the tensor of blob "324".
  pybind11::array_t<float> submit(pybind11::array input);

 private:
  struct Impl;
  Impl* impl;  // owned; set once construction has fully succeeded
};

}  // namespace ko
