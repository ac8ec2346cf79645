// The runtime's thread pool: every index once, errors, nesting, concurrent
// callers, idle cost, fork, and threads that cannot be started. Depends on
// the pool alone, so that the ThreadSanitizer build can compile just these.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "caffe2/core/thread_pool.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KESTROM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define KESTROM_SANITIZED 1
#endif
#endif

#ifndef KESTROM_SANITIZED
// Allocation failure on demand: operator new on a thread whose budget is
// spent throws. The sanitizers bring allocators of their own.
thread_local long t_allocations_left = -1;  // below 0: never fail

void* operator new(std::size_t size) {
  if (t_allocations_left == 0) throw std::bad_alloc();
  if (t_allocations_left > 0) --t_allocations_left;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
#endif

namespace caffe2 {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine under ThreadSanitizer; a healthy pool
// needs milliseconds.
constexpr auto kDeadline = std::chrono::seconds(30);

int AffinityCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  return CPU_COUNT(&set);
}

// "" when every index in [0, range) ran exactly once, else what went wrong.
std::string RunCounted(ThreadPool& pool, size_t range) {
  std::vector<std::atomic<int>> hits(range);
  std::atomic<int> outside{0};
  pool.run([&](size_t i) { (i < range ? hits[i] : outside).fetch_add(1, std::memory_order_relaxed); }, range);
  if (outside.load() != 0) return "an index outside [0, " + std::to_string(range) + ") ran";
  for (size_t i = 0; i < range; ++i) {
    if (hits[i].load() != 1) {
      return "index " + std::to_string(i) + " of " + std::to_string(range) + " ran " +
             std::to_string(hits[i].load()) + " times";
    }
  }
  return "";
}

struct Rendezvous {
  bool all_met = false;
  std::set<int> indices;          // CurrentThreadIndex() of each task
  size_t distinct_threads = 0;
};

// One task per pool thread, each waiting until all have started: only a pool
// that really runs getNumThreads() threads at once gets them all to meet.
Rendezvous MeetAll(ThreadPool& pool) {
  const size_t n = static_cast<size_t>(pool.getNumThreads());
  std::atomic<size_t> arrived{0};
  std::atomic<bool> timed_out{false};
  std::vector<int> index(n, -1);
  std::vector<std::thread::id> id(n);
  pool.run([&](size_t i) {
    index[i] = ThreadPool::CurrentThreadIndex();
    id[i] = std::this_thread::get_id();
    arrived.fetch_add(1);
    const auto deadline = Clock::now() + kDeadline;
    while (arrived.load() < n && !timed_out.load()) {
      if (Clock::now() > deadline) timed_out.store(true);
      std::this_thread::yield();
    }
  }, n);
  Rendezvous r;
  r.all_met = !timed_out.load();
  r.indices.insert(index.begin(), index.end());
  r.distinct_threads = std::set<std::thread::id>(id.begin(), id.end()).size();
  return r;
}

// "" when the pool ran all its threads at once with distinct indices below
// its size, else what went wrong.
std::string CheckMeetAll(ThreadPool& pool) {
  const Rendezvous r = MeetAll(pool);
  const size_t n = static_cast<size_t>(pool.getNumThreads());
  if (!r.all_met) return "the pool's " + std::to_string(n) + " threads never ran at once";
  if (r.distinct_threads != n) return std::to_string(r.distinct_threads) + " threads ran " + std::to_string(n) + " tasks";
  if (r.indices.size() != n || *r.indices.begin() < 0 || *r.indices.rbegin() >= static_cast<int>(n)) {
    std::string s = "thread indices not 0.." + std::to_string(n - 1) + ":";
    for (int i : r.indices) s += " " + std::to_string(i);
    return s;
  }
  return "";
}

// Runs body in a forked child, which reports "" for success or what failed.
// Returns that report, or why the child gave none: a child that has not
// finished by the deadline is killed and reported as hung.
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    close(fds[0]);
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report = std::string("threw: ") + e.what();
    }
    for (size_t done = 0; done < report.size();) {
      const ssize_t n = write(fds[1], report.data() + done, report.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    _exit(report.empty() ? 0 : 1);
  }
  close(fds[1]);
  std::string report;
  bool hung = false;
  const auto deadline = Clock::now() + kDeadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fds[0], POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) == 0) {
      hung = true;
      break;
    }
    char buffer[512];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;  // the child has exited (or closed its end)
    report.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (hung) kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (hung) return "the child hung and was killed";
  if (WIFSIGNALED(status)) return "the child died of signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && report.empty())) {
    return "the child exited with status " + std::to_string(WEXITSTATUS(status)) + " and no report";
  }
  return report;
}

