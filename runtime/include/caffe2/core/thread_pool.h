#pragma once
// The pool on which operators spread their work: worker threads plus the
// calling thread. Each thread first works through its own contiguous range
// of the indices, then takes what is left from the back of the others'
// ranges; idle workers spin briefly and then sleep.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>

namespace caffe2 {

class ThreadPool {
 public:
  // A pool of num_threads threads, the caller included; 0 or less means one
  // per processor that the process may run on. Workers start on first use.
  explicit ThreadPool(int num_threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int getNumThreads() const { return num_threads_; }

  // Calls fn(i) for every i in [0, range), spread over the pool, and returns
  // when all calls are done. The first exception that a call throws is thrown
  // here, on the caller's thread; calls not yet started are then skipped.
  // Throws std::bad_alloc (saying why) when a worker thread cannot be
  // started; a later run tries again. Called
  // from inside a task of any pool, or while another thread's run holds the
  // pool, it runs the calls here or waits for the pool, respectively.
  void run(const std::function<void(size_t)>& fn, size_t range);

  // Processors in the process's affinity mask (at least 1).
  static int DefaultNumThreads();

  // The process's pool, sized by DefaultNumThreads(); never destroyed.
  static ThreadPool* Shared();

  // Whether the calling thread is running a task of some pool.
  static bool InTask();
  // Inside a task: the index of the thread among those of the current run,
  // below getNumThreads(), never shared by two threads of one run; 0 outside.
  static int CurrentThreadIndex();

  class Workers;

 private:
  Workers* ActiveWorkers();

  const int num_threads_;
  // Made on first use; after a fork the child's first use makes a new set.
  std::atomic<Workers*> workers_{nullptr};
};

// While alive, the kernel library (oneDNN follows OpenMP's setting) runs
// what this thread asks of it on this thread alone, and makes primitives
// that do; the previous setting comes back afterwards. Pool threads are
// always in this state.
class SingleThreadedKernels {
 public:
  SingleThreadedKernels();
  ~SingleThreadedKernels();
  SingleThreadedKernels(const SingleThreadedKernels&) = delete;
  SingleThreadedKernels& operator=(const SingleThreadedKernels&) = delete;

 private:
  const int previous_;
};

}  // namespace caffe2
