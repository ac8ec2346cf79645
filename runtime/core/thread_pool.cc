#include "caffe2/core/thread_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cpuinfo.h>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CAFFE2_POOL_PAUSE() _mm_pause()
#else
#define CAFFE2_POOL_PAUSE() std::atomic_signal_fence(std::memory_order_seq_cst)
#endif

namespace caffe2 {

namespace {

void FutexWait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void FutexWakeAll(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// How long a waiting thread spins before it sleeps: long enough to bridge
// the gaps between the steps of one request, short enough that an idle pool
// costs nothing.
constexpr std::chrono::microseconds kSpin(100);

// Spins until ready() or the spin time is over; true when ready.
template <typename Ready>
bool SpinUntil(Ready ready) {
  if (ready()) return true;
  const auto deadline = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      CAFFE2_POOL_PAUSE();
      if (ready()) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

// OpenMP's per-thread setting, which oneDNN reads (declared here rather
// than taken from omp.h: nothing of ours is compiled as OpenMP code).
extern "C" int omp_get_max_threads(void);
extern "C" void omp_set_num_threads(int);

thread_local int t_task_depth = 0;
thread_local int t_thread_index = 0;

struct TaskScope {
  explicit TaskScope(int index) : saved_index(t_thread_index) {
    ++t_task_depth;
    t_thread_index = index;
  }
  ~TaskScope() {
    --t_task_depth;
    t_thread_index = saved_index;
  }
  const int saved_index;
};

// Fork handling: a child has none of its parent's workers, so every pool
// made before the fork starts a new set at its first use in the child.
std::atomic<uint64_t> g_fork_generation{0};
std::mutex g_workers_mutex;  // held across fork, so no set is half made

void LockBeforeFork() { g_workers_mutex.lock(); }
void UnlockInParent() { g_workers_mutex.unlock(); }
void ResetInChild() {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  g_workers_mutex.unlock();
}

void RegisterForkHandlers() {
  static const int registered = pthread_atfork(&LockBeforeFork, &UnlockInParent, &ResetInChild);
  (void)registered;
}

// A thread that cannot be started means the system is out of the resources
// a thread needs (memory for its stack, or the thread limit): reported as an
// allocation failure, with what the system said.
class ThreadStartError : public std::bad_alloc {
 public:
  explicit ThreadStartError(const std::string& reason)
      : message_("The thread pool could not start its worker threads: " + reason) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace

// The worker threads of one pool in one process, and the jobs they share.
// A job is done when its last call has returned, whether or not every
// worker has looked at it: a worker that the system has not yet scheduled
// (other processes keep the processors busy) holds nothing up. Jobs take
// turns in a few slots, so that such a worker, when it does run, finds its
// job's slot either still holding that job (all claimed: it leaves at once)
// or closed; a slot is set up for a new job once no worker is inside.
class ThreadPool::Workers {
 public:
  Workers(int threads, uint64_t fork_generation) : fork_generation_(fork_generation) {
    for (Job& job : jobs_) job.ranges = std::vector<Range>(static_cast<size_t>(threads));
    threads_.reserve(static_cast<size_t>(threads - 1));
    try {
      for (int t = 1; t < threads; ++t) threads_.emplace_back(&Workers::Loop, this, t);
    } catch (const std::system_error& e) {
      Stop();
      throw ThreadStartError(e.what());
    } catch (...) {
      // std::thread allocates before it starts one: the threads already
      // running must be joined, or their destructors end the process.
      Stop();
      throw;
    }
  }

  ~Workers() { Stop(); }

  uint64_t fork_generation() const { return fork_generation_; }

  void Run(const std::function<void(size_t)>& fn, size_t range) {
    std::lock_guard<std::mutex> lock(run_mutex_);
    if (++next_ == 0) ++next_;  // 0 marks a closed slot
    const uint32_t generation = next_;
    Job& job = jobs_[generation % kSlots];
    // Close the slot, then wait for workers still inside from its last job.
    job.generation.store(0, std::memory_order_seq_cst);
    while (job.active.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    const size_t threads = job.ranges.size();
    job.fn = &fn;
    job.error = nullptr;
    job.failed.store(false, std::memory_order_relaxed);
    for (size_t t = 0; t < threads; ++t) {
      const size_t begin = range * t / threads, end = range * (t + 1) / threads;
      job.ranges[t].start.store(begin, std::memory_order_relaxed);
      job.ranges[t].end.store(end, std::memory_order_relaxed);
      job.ranges[t].length.store(end - begin, std::memory_order_relaxed);
    }
    job.remaining.store(range, std::memory_order_relaxed);
    job.done.store(0, std::memory_order_relaxed);
    job.generation.store(generation, std::memory_order_release);
    published_.store(generation, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst) > 0) FutexWakeAll(&published_);

    {
      SingleThreadedKernels single;
      Work(job, 0);
    }
    if (!SpinUntil([&] { return job.done.load(std::memory_order_acquire) != 0; })) {
      job.waiting.store(1, std::memory_order_seq_cst);
      while (job.done.load(std::memory_order_seq_cst) == 0) FutexWait(&job.done, 0);
      job.waiting.store(0, std::memory_order_relaxed);
    }
    job.fn = nullptr;
    if (job.error) {
      std::exception_ptr error = job.error;
      job.error = nullptr;
      std::rethrow_exception(error);
    }
  }

 private:
  static constexpr uint32_t kSlots = 4;

  struct alignas(64) Range {
    std::atomic<size_t> start{0};
    std::atomic<size_t> end{0};
    std::atomic<size_t> length{0};  // indices not yet claimed
  };

  struct Job {
    std::atomic<uint32_t> generation{0};  // the job it holds; 0 while closed
    std::atomic<uint32_t> active{0};      // workers inside
    const std::function<void(size_t)>* fn = nullptr;
    std::vector<Range> ranges;            // one per thread; the caller is 0
    alignas(64) std::atomic<size_t> remaining{0};  // calls not yet returned
    std::atomic<uint32_t> done{0};        // 1 once remaining reached 0
    std::atomic<uint32_t> waiting{0};     // the caller sleeps on done
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::exception_ptr error;
  };

  static bool Claim(std::atomic<size_t>& length) {
    size_t n = length.load(std::memory_order_relaxed);
    while (n > 0) {
      if (length.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  static void Call(Job& job, size_t i) {
    if (!job.failed.load(std::memory_order_relaxed)) {
      try {
        (*job.fn)(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(job.error_mutex);
        if (!job.error) job.error = std::current_exception();
        job.failed.store(true, std::memory_order_relaxed);
      }
    }
    if (job.remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      job.done.store(1, std::memory_order_seq_cst);
      if (job.waiting.load(std::memory_order_seq_cst) != 0) FutexWakeAll(&job.done);
    }
  }

  // Own range from the front, then the others' from the back.
  static void Work(Job& job, size_t self) {
    TaskScope scope(static_cast<int>(self));
    Range& own = job.ranges[self];
    while (Claim(own.length)) Call(job, own.start.fetch_add(1, std::memory_order_relaxed));
    const size_t threads = job.ranges.size();
    for (size_t k = 1; k < threads; ++k) {
      Range& victim = job.ranges[(self + k) % threads];
      while (Claim(victim.length)) Call(job, victim.end.fetch_sub(1, std::memory_order_relaxed) - 1);
    }
  }

  void Loop(int index) {
    // glibc makes a thread's copy of a loaded library's thread-locals at
    // their first use and ends the process when it cannot: the runtime's
    // own and the C++ library's (which every throw reads) are made here, at
    // the start, rather than first in a job that runs out of memory.
    t_thread_index = 0;
    volatile int uncaught = std::uncaught_exceptions();  // pure: kept only by the volatile
    (void)uncaught;
    omp_set_num_threads(1);  // for good: see SingleThreadedKernels
    uint32_t seen = 0;
    for (;;) {
      if (!SpinUntil([&] { return published_.load(std::memory_order_acquire) != seen; })) {
        sleeping_.fetch_add(1, std::memory_order_seq_cst);
        while (published_.load(std::memory_order_seq_cst) == seen) FutexWait(&published_, seen);
        sleeping_.fetch_sub(1, std::memory_order_relaxed);
      }
      if (stopping_.load(std::memory_order_acquire)) return;
      // The latest job: older ones are finished by the threads that ran.
      const uint32_t generation = published_.load(std::memory_order_acquire);
      seen = generation;
      Job& job = jobs_[generation % kSlots];
      job.active.fetch_add(1, std::memory_order_seq_cst);
      if (job.generation.load(std::memory_order_seq_cst) == generation) Work(job, static_cast<size_t>(index));
      job.active.fetch_sub(1, std::memory_order_release);
    }
  }

  void Stop() {
    stopping_.store(true, std::memory_order_seq_cst);
    published_.fetch_add(1, std::memory_order_seq_cst);
    FutexWakeAll(&published_);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  const uint64_t fork_generation_;
  Job jobs_[kSlots];
  std::vector<std::thread> threads_;
  std::mutex run_mutex_;  // one job at a time
  uint32_t next_ = 0;     // the last job's generation (under run_mutex_)
  std::atomic<uint32_t> published_{0};  // the latest job's generation
  std::atomic<uint32_t> sleeping_{0};
  std::atomic<bool> stopping_{false};
};

int ThreadPool::DefaultNumThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  if (cpuinfo_initialize()) return std::max(1, static_cast<int>(cpuinfo_get_processors_count()));
  return 1;
}

ThreadPool::ThreadPool(int num_threads) : num_threads_(num_threads > 0 ? num_threads : DefaultNumThreads()) {
  RegisterForkHandlers();
}

ThreadPool::~ThreadPool() {
  Workers* workers = workers_.load(std::memory_order_acquire);
  // A set made before a fork has no threads in this process; it is left be.
  if (workers != nullptr && workers->fork_generation() == g_fork_generation.load(std::memory_order_acquire)) {
    delete workers;
  }
}

ThreadPool* ThreadPool::Shared() {
  static ThreadPool* const pool = new ThreadPool();
  return pool;
}

bool ThreadPool::InTask() { return t_task_depth > 0; }

int ThreadPool::CurrentThreadIndex() { return t_thread_index; }

SingleThreadedKernels::SingleThreadedKernels() : previous_(omp_get_max_threads()) {
  if (previous_ != 1) omp_set_num_threads(1);
}

SingleThreadedKernels::~SingleThreadedKernels() {
  if (previous_ != 1) omp_set_num_threads(previous_);
}

ThreadPool::Workers* ThreadPool::ActiveWorkers() {
  const uint64_t generation = g_fork_generation.load(std::memory_order_acquire);
  Workers* workers = workers_.load(std::memory_order_acquire);
  if (workers != nullptr && workers->fork_generation() == generation) return workers;
  std::lock_guard<std::mutex> lock(g_workers_mutex);
  workers = workers_.load(std::memory_order_acquire);
  if (workers != nullptr && workers->fork_generation() == generation) return workers;
  // The parent's set (if any) is abandoned: its threads do not exist here.
  workers = new Workers(num_threads_, generation);
  workers_.store(workers, std::memory_order_release);
  return workers;
}

void ThreadPool::run(const std::function<void(size_t)>& fn, size_t range) {
  if (range == 0) return;
  if (range == 1 || num_threads_ == 1 || InTask()) {
    TaskScope scope(t_thread_index);
    SingleThreadedKernels single;
    for (size_t i = 0; i < range; ++i) fn(i);
    return;
  }
  ActiveWorkers()->Run(fn, range);
}

}  // namespace caffe2