TEST(ThreadPoolTest, SizeIsTheAffinityMaskUnlessGiven) {
  EXPECT_EQ(ThreadPool::DefaultNumThreads(), AffinityCount());
  EXPECT_EQ(ThreadPool(0).getNumThreads(), AffinityCount());
  EXPECT_EQ(ThreadPool(-2).getNumThreads(), AffinityCount());
  EXPECT_EQ(ThreadPool(5).getNumThreads(), 5);
  ASSERT_NE(ThreadPool::Shared(), nullptr);
  EXPECT_EQ(ThreadPool::Shared(), ThreadPool::Shared());
  EXPECT_EQ(ThreadPool::Shared()->getNumThreads(), AffinityCount());

  // A mask narrower than the machine decides, not the processor count.
  cpu_set_t all, two;
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  if (CPU_COUNT(&all) < 3) GTEST_SKIP() << "needs 3 processors";
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(two), &two), 0);
  const int narrowed = ThreadPool::DefaultNumThreads();
  const int pool_size = ThreadPool(0).getNumThreads();
  ASSERT_EQ(sched_setaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(narrowed, 2);
  EXPECT_EQ(pool_size, 2);
}

TEST(ThreadPoolTest, EveryIndexRunsExactlyOnce) {
  // One thread (runs inline), two, odd sizes, the machine, and more threads
  // than most of the ranges have indices.
  const int sizes[] = {1, 2, 3, 7, ThreadPool::DefaultNumThreads(), 64};
  const size_t ranges[] = {0, 1, 2, 3, 5, 63, 64, 65, 1000, 10007};
  for (int size : sizes) {
    ThreadPool pool(size);
    for (int round = 0; round < 5; ++round) {
      for (size_t range : ranges) {
        EXPECT_EQ(RunCounted(pool, range), "") << "pool of " << size << ", round " << round;
      }
    }
  }
}

TEST(ThreadPoolTest, AllThreadsRunAtOnceWithDistinctIndices) {
  EXPECT_EQ(ThreadPool::CurrentThreadIndex(), 0);
  EXPECT_FALSE(ThreadPool::InTask());
  for (int size : {2, 3, ThreadPool::DefaultNumThreads() + 2}) {
    ThreadPool pool(size);
    for (int round = 0; round < 3; ++round) EXPECT_EQ(CheckMeetAll(pool), "") << "pool of " << size;
  }
  EXPECT_EQ(ThreadPool::CurrentThreadIndex(), 0);
  EXPECT_FALSE(ThreadPool::InTask());
}

struct Later {};  // thrown by tasks after the first exception

