/*
 * Calls a function for the indexes below a given range, spread over OpenMP threads, and returns
 * when the work is over. The constructor settles the thread count that bounds each parallel run.
 */
#include "caffe2/core/thread_pool.h"

#include <cpuinfo.h>
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>

namespace caffe2 {

int ThreadPool::DefaultNumThreads() {
  static const int count = [] {
    if (cpuinfo_initialize()) return std::max(1, static_cast<int>(cpuinfo_get_processors_count()));
    return std::max(1, omp_get_num_procs());
  }();
  return count;
}

ThreadPool::ThreadPool(int num_threads)
    : num_threads_(num_threads > 0 ? num_threads : DefaultNumThreads()) {}

void ThreadPool::run(const std::function<void(size_t)>& fn, size_t range) {
  if (range == 0) return;
  // Here an exception reaches the caller directly and later indexes are not tried.
  if (range == 1 || num_threads_ == 1) {
    for (size_t i = 0; i < range; ++i) fn(i);
    return;
  }
  // A range of 3 with num_threads_ at 8 asks for 3 threads.
  const int threads = static_cast<int>(std::min<size_t>(range, static_cast<size_t>(num_threads_)));
  // An exception may not leave a parallel region (the process would
  // terminate): the first one is kept and thrown again on the caller's thread.
  std::exception_ptr error;
  std::atomic<bool> failed{false};
#pragma omp parallel for num_threads(threads) schedule(static)
  for (long i = 0; i < static_cast<long>(range); ++i) {
    // An OpenMP loop may not be left with break, so after a failure the remaining indexes are
    // skipped one by one; calls already running still finish.
    if (failed.load(std::memory_order_relaxed)) continue;
    try {
      fn(static_cast<size_t>(i));
    } catch (...) {
#pragma omp critical(caffe2_thread_pool_error)
      if (!error) error = std::current_exception();
      failed.store(true, std::memory_order_relaxed);
    }
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace caffe2
