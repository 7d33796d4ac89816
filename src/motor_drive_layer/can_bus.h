#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace damiao {

/// Channel value of a frame that no component assigned to a channel.
inline constexpr std::uint8_t kUnsetChannel = 0xFF;

/// One classic CAN frame as the motor drive layer sends and receives it.
struct CanFrame {
  std::uint32_t id = 0;           ///< 0..0x7FF standard, 0..0x1FFFFFFF extended
  std::uint8_t data[8] = {};      ///< payload; the first `len` bytes are valid
  std::uint8_t len = 0;           ///< valid payload bytes, 0..8
  bool extended = false;          ///< true for a 29-bit identifier
  std::uint8_t channel = kUnsetChannel;
};

/// What a transport can do. Reported for diagnostics; nothing in the system decides on it.
struct TransportCapabilities {
  std::string name;
  std::uint32_t max_payload_bytes = 0;
  std::uint32_t channel_count = 0;
  bool can_fd = false;
  bool standard_ids = false;
  bool hardware_timestamps = false;
  bool receive_timeout = false;
  bool loopback = false;
  bool bit_rate_switch = false;
};

/// Snapshot of a transport's traffic and errors.
struct TransportHealth {
  bool open = true;     ///< not shut down
  bool healthy = true;  ///< open, and neither the last send nor the last receive failed
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_received = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t receive_errors = 0;  ///< failed receives and failed shutdowns
  std::optional<std::int64_t> since_last_send_ns;     ///< empty before the first send
  std::optional<std::int64_t> since_last_receive_ns;  ///< empty before the first receive
  std::string last_error;                             ///< most recent failure, empty when none
};

/// Abstract CAN transport. Implementations accept `send` from several threads at once together
/// with a concurrent `receive_for`; `capabilities` and `health` may be called from any thread.
/// Failures are exceptions: std::invalid_argument for a frame that cannot be encoded,
/// std::runtime_error for system failures.
class CanBus {
 public:
  virtual ~CanBus() = default;

  /// Puts one frame on the bus; returns once the transport accepted it, else throws.
  virtual void send(const CanFrame& frame) = 0;

  /// One received frame, or empty when none arrived within `timeout`; 0 returns at once.
  /// Throws on a transport failure.
  virtual std::optional<CanFrame> receive_for(std::chrono::milliseconds timeout) = 0;

  /// Closes the transport; afterwards send and receive fail.
  virtual void shutdown() = 0;

  virtual TransportCapabilities capabilities() const = 0;

  /// Open and healthy with zero counters unless an implementation keeps its own.
  virtual TransportHealth health() const { return {}; }
};

}  // namespace damiao
