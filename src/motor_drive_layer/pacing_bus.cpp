#include "motor_drive_layer/pacing_bus.h"

#include <exception>
#include <thread>
#include <utility>

namespace damiao {
namespace {

// A sleep wakes tens of µs late (33–51 µs measured with 1 ns timer slack), which at a 120 µs gap
// would stretch every gap by a third. So the sender sleeps until this margin before its slot and
// spins the rest. The margin covers the usual wake-up latency; a wider one only burns more CPU.
constexpr std::chrono::microseconds kTransmitSpinMargin{50};

/// Tells the CPU that this thread busy-waits, so the sibling hyperthread gets the core meanwhile.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

/// Returns no earlier than `slot` on the steady clock and only a little later: sleeps until
/// kTransmitSpinMargin before it, then spins.
void wait_until_slot(std::chrono::steady_clock::time_point slot) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  if (now >= slot) return;
  // sleep_for resumes after signal interruptions until the whole time has passed.
  if (slot - now > kTransmitSpinMargin)
    std::this_thread::sleep_for(slot - now - kTransmitSpinMargin);
  while (Clock::now() < slot) cpu_relax();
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

Controller::PacingBus::PacingBus(std::shared_ptr<CanBus> inner) : inner_(std::move(inner)) {}

void Controller::PacingBus::wait_for_transmit_slot() {
  const std::int64_t gap_us = tx_gap_us_.load();
  std::lock_guard lock(tx_mutex_);
  if (last_hand_over_) {
    wait_until_slot(next_transmit_slot(*last_hand_over_, gap_us));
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
