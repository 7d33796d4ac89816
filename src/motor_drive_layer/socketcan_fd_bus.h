#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "motor_drive_layer/can_bus.h"

namespace damiao {

/// A CAN FD frame as the SocketCAN codec lays it out: 72 bytes, data at byte 6, the last two
/// bytes zero.
struct SocketCanFdRawFrame {
  std::uint32_t can_id = 0;  ///< identifier; bit 31 set for an extended identifier
  std::uint8_t len = 0;      ///< data length
  std::uint8_t flags = 0;    ///< 0x01 (bit-rate switch) or 0
  std::uint8_t data[64] = {};
  std::uint8_t padding[2] = {};
};
static_assert(sizeof(SocketCanFdRawFrame) == 72);

/// Stateless conversion between CanFrame and the raw CAN FD record.
struct SocketCanCodec {
  /// Throws std::invalid_argument for len above 8 ("invalid DLC, expected <= 8") or an
  /// identifier outside its range ("invalid standard CAN id", "invalid extended CAN id").
  /// Copies all eight data bytes whatever len is.
  static SocketCanFdRawFrame encode_fd(const CanFrame& frame, bool bit_rate_switch);

  /// Never throws: len is cut to 8, the flags byte ignored, channel left unset (255).
  static CanFrame decode_fd(const SocketCanFdRawFrame& raw);
};

/// CanBus over one non-blocking Linux SocketCAN raw socket with CAN FD frames enabled.
/// send, receive_for and shutdown serialize on one I/O mutex, waits included; capabilities and
/// health take no lock. health() is the base default.
class SocketCanFdBus final : public CanBus {
 public:
  /// Opens, configures and binds a socket on `interface` (names of 16 or more characters are
  /// looked up by their first 15). The send timeout comes from
  /// MOTOR_DRIVE_LAYER_SOCKETCAN_SEND_TIMEOUT_MS (20 ms unless valid). Throws std::runtime_error
  /// with the failing call and the system's text; a failed open leaves no socket open.
  static std::shared_ptr<SocketCanFdBus> open(const std::string& interface, bool bit_rate_switch);

  /// Takes ownership of `fd`, an already configured non-blocking socket that carries one
  /// 72-byte frame per record. Used by open().
  SocketCanFdBus(int fd, std::string interface, bool bit_rate_switch,
                 std::chrono::milliseconds send_timeout);
  ~SocketCanFdBus() override;

  SocketCanFdBus(const SocketCanFdBus&) = delete;
  SocketCanFdBus& operator=(const SocketCanFdBus&) = delete;

  /// Writes one frame; waits up to the send timeout while the transmit queue is full.
  /// Throws std::invalid_argument for a frame the codec refuses (nothing is written) and
  /// std::runtime_error for a closed bus, a write failure or a timed-out wait.
  void send(const CanFrame& frame) override;

  /// Polls for up to `timeout` (negative counts as 0) and reads one frame. Throws
  /// std::runtime_error for a closed bus, a poll failure or a read that is not a whole frame.
  std::optional<CanFrame> receive_for(std::chrono::milliseconds timeout) override;

  /// Closes the socket; later calls do nothing. Never throws.
  void shutdown() override;

  TransportCapabilities capabilities() const override;

 private:
  std::string message_prefix() const;

  int fd_;  ///< guarded by io_mutex_; -1 once shut down
  const std::string interface_;
  const bool bit_rate_switch_;
  const std::chrono::milliseconds send_timeout_;
  std::mutex io_mutex_;
};

}  // namespace damiao
