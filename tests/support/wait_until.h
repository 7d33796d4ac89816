#pragma once

#include <chrono>
#include <thread>

namespace tessimor::test {

/// Polls `predicate` every `poll` until it holds or `timeout` has passed on the steady clock;
/// returns its last value. For tests that wait on other threads: give a generous timeout,
/// since a loaded machine or a sanitizer may be slow, and a passing test returns at once.
template <typename Predicate>
bool wait_until(Predicate&& predicate, std::chrono::nanoseconds timeout,
                std::chrono::nanoseconds poll = std::chrono::milliseconds{1}) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (predicate()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(poll);
  }
}

}  // namespace tessimor::test
