#include "motor_drive_layer/socketcan_fd_bus.h"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>

#include "motor_drive_layer/environment.h"

namespace damiao {
namespace {

static_assert(sizeof(canfd_frame) == CANFD_MTU && CANFD_MTU == 72);
constexpr auto kFrameBytes = static_cast<ssize_t>(sizeof(canfd_frame));

std::string system_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  return strerror_r(error_number, buffer, sizeof buffer);
}

/// The failure `text` followed by the system's text for the current errno.
std::runtime_error os_error(const std::string& text) {
  const int error_number = errno;
  return std::runtime_error(text + ": " + system_error_text(error_number));
}

/// Closes `fd` without letting close() overwrite the errno the error was built from.
[[noreturn]] void close_and_throw(int fd, const std::runtime_error& error) {
  ::close(fd);
  throw error;
}

canfd_frame to_kernel_frame(const SocketCanFdRawFrame& raw) {
  canfd_frame kernel{};
  kernel.can_id = raw.can_id;
  kernel.len = raw.len;
  kernel.flags = raw.flags;
  std::memcpy(kernel.data, raw.data, sizeof kernel.data);
  return kernel;
}

SocketCanFdRawFrame from_kernel_frame(const canfd_frame& kernel) {
  SocketCanFdRawFrame raw;
  raw.can_id = kernel.can_id;
  raw.len = kernel.len;
  raw.flags = kernel.flags;
  std::memcpy(raw.data, kernel.data, sizeof raw.data);
  return raw;
}

}  // namespace

SocketCanFdRawFrame SocketCanCodec::encode_fd(const CanFrame& frame, bool bit_rate_switch) {
  if (frame.len > 8) throw std::invalid_argument("invalid DLC, expected <= 8");
  SocketCanFdRawFrame raw;
  if (frame.extended) {
    if (frame.id > 0x1FFFFFFFu) throw std::invalid_argument("invalid extended CAN id");
    raw.can_id = frame.id | 0x80000000u;
  } else {
    if (frame.id > 0x7FFu) throw std::invalid_argument("invalid standard CAN id");
    raw.can_id = frame.id;
  }
  raw.len = frame.len;
  raw.flags = bit_rate_switch ? 0x01 : 0x00;
  std::memcpy(raw.data, frame.data, sizeof frame.data);
  return raw;
}

CanFrame SocketCanCodec::decode_fd(const SocketCanFdRawFrame& raw) {
  CanFrame frame;
  frame.extended = (raw.can_id & 0x80000000u) != 0;
  frame.id = raw.can_id & (frame.extended ? 0x1FFFFFFFu : 0x7FFu);
  frame.len = raw.len > 8 ? 8 : raw.len;
  std::memcpy(frame.data, raw.data, sizeof frame.data);
  frame.channel = kUnsetChannel;
  return frame;
}

std::shared_ptr<SocketCanFdBus> SocketCanFdBus::open(const std::string& interface,
                                                     bool bit_rate_switch) {
  const int fd = ::socket(PF_CAN, SOCK_RAW, CAN_RAW);
  if (fd < 0) throw os_error("socket(PF_CAN, SOCK_RAW, CAN_RAW) failed");

  const int status_flags = ::fcntl(fd, F_GETFL, 0);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags | O_NONBLOCK) < 0) {
    close_and_throw(fd, os_error("failed to make SocketCAN socket non-blocking"));
  }

  const int enable_fd_frames = 1;
  if (::setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &enable_fd_frames, sizeof enable_fd_frames) <
      0) {
    close_and_throw(fd, os_error("setsockopt(CAN_RAW_FD_FRAMES) failed"));
  }

  ifreq request{};
  std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFINDEX, &request) < 0) {
    close_and_throw(fd, os_error("ioctl(SIOCGIFINDEX) failed for " + interface));
  }

  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = request.ifr_ifindex;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    close_and_throw(fd, os_error("bind failed for " + interface));
  }

  return std::make_shared<SocketCanFdBus>(fd, interface, bit_rate_switch,
                                          socketcan_send_timeout_from_environment());
}

SocketCanFdBus::SocketCanFdBus(int fd, std::string interface, bool bit_rate_switch,
                               std::chrono::milliseconds send_timeout)
    : fd_(fd),
      interface_(std::move(interface)),
      bit_rate_switch_(bit_rate_switch),
      send_timeout_(send_timeout) {}