TEST(ThreadPoolTest, FirstExceptionIsRethrownOnTheCallerAndLaterTasksAreSkipped) {
  struct Case {
    const char* name;
    bool caller_throws;  // else a worker throws first
  };
  const Case cases[] = {{"from the caller's own range", true}, {"from a worker", false}};
  const std::thread::id caller = std::this_thread::get_id();
  ThreadPool pool(4);
  constexpr size_t kRange = 4000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> thrown{false};
    std::atomic<bool> timed_out{false};
    std::atomic<size_t> ran{0};
    try {
      pool.run([&](size_t) {
        ran.fetch_add(1);
        const bool on_caller = std::this_thread::get_id() == caller;
        if (on_caller == c.caller_throws && !thrown.exchange(true)) throw std::runtime_error("first");
        // Every other task waits for the first exception, then throws too, a
        // little later: the first one thrown must be the one kept.
        const auto deadline = Clock::now() + kDeadline;
        while (!thrown.load()) {
          if (Clock::now() > deadline) {
            timed_out.store(true);
            return;
          }
          std::this_thread::yield();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        throw Later();
      }, kRange);
      ADD_FAILURE() << "nothing was rethrown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "first");
    } catch (const Later&) {
      ADD_FAILURE() << "a later exception was kept instead of the first";
    }
    EXPECT_FALSE(timed_out.load()) << "no task threw first";
    // Tasks already running when the first one threw may finish; the pool's
    // four threads start no more than a few each.
    EXPECT_LT(ran.load(), kRange / 4) << "tasks went on after the first exception";
    // The failure is not carried into the next run.
    EXPECT_EQ(RunCounted(pool, 1000), "");
  }
  // The inline paths (one thread, one index) pass exceptions on too.
  ThreadPool single(1);
  EXPECT_THROW(single.run([](size_t i) { if (i == 3) throw std::runtime_error("inline"); }, 10),
               std::runtime_error);
  EXPECT_THROW(pool.run([](size_t) { throw Later(); }, 1), Later);
  EXPECT_EQ(RunCounted(single, 10), "");
}

TEST(ThreadPoolTest, TaskCallingRunCompletes) {
  ThreadPool pool(4), other(3);
  constexpr size_t kOuter = 64, kInner = 50;
  std::vector<std::atomic<int>> hits(kOuter * kInner);
  std::atomic<int> bad_index{0};
  pool.run([&](size_t outer) {
    const int index = ThreadPool::CurrentThreadIndex();
    // Same pool and another pool, from the caller's thread and from workers.
    ThreadPool& inner_pool = outer % 2 ? pool : other;
    inner_pool.run([&](size_t inner) {
      hits[outer * kInner + inner].fetch_add(1);
      if (ThreadPool::CurrentThreadIndex() != index || !ThreadPool::InTask()) bad_index.fetch_add(1);
    }, kInner);
  }, kOuter);
  for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << "inner call " << i;
  EXPECT_EQ(bad_index.load(), 0) << "a nested call changed the thread index";
  EXPECT_EQ(RunCounted(pool, 1000), "");
  EXPECT_EQ(RunCounted(other, 1000), "");
}

TEST(ThreadPoolTest, TwoCallersShareOnePool) {
  ThreadPool pool(4);
  std::string reports[2];
  std::atomic<int> ready{0};
  auto caller = [&](int who) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    for (int round = 0; round < 200 && reports[who].empty(); ++round) {
      reports[who] = RunCounted(pool, 1 + static_cast<size_t>(round * 7 + who) % 300);
    }
  };
  std::thread a(caller, 0), b(caller, 1);
  a.join();
  b.join();
  EXPECT_EQ(reports[0], "");
  EXPECT_EQ(reports[1], "");
  EXPECT_EQ(CheckMeetAll(pool), "");
}

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

