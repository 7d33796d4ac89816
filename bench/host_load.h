#pragma once

// A busy host for the pacing benchmarks: more threads than cores, at normal priority, each
// alternating about 2 ms of work with a 0.5 ms sleep, as vision, planning or logging threads do.
// Their wake-ups and the benchmark's compete for the cores, so the benchmark's sleeps wake late.
// Threads that only spin would not show it: the scheduler favours a waking sleeper over them.

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace tessimor::bench {

/// Loads every core while it lives; the destructor stops and joins its threads.
class HostLoad {
 public:
  static constexpr std::chrono::nanoseconds kWork{2'000'000};
  static constexpr std::chrono::microseconds kSleep{500};

  /// Starts two threads more than the machine has cores.
  HostLoad() {
    const unsigned count = std::max(1U, std::thread::hardware_concurrency()) + 2;
    for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
  }
  ~HostLoad() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }
  HostLoad(const HostLoad&) = delete;
  HostLoad& operator=(const HostLoad&) = delete;

  /// CPU time (s) the load's threads have used so far, for subtracting from the process's.
  double cpu_s() {
    double total_s = 0;
    for (std::thread& thread : threads_) {
      clockid_t clock{};
      timespec used{};
      if (::pthread_getcpuclockid(thread.native_handle(), &clock) == 0 &&
          ::clock_gettime(clock, &used) == 0) {
        total_s += static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
      }
    }
    return total_s;
  }

 private:
  static std::chrono::nanoseconds thread_cpu() {
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return std::chrono::seconds{used.tv_sec} + std::chrono::nanoseconds{used.tv_nsec};
  }

  void run() {
    while (!stop_) {
      // Work counted in this thread's own CPU time, so that preemption does not shorten it.
      const auto done = thread_cpu() + kWork;
      while (thread_cpu() < done) {
      }
      std::this_thread::sleep_for(kSleep);
    }
  }

  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace tessimor::bench
