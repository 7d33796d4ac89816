#include "motor_drive_layer/pacing_bus.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <thread>
#include <utility>

namespace damiao {
namespace {

// A sleep wakes tens of µs late (33–51 µs measured with 1 ns timer slack), which at a 120 µs gap
// would stretch every gap by a third. So the sender sleeps until a margin before its slot and
// spins the rest. A fixed margin either misses the wake-up delay (late frames) or exceeds it
// (spinning for nothing, more so on a kernel that wakes on time); by default the margin follows
// the delay measured on this bus's own sleeps (WakeUpDelayEstimate), up to the fixed 50 µs.
// MOTOR_DRIVE_LAYER_TX_SPIN_US fixes it instead; 0 sleeps only.

/// Tells the CPU that this thread busy-waits, so the sibling hyperthread gets the core meanwhile.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

std::chrono::steady_clock::time_point next_transmit_slot(std::chrono::steady_clock::time_point last,
                                                         std::int64_t gap_us) {
  using TimePoint = std::chrono::steady_clock::time_point;
  using Ticks = TimePoint::duration;
  constexpr std::int64_t kMaxGapUs =
      std::chrono::duration_cast<std::chrono::microseconds>(Ticks::max()).count();
  if (gap_us > kMaxGapUs) return TimePoint::max();
  const auto gap = std::chrono::duration_cast<Ticks>(std::chrono::microseconds{gap_us});
  if (gap > TimePoint::max() - last) return TimePoint::max();
  return last + gap;
}

void WakeUpDelayEstimate::observe(std::chrono::nanoseconds delay) {
  value_ = std::clamp(delay > value_ ? value_ + kStepUp : value_ - kStepDown, kMin, kMax);
}

void WakeUpDelayEstimate::observe_unslept_wait() { value_ = std::max(value_ - kStepDown, kMin); }

Controller::PacingBus::PacingBus(std::shared_ptr<CanBus> inner) : inner_(std::move(inner)) {}

void Controller::PacingBus::set_tx_spin_us(std::optional<std::int64_t> microseconds) {
  // Bounded so that the margin converts to nanoseconds; any margin beyond the gap spins it whole.
  constexpr std::int64_t kMaxSpinUs = std::numeric_limits<std::int64_t>::max() / 1000;
  tx_spin_us_ =
      microseconds ? std::clamp(*microseconds, std::int64_t{0}, kMaxSpinUs) : kAdaptiveSpin;
}

std::optional<std::int64_t> Controller::PacingBus::tx_spin_us() const {
  const std::int64_t spin_us = tx_spin_us_.load();
  if (spin_us == kAdaptiveSpin) return std::nullopt;
  return spin_us;
}

std::chrono::nanoseconds Controller::PacingBus::tx_spin_margin() const {
  if (const auto spin_us = tx_spin_us()) return std::chrono::microseconds{*spin_us};
  std::lock_guard lock(tx_mutex_);
  return wake_up_delay_.value();
}

void Controller::PacingBus::wait_until_slot_locked(Clock::time_point slot, std::int64_t spin_us) {
  Clock::time_point now = Clock::now();
  if (now >= slot) return;
  const bool adaptive = spin_us == kAdaptiveSpin;
  const std::chrono::nanoseconds margin =
      adaptive ? wake_up_delay_.value() : std::chrono::microseconds{spin_us};
  if (slot - now > margin) {
    const Clock::time_point wake = slot - margin;
    // sleep_for resumes after signal interruptions until the whole time has passed.
    std::this_thread::sleep_for(wake - now);
    now = Clock::now();
    if (adaptive) wake_up_delay_.observe(now - wake);
  } else if (adaptive) {
    wake_up_delay_.observe_unslept_wait();
  }
  while (now < slot) {
    cpu_relax();
    now = Clock::now();
  }
}

void Controller::PacingBus::wait_for_transmit_slot() {
  const std::int64_t gap_us = tx_gap_us_.load();
  const std::int64_t spin_us = tx_spin_us_.load();
  std::lock_guard lock(tx_mutex_);
  if (last_hand_over_) {
    wait_until_slot_locked(next_transmit_slot(*last_hand_over_, gap_us), spin_us);
  }
  // Taken after the wait and before forwarding: the gap runs from hand-over to hand-over, and
  // a frame that then fails still occupied its slot.
  last_hand_over_ = Clock::now();
}

template <typename Operation>
auto Controller::PacingBus::recorded(Operation&& operation, bool is_send,
                                     const char* unknown_error) {
  try {
    return operation();
  } catch (const std::exception& error) {
    record_error(error.what(), is_send);
    throw;
  } catch (...) {
    record_error(unknown_error, is_send);
    throw;
  }
}

void Controller::PacingBus::send(const CanFrame& frame) {
  if (tx_gap_us_.load() != 0) wait_for_transmit_slot();
  recorded([&] { inner_->send(frame); }, true, "unknown transport send error");
  frames_sent_.fetch_add(1);
  tx_ok_ = true;
  const auto now = Clock::now();
  std::lock_guard lock(status_mutex_);
  last_send_ = now;
}

std::optional<CanFrame> Controller::PacingBus::receive_for(std::chrono::milliseconds timeout) {
  std::optional<CanFrame> frame = recorded([&] { return inner_->receive_for(timeout); }, false,
                                           "unknown transport receive error");
  if (frame) {
    frames_received_.fetch_add(1);
    rx_ok_ = true;
    const auto now = Clock::now();
    std::lock_guard lock(status_mutex_);
    last_receive_ = now;
  }
  return frame;
}

void Controller::PacingBus::shutdown() {
  // Closed even when the transport fails to close: nothing may be sent through it afterwards.
  struct MarkClosed {
    std::atomic<bool>& open;
    ~MarkClosed() { open = false; }
  } mark_closed{open_};
  recorded([&] { inner_->shutdown(); }, false, "unknown transport shutdown error");
}

TransportCapabilities Controller::PacingBus::capabilities() const { return inner_->capabilities(); }

TransportHealth Controller::PacingBus::health() const {
  TransportHealth health;
  health.open = open_;
  health.healthy = health.open && tx_ok_ && rx_ok_;
  health.frames_sent = frames_sent_;
  health.frames_received = frames_received_;
  health.send_errors = send_errors_;
  health.receive_errors = receive_errors_;
  const auto now = Clock::now();
  std::lock_guard lock(status_mutex_);
  if (last_send_) health.since_last_send_ns = std::chrono::nanoseconds(now - *last_send_).count();
  if (last_receive_) {
    health.since_last_receive_ns = std::chrono::nanoseconds(now - *last_receive_).count();
  }
  health.last_error = last_error_;
  return health;
}

void Controller::PacingBus::record_error(const std::string& text, bool is_send) {
  if (is_send) {
    send_errors_.fetch_add(1);
    tx_ok_ = false;
  } else {
    receive_errors_.fetch_add(1);
    rx_ok_ = false;
  }
  std::lock_guard lock(status_mutex_);
  last_error_ = text;
}

}  // namespace damiao