TEST(ThreadPoolTest, IdlePoolUsesNoCpu) {
  ThreadPool pool(std::max(4, ThreadPool::DefaultNumThreads()));
  ASSERT_EQ(CheckMeetAll(pool), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double before = ProcessCpuSeconds();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const double used = ProcessCpuSeconds() - before;
  // Spinning workers would use 300 ms each.
  EXPECT_LT(used, 0.05) << "an idle pool of " << pool.getNumThreads() << " threads used " << used << " s of CPU in 0.3 s";
  EXPECT_EQ(RunCounted(pool, 1000), "");
}

TEST(ThreadPoolTest, ForkedChildRunsOnTheSamePool) {
  struct Case {
    const char* name;
    bool used_before_fork;
  };
  for (const Case c : {Case{"workers running at the fork", true}, Case{"no workers yet", false}}) {
    SCOPED_TRACE(c.name);
    ThreadPool pool(std::max(3, ThreadPool::DefaultNumThreads()));
    if (c.used_before_fork) {
      ASSERT_EQ(CheckMeetAll(pool), "");
    }
    const std::string report = InChild([&]() -> std::string {
      // The child's pool has all its threads again, and so has a grandchild's.
      std::string r = CheckMeetAll(pool);
      if (r.empty()) r = RunCounted(pool, 10007);
      if (r.empty()) r = InChild([&] { std::string g = CheckMeetAll(pool); return g.empty() ? g : "grandchild: " + g; });
      return r;
    });
    EXPECT_EQ(report, "");
    // The parent's pool is untouched by the fork.
    EXPECT_EQ(CheckMeetAll(pool), "");
    EXPECT_EQ(RunCounted(pool, 10007), "");
  }
}

TEST(ThreadPoolTest, ThreadThatCannotStartIsAnAllocationFailure) {
#ifdef KESTROM_SANITIZED
  GTEST_SKIP() << "the sanitizers cannot run under an address-space limit";
#endif
  const std::string report = InChild([]() -> std::string {
    ThreadPool pool(64);
    rlimit before{};
    getrlimit(RLIMIT_AS, &before);
    // Room for a few thread stacks, not for 63.
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    if (pages <= 0) return "cannot read /proc/self/statm";
    rlimit tight = before;
    tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64 << 20);
    if (setrlimit(RLIMIT_AS, &tight) != 0) return std::string("setrlimit: ") + std::strerror(errno);
    std::string failure;
    std::atomic<int> calls{0};
    try {
      pool.run([&](size_t) { calls.fetch_add(1); }, 1000);
      failure = "a pool of 64 threads started under a limit with room for about 8";
    } catch (const std::bad_alloc& e) {
      if (std::string(e.what()).find("could not start its worker threads") == std::string::npos) {
        failure = std::string("the error does not say why: ") + e.what();
      }
    }
    if (setrlimit(RLIMIT_AS, &before) != 0) return std::string("restoring the limit: ") + std::strerror(errno);
    if (!failure.empty()) return failure;
    if (calls.load() != 0) return "tasks ran although the pool could not start";
    // Once the threads can be had, the next run starts them all.
    std::string r = CheckMeetAll(pool);
    return r.empty() ? RunCounted(pool, 1000) : r;
  });
  EXPECT_EQ(report, "");
}

TEST(ThreadPoolTest, AllocationFailureWhileStartingIsAnException) {
#ifdef KESTROM_SANITIZED
  GTEST_SKIP() << "the sanitizers' allocators cannot be made to fail on demand";
#else
  // Every allocation on the way to the workers fails in turn: each is an
  // exception on the caller, never an abort, and the next run starts them.
  constexpr long kEnough = 32;
  for (long budget = 0; budget <= kEnough; ++budget) {
    const std::string report = InChild([budget]() -> std::string {
      ThreadPool pool(4);
      std::atomic<int> calls{0};
      const std::function<void(size_t)> count = [&](size_t) { calls.fetch_add(1); };
      bool threw = false;
      t_allocations_left = budget;
      try {
        pool.run(count, 100);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
      t_allocations_left = -1;
      if (calls.load() != (threw ? 0 : 100)) return std::to_string(calls.load()) + " of 100 calls ran";
      const std::string r = CheckMeetAll(pool);
      if (!r.empty()) return r;
      return threw ? "threw" : "ran";
    });
    SCOPED_TRACE("allocations allowed: " + std::to_string(budget));
    if (budget == 0) {
      EXPECT_EQ(report, "threw");
    } else if (budget == kEnough) {
      EXPECT_EQ(report, "ran");
    } else {
      EXPECT_TRUE(report == "threw" || report == "ran") << report;
    }
  }
#endif
}

}  // namespace
}  // namespace caffe2
