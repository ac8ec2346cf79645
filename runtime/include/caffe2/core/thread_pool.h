#pragma once
// The pool on which operators spread their work.
#include <cstddef>
#include <functional>

namespace caffe2 {

// Work runs on OpenMP's threads, which the kernel library uses as well, so
// all kernel work shares one set of threads sized to the processors.
class ThreadPool {
 public:
  // A pool of num_threads threads; 0 or less means the processor count.
  explicit ThreadPool(int num_threads = 0);
  int getNumThreads() const { return num_threads_; }
  // Calls fn(i) for i in [0, range), spread over the pool; returns when done.
  void run(const std::function<void(size_t)>& fn, size_t range);

  // Processors that cpuinfo reports (at least 1).
  static int DefaultNumThreads();

 private:
  int num_threads_;
};

}  // namespace caffe2