SocketCanFdBus::~SocketCanFdBus() {
  try {
    shutdown();
  } catch (...) {
  }
}

std::string SocketCanFdBus::message_prefix() const { return "socketcanfd " + interface_; }

void SocketCanFdBus::send(const CanFrame& frame) {
  const canfd_frame kernel = to_kernel_frame(SocketCanCodec::encode_fd(frame, bit_rate_switch_));

  std::lock_guard lock(io_mutex_);
  if (fd_ < 0) throw std::runtime_error("socketcanfd fd already closed");
  const auto deadline = std::chrono::steady_clock::now() + send_timeout_;
  int queue_full_error = 0;

  const auto timed_out = [&] {
    return std::runtime_error(
        message_prefix() + " send timed out after " + std::to_string(send_timeout_.count()) +
        " ms: transmit queue remained full (" +
        system_error_text(queue_full_error != 0 ? queue_full_error : EAGAIN) + ")");
  };

  for (;;) {
    const ssize_t written = ::write(fd_, &kernel, sizeof kernel);
    if (written == kFrameBytes) return;
    if (written >= 0) {
      throw std::runtime_error(message_prefix() + " send failed: short frame write (" +
                               std::to_string(written) + "/" + std::to_string(kFrameBytes) +
                               " bytes)");
    }
    const int write_error = errno;
    if (write_error == EINTR) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      throw timed_out();
    }
    if (write_error != EAGAIN && write_error != EWOULDBLOCK && write_error != ENOBUFS) {
      throw std::runtime_error(message_prefix() +
                               " send failed: " + system_error_text(write_error));
    }

    // The transmit queue is full: wait for room until the deadline.
    queue_full_error = write_error;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) throw timed_out();
    const auto remaining_ns = std::chrono::nanoseconds(deadline - now).count();
    const long long remaining_ms = (remaining_ns + 999'999) / 1'000'000;
    pollfd writable{fd_, POLLOUT, 0};
    const int ready =
        ::poll(&writable, 1, static_cast<int>(remaining_ms > INT_MAX ? INT_MAX : remaining_ms));
    if (ready > 0) {
      if ((writable.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        throw std::runtime_error(message_prefix() + " send poll reported socket error (revents=" +
                                 std::to_string(writable.revents) + ")");
      }
      continue;
    }
    if (ready == 0) throw timed_out();
    if (errno == EINTR) {
      if (std::chrono::steady_clock::now() < deadline) continue;
      throw timed_out();
    }
    throw os_error(message_prefix() + " send poll failed");
  }
}

std::optional<CanFrame> SocketCanFdBus::receive_for(std::chrono::milliseconds timeout) {
  std::lock_guard lock(io_mutex_);
  if (fd_ < 0) throw std::runtime_error("socketcanfd fd already closed");

  // A negative poll timeout would block forever while holding the I/O mutex.
  const auto timeout_ms = timeout.count() < 0 ? 0 : timeout.count();
  pollfd readable{fd_, POLLIN, 0};
  const int ready =
      ::poll(&readable, 1, static_cast<int>(timeout_ms > INT_MAX ? INT_MAX : timeout_ms));
  if (ready < 0) {
    if (errno == EINTR) return std::nullopt;
    throw os_error("socketcanfd poll failed");
  }
  if (ready == 0) return std::nullopt;

  canfd_frame kernel{};
  const ssize_t received = ::read(fd_, &kernel, sizeof kernel);
  if (received == kFrameBytes) return SocketCanCodec::decode_fd(from_kernel_frame(kernel));
  if (received < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    throw os_error("socketcanfd read failed");
  }
  // errno says nothing about a read that returned bytes, so its count is the message.
  throw std::runtime_error("socketcanfd read failed: short frame read (" +
                           std::to_string(received) + "/" + std::to_string(kFrameBytes) +
                           " bytes)");
}

void SocketCanFdBus::shutdown() {
  std::lock_guard lock(io_mutex_);
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

TransportCapabilities SocketCanFdBus::capabilities() const {
  TransportCapabilities capabilities;
  capabilities.name = "socketcanfd";
  capabilities.max_payload_bytes = 8;
  capabilities.channel_count = 1;
  capabilities.can_fd = true;
  capabilities.standard_ids = true;
  capabilities.hardware_timestamps = false;
  capabilities.receive_timeout = true;
  capabilities.loopback = false;
  capabilities.bit_rate_switch = bit_rate_switch_;
  return capabilities;
}

}  // namespace damiao
