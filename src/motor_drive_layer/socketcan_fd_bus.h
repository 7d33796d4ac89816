#pragma once

#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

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

/// The system calls through which the SocketCAN FD bus reaches the kernel. Each behaves as its
/// POSIX namesake (failure: -1 with errno set). The base class makes the real calls; tests derive
/// from it to play what only a CAN interface produces (its MTU and flags, ENOBUFS, error frames)
/// and leave the rest real. Must be callable from any thread.
class SocketCanSystemCalls {
 public:
  virtual ~SocketCanSystemCalls() = default;

  virtual int socket(int domain, int type, int protocol);
  virtual int setsockopt(int fd, int level, int name, const void* value, socklen_t size);
  virtual int getsockopt(int fd, int level, int name, void* value, socklen_t* size);
  /// The interface requests the bus makes: SIOCGIFINDEX, SIOCGIFMTU and SIOCGIFFLAGS.
  virtual int ioctl(int fd, unsigned long request, ifreq* interface);
  virtual int bind(int fd, const sockaddr* address, socklen_t size);
  virtual ssize_t write(int fd, const void* bytes, std::size_t size);
  virtual ssize_t read(int fd, void* bytes, std::size_t size);
  virtual int poll(pollfd* fds, nfds_t count, int timeout_ms);

  /// The real calls, shared by every bus that is given no others.
  static std::shared_ptr<SocketCanSystemCalls> real();
};

/// CanBus over one non-blocking Linux SocketCAN raw socket with CAN FD frames enabled. Classic
/// CAN frames are received as well; remote requests and error frames are never handed on, and a
/// bus-off error frame fails the receive that reads it. send, receive_for and shutdown serialize
/// on one I/O mutex, waits included; capabilities and health take no lock. health() is the base
/// default.
class SocketCanFdBus final : public CanBus {
 public:
  /// Opens a close-on-exec socket on `interface` with CAN FD frames and the bus-off and restart
  /// error frames enabled, checks that the interface is in CAN FD mode, up and has carrier (not
  /// in bus-off), and binds to it. The send timeout comes from
  /// MOTOR_DRIVE_LAYER_SOCKETCAN_SEND_TIMEOUT_MS (20 ms unless valid). Throws
  /// std::invalid_argument for a name of 16 or more characters, and std::runtime_error with the
  /// failing call and the system's text, or with what to fix on the interface ("can-left is not
  /// a CAN FD interface (MTU 16): ...", "can-left is down", "can-left is up without carrier, most
  /// likely in bus-off: restart it with ..."). A failed open leaves no socket open.
  static std::shared_ptr<SocketCanFdBus> open(
      const std::string& interface, bool bit_rate_switch,
      std::shared_ptr<SocketCanSystemCalls> system = SocketCanSystemCalls::real());

  /// Takes ownership of `fd`, an already configured non-blocking socket that carries one CAN FD
  /// (72-byte) or classic (16-byte) frame per record and is reached through `system`. Used by
  /// open().
  SocketCanFdBus(int fd, std::string interface, bool bit_rate_switch,
                 std::chrono::milliseconds send_timeout,
                 std::shared_ptr<SocketCanSystemCalls> system = SocketCanSystemCalls::real());
  ~SocketCanFdBus() override;

  SocketCanFdBus(const SocketCanFdBus&) = delete;
  SocketCanFdBus& operator=(const SocketCanFdBus&) = delete;

  /// Writes one frame; waits up to the send timeout while the transmit queue is full (polling
  /// the socket when its own buffer is full, pausing between writes when the interface's queue
  /// is). Throws std::invalid_argument for a frame the codec refuses (nothing is written) and
  /// std::runtime_error for a closed bus, a write failure or a timed-out wait.
  void send(const CanFrame& frame) override;

  /// Waits up to `timeout` (negative counts as 0) for a data frame, skipping remote requests and
  /// error frames other than bus-off. Throws std::runtime_error for a closed bus, a poll or read
  /// failure, a record that is neither a CAN FD nor a classic frame, and a bus-off
  /// ("<interface>: bus-off").
  std::optional<CanFrame> receive_for(std::chrono::milliseconds timeout) override;

  /// Closes the socket; later calls do nothing. Never throws.
  void shutdown() override;

  TransportCapabilities capabilities() const override;

 private:
  using Clock = std::chrono::steady_clock;

  std::string message_prefix() const;
  /// The system's text for `error_number`, or what to do when the interface has gone.
  std::string failure_text(int error_number) const;
  /// Polls until the socket can take a frame; false once `deadline` passes. io_mutex_ held.
  bool wait_until_writable_locked(Clock::time_point deadline);
  /// The socket's pending error (SO_ERROR), 0 when none or unknown. io_mutex_ held.
  int pending_socket_error_locked();

  int fd_;  ///< guarded by io_mutex_; -1 once shut down
  const std::string interface_;
  const bool bit_rate_switch_;
  const std::chrono::milliseconds send_timeout_;
  const std::shared_ptr<SocketCanSystemCalls> system_;
  std::mutex io_mutex_;
};

}  // namespace damiao
