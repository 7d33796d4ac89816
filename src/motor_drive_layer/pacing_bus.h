#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "motor_drive_layer/can_bus.h"
#include "motor_drive_layer/controller.h"

namespace damiao {

/// Earliest hand-over `gap_us` µs after `last`. Saturates at the clock's last time point, so a gap
/// too large for the clock's arithmetic paces (forever) instead of wrapping into no pacing.
std::chrono::steady_clock::time_point next_transmit_slot(std::chrono::steady_clock::time_point last,
                                                         std::int64_t gap_us);

/// The CanBus every frame of one controller passes through: keeps a minimum gap between two
/// frames handed to the wrapped transport, counts traffic and failures, and remembers the last
/// failure's text. Every failure is recorded and rethrown unchanged.
///
/// send may be called from several threads with a concurrent receive_for; health from any
/// thread. The tx mutex (pacing) and the status mutex (times, error text) are never held
/// together, and the forward to the transport runs outside both.
class Controller::PacingBus final : public CanBus {
 public:
  /// Shares ownership of `inner`; starts open, healthy and unpaced.
  explicit PacingBus(std::shared_ptr<CanBus> inner);
  /// Releases the inner bus without shutting it down.
  ~PacingBus() override = default;

  /// Waits until tx_gap_us has passed since the previous hand-over (not with gap 0), then
  /// forwards. The wait sleeps, then spins the last few tens of µs in the calling thread.
  /// Rethrows the inner bus's failure after recording it.
  void send(const CanFrame& frame) override;
  /// Forwards; counts a received frame. Rethrows a failure after recording it.
  std::optional<CanFrame> receive_for(std::chrono::milliseconds timeout) override;
  /// Forwards and marks the bus closed, also when the inner shutdown throws (which counts as a
  /// receive error and is rethrown).
  void shutdown() override;
  /// The inner bus's record, unchanged.
  TransportCapabilities capabilities() const override;
  /// Open, ok flags, counters (each read atomically), ages and last error text.
  TransportHealth health() const override;

  /// Counts a send or receive failure and keeps `text` as the last error.
  void record_error(const std::string& text, bool is_send);

  /// Minimum time between two hand-overs (µs; 0 = no pacing). Set only while nothing is sent.
  void set_tx_gap_us(std::int64_t microseconds) { tx_gap_us_ = microseconds; }
  std::int64_t tx_gap_us() const { return tx_gap_us_; }

 private:
  using Clock = std::chrono::steady_clock;

  void wait_for_transmit_slot();
  /// Runs `operation` on the inner bus; records a failure (as a send or a receive error, with
  /// `unknown_error` for a non-standard exception) and rethrows it.
  template <typename Operation>
  auto recorded(Operation&& operation, bool is_send, const char* unknown_error);

  std::shared_ptr<CanBus> inner_;
  std::atomic<std::int64_t> tx_gap_us_{0};

  std::mutex tx_mutex_;
  std::optional<Clock::time_point> last_hand_over_;  ///< tx_mutex_

  std::atomic<bool> open_{true};
  std::atomic<bool> tx_ok_{true};
  std::atomic<bool> rx_ok_{true};
  std::atomic<std::uint64_t> frames_sent_{0};
  std::atomic<std::uint64_t> frames_received_{0};
  std::atomic<std::uint64_t> send_errors_{0};
  std::atomic<std::uint64_t> receive_errors_{0};

  mutable std::mutex status_mutex_;
  std::optional<Clock::time_point> last_send_;     ///< status_mutex_
  std::optional<Clock::time_point> last_receive_;  ///< status_mutex_
  std::string last_error_;                         ///< status_mutex_
};

}  // namespace damiao
