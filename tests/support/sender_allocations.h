#pragma once

// Counts the heap allocations of the threads that send frames, such as a controller group's
// workers, which a test cannot open a counting scope on. Link the program with both the
// tessimor_allocation_counter and the tessimor_malloc_counter library.

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "motor_drive_layer/can_bus.h"
#include "support/allocation_counter.h"
#include "support/forwarding_bus.h"
#include "support/malloc_counter.h"

namespace tessimor::test {

/// Heap allocations of the sending threads: operator new calls and malloc-family calls (the
/// latter only where kMallocCounted).
struct SenderAllocationCounts {
  std::uint64_t allocations = 0;
  std::uint64_t mallocs = 0;
  std::uint64_t frames = 0;  ///< frames sent while counting
};

/// Adds up, over every thread sending through its AllocationWatchingBuses, the allocations that
/// thread made between two of its frames, leaving out what the watched transports allocate
/// themselves. A thread's first frame after restart only sets its baseline, and what it does after
/// its last frame is counted only at its next one: send one batch more than you count.
class SenderAllocationTally {
 public:
  /// Starts counting from zero. Only while no frame is sent.
  void restart() {
    allocations_ = 0;
    mallocs_ = 0;
    frames_ = 0;
    ++epoch_;
  }

  /// The counts since restart. Read after the sends returned.
  SenderAllocationCounts counts() const { return {allocations_, mallocs_, frames_}; }

  /// Runs `send` on the calling thread and counts the thread's allocations since its previous
  /// frame of this count, but not those of `send` (unless it throws: then they count at the
  /// thread's next frame, which errs on the side of counting too much).
  template <typename Send>
  void around_send(Send&& send) {
    ThreadMark& mark = thread_mark();
    const std::uint64_t epoch = epoch_;
    if (mark.tally == this && mark.epoch == epoch) {
      allocations_ += thread_allocation_count() - mark.allocations;
      mallocs_ += thread_malloc_count() - mark.mallocs;
    }
    if (epoch != 0) ++frames_;
    std::forward<Send>(send)();
    mark = {this, epoch, thread_allocation_count(), thread_malloc_count()};
  }

 private:
  struct ThreadMark {
    const SenderAllocationTally* tally = nullptr;
    std::uint64_t epoch = 0;
    std::uint64_t allocations = 0;  ///< the thread's counts when its last frame was sent
    std::uint64_t mallocs = 0;
  };

  static ThreadMark& thread_mark() {
    thread_local ThreadMark mark;
    return mark;
  }

  std::atomic<std::uint64_t> epoch_{0};  ///< 0 until the first restart: nothing is counted
  std::atomic<std::uint64_t> allocations_{0};
  std::atomic<std::uint64_t> mallocs_{0};
  std::atomic<std::uint64_t> frames_{0};
};

/// A transport that forwards everything to an inner one and counts its senders' allocations in
/// a tally. Thread-safe as the inner bus is.
class AllocationWatchingBus final : public ForwardingBus {
 public:
  AllocationWatchingBus(std::shared_ptr<damiao::CanBus> inner, SenderAllocationTally& tally)
      : ForwardingBus(std::move(inner)), tally_(tally) {}

  void send(const damiao::CanFrame& frame) override {
    tally_.around_send([&] { ForwardingBus::send(frame); });
  }

 private:
  SenderAllocationTally& tally_;
};

}  // namespace tessimor::test
