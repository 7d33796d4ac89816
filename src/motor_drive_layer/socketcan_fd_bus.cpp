#include "motor_drive_layer/socketcan_fd_bus.h"

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "motor_drive_layer/environment.h"

namespace damiao {
namespace {

static_assert(sizeof(canfd_frame) == CANFD_MTU && CANFD_MTU == 72);
static_assert(sizeof(can_frame) == CAN_MTU && CAN_MTU == 16);
constexpr auto kFrameBytes = static_cast<ssize_t>(sizeof(canfd_frame));
constexpr auto kClassicFrameBytes = static_cast<ssize_t>(sizeof(can_frame));

// Pauses between writes while the interface's transmit queue is full: the first about the time
// one 8-byte frame takes at 1 Mbit/s, doubling up to the longest.
constexpr std::chrono::microseconds kFirstQueueFullPause{125};
constexpr std::chrono::microseconds kLongestQueueFullPause{1000};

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

/// Milliseconds from now until `deadline` for poll: rounded up, 0 once passed, at most INT_MAX.
int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
  const auto remaining = deadline - std::chrono::steady_clock::now();
  if (remaining <= std::chrono::steady_clock::duration::zero()) return 0;
  const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
  return static_cast<int>(std::min<long long>(milliseconds, INT_MAX));
}

/// Throws, after closing `fd`, when the interface named in `request` cannot carry CAN FD frames,
/// is down or has no carrier: binding would succeed, and every later write and read fail with a
/// bare errno or time out.
void check_interface_ready(SocketCanSystemCalls& system, int fd, ifreq request,
                           const std::string& interface) {
  if (system.ioctl(fd, SIOCGIFMTU, &request) < 0) {
    close_and_throw(fd, os_error("ioctl(SIOCGIFMTU) failed for " + interface));
  }
  if (request.ifr_mtu < static_cast<int>(CANFD_MTU)) {
    close_and_throw(fd, std::runtime_error(interface + " is not a CAN FD interface (MTU " +
                                           std::to_string(request.ifr_mtu) +
                                           "): configure it with a data bit rate and fd on"));
  }
  if (system.ioctl(fd, SIOCGIFFLAGS, &request) < 0) {
    close_and_throw(fd, os_error("ioctl(SIOCGIFFLAGS) failed for " + interface));
  }
  if ((request.ifr_flags & IFF_UP) == 0) {
    close_and_throw(fd, std::runtime_error(interface + " is down"));
  }
  // A CAN interface loses its carrier in bus-off and, with restart-ms 0, stays so: no frame
  // reaches the motors, and connecting would only time out on its register reads.
  if ((request.ifr_flags & IFF_RUNNING) == 0) {
    close_and_throw(fd, std::runtime_error(interface +
                                           " is up without carrier, most likely in bus-off: "
                                           "restart it with sudo ip link set " +
                                           interface + " type can restart"));
  }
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

int SocketCanSystemCalls::socket(int domain, int type, int protocol) {
  return ::socket(domain, type, protocol);
}

int SocketCanSystemCalls::setsockopt(int fd, int level, int name, const void* value,
                                     socklen_t size) {
  return ::setsockopt(fd, level, name, value, size);
}

int SocketCanSystemCalls::getsockopt(int fd, int level, int name, void* value, socklen_t* size) {
  return ::getsockopt(fd, level, name, value, size);
}

int SocketCanSystemCalls::ioctl(int fd, unsigned long request, ifreq* interface) {
  return ::ioctl(fd, request, interface);
}

int SocketCanSystemCalls::bind(int fd, const sockaddr* address, socklen_t size) {
  return ::bind(fd, address, size);
}

ssize_t SocketCanSystemCalls::write(int fd, const void* bytes, std::size_t size) {
  return ::write(fd, bytes, size);
}

ssize_t SocketCanSystemCalls::read(int fd, void* bytes, std::size_t size) {
  return ::read(fd, bytes, size);
}

int SocketCanSystemCalls::poll(pollfd* fds, nfds_t count, int timeout_ms) {
  return ::poll(fds, count, timeout_ms);
}

std::shared_ptr<SocketCanSystemCalls> SocketCanSystemCalls::real() {
  static const auto calls = std::make_shared<SocketCanSystemCalls>();
  return calls;
}

std::shared_ptr<SocketCanFdBus> SocketCanFdBus::open(const std::string& interface,
                                                     bool bit_rate_switch,
                                                     std::shared_ptr<SocketCanSystemCalls> system) {
  // A cut name could bind another interface.
  if (interface.size() >= IFNAMSIZ) {
    throw std::invalid_argument("CAN interface name " + interface +
                                " is too long: at most 15 characters");
  }
  // Close-on-exec: a host that forks and execs must not hand a bound CAN socket to the child.
  const int fd = system->socket(PF_CAN, SOCK_RAW | SOCK_CLOEXEC, CAN_RAW);
  if (fd < 0) throw os_error("socket(PF_CAN, SOCK_RAW, CAN_RAW) failed");

  const int status_flags = ::fcntl(fd, F_GETFL, 0);
  if (status_flags < 0 || ::fcntl(fd, F_SETFL, status_flags | O_NONBLOCK) < 0) {
    close_and_throw(fd, os_error("failed to make SocketCAN socket non-blocking"));
  }

  const int enable_fd_frames = 1;
  if (system->setsockopt(fd, SOL_CAN_RAW, CAN_RAW_FD_FRAMES, &enable_fd_frames,
                         sizeof enable_fd_frames) < 0) {
    close_and_throw(fd, os_error("setsockopt(CAN_RAW_FD_FRAMES) failed"));
  }
  // Without these error frames a bus-off is silent: the kernel then discards every frame and
  // reports it sent.
  const can_err_mask_t error_frames = CAN_ERR_BUSOFF | CAN_ERR_RESTARTED;
  if (system->setsockopt(fd, SOL_CAN_RAW, CAN_RAW_ERR_FILTER, &error_frames, sizeof error_frames) <
      0) {
    close_and_throw(fd, os_error("setsockopt(CAN_RAW_ERR_FILTER) failed"));
  }

  ifreq request{};
  std::memcpy(request.ifr_name, interface.c_str(), interface.size() + 1);
  if (system->ioctl(fd, SIOCGIFINDEX, &request) < 0) {
    close_and_throw(fd, os_error("ioctl(SIOCGIFINDEX) failed for " + interface));
  }
  const int interface_index = request.ifr_ifindex;
  check_interface_ready(*system, fd, request, interface);

  sockaddr_can address{};
  address.can_family = AF_CAN;
  address.can_ifindex = interface_index;
  if (system->bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    close_and_throw(fd, os_error("bind failed for " + interface));
  }

  return std::make_shared<SocketCanFdBus>(
      fd, interface, bit_rate_switch, socketcan_send_timeout_from_environment(), std::move(system));
}

SocketCanFdBus::SocketCanFdBus(int fd, std::string interface, bool bit_rate_switch,
                               std::chrono::milliseconds send_timeout,
                               std::shared_ptr<SocketCanSystemCalls> system)
    : fd_(fd),
      interface_(std::move(interface)),
      bit_rate_switch_(bit_rate_switch),
      send_timeout_(send_timeout),
      system_(std::move(system)) {}

SocketCanFdBus::~SocketCanFdBus() {
  try {
    shutdown();
  } catch (...) {
  }
}

std::string SocketCanFdBus::message_prefix() const { return "socketcanfd " + interface_; }

std::string SocketCanFdBus::failure_text(int error_number) const {
  // An unplugged adapter takes its interface with it; this socket stays bound to the old index.
  if (error_number == ENODEV || error_number == ENXIO) {
    return interface_ + " was removed; create the runtime again";
  }
  return system_error_text(error_number);
}

void SocketCanFdBus::send(const CanFrame& frame) {
  const canfd_frame kernel = to_kernel_frame(SocketCanCodec::encode_fd(frame, bit_rate_switch_));

  std::lock_guard lock(io_mutex_);
  if (fd_ < 0) throw std::runtime_error("socketcanfd fd already closed");
  const auto deadline = Clock::now() + send_timeout_;
  int queue_full_error = 0;
  auto pause = kFirstQueueFullPause;

  const auto timed_out = [&] {
    return std::runtime_error(
        message_prefix() + " send timed out after " + std::to_string(send_timeout_.count()) +
        " ms: transmit queue remained full (" +
        system_error_text(queue_full_error != 0 ? queue_full_error : EAGAIN) + ")");
  };

  for (;;) {
    const ssize_t written = system_->write(fd_, &kernel, sizeof kernel);
    if (written == kFrameBytes) return;
    if (written >= 0) {
      throw std::runtime_error(message_prefix() + " send failed: short frame write (" +
                               std::to_string(written) + "/" + std::to_string(kFrameBytes) +
                               " bytes)");
    }
    const int write_error = errno;
    if (write_error == EINTR) {
      if (Clock::now() < deadline) continue;
      throw timed_out();
    }
    if (write_error != EAGAIN && write_error != EWOULDBLOCK && write_error != ENOBUFS) {
      throw std::runtime_error(message_prefix() + " send failed: " + failure_text(write_error));
    }

    queue_full_error = write_error;
    const auto now = Clock::now();
    if (now >= deadline) throw timed_out();
    if (write_error == ENOBUFS) {
      // The interface's queue is full while the socket's own buffer has room, so poll would
      // return at once. Nothing drains the queue while no node acknowledges (motors unpowered),
      // so the pause grows from about a frame time.
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, kLongestQueueFullPause);
      continue;
    }
    if (!wait_until_writable_locked(deadline)) throw timed_out();
  }
}

bool SocketCanFdBus::wait_until_writable_locked(Clock::time_point deadline) {
  pollfd writable{fd_, POLLOUT, 0};
  const int ready = system_->poll(&writable, 1, milliseconds_until(deadline));
  if (ready > 0) {
    if ((writable.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0) return true;
    const int pending = pending_socket_error_locked();
    if (pending != 0) {
      throw std::runtime_error(message_prefix() + " send failed: " + failure_text(pending));
    }
    throw std::runtime_error(message_prefix() + " send poll reported socket error (revents=" +
                             std::to_string(writable.revents) + ")");
  }
  if (ready == 0) return false;
  if (errno == EINTR) return Clock::now() < deadline;
  throw os_error(message_prefix() + " send poll failed");
}

int SocketCanFdBus::pending_socket_error_locked() {
  int pending = 0;
  socklen_t size = sizeof pending;
  if (system_->getsockopt(fd_, SOL_SOCKET, SO_ERROR, &pending, &size) < 0) return 0;
  return pending;
}

std::optional<CanFrame> SocketCanFdBus::receive_for(std::chrono::milliseconds timeout) {
  std::lock_guard lock(io_mutex_);
  if (fd_ < 0) throw std::runtime_error("socketcanfd fd already closed");

  // A negative poll timeout would block forever while holding the I/O mutex.
  const auto deadline = Clock::now() + std::clamp(timeout, std::chrono::milliseconds{0},
                                                  std::chrono::milliseconds{INT_MAX});
  for (;;) {
    pollfd readable{fd_, POLLIN, 0};
    const int ready = system_->poll(&readable, 1, milliseconds_until(deadline));
    if (ready < 0) {
      if (errno == EINTR) return std::nullopt;
      throw os_error("socketcanfd poll failed");
    }
    if (ready == 0) return std::nullopt;

    canfd_frame kernel{};
    const ssize_t received = system_->read(fd_, &kernel, sizeof kernel);
    if (received < 0) {
      const int read_error = errno;
      if (read_error == EAGAIN || read_error == EWOULDBLOCK || read_error == EINTR) {
        return std::nullopt;
      }
      throw std::runtime_error("socketcanfd read failed: " + failure_text(read_error));
    }
    if (received == kClassicFrameBytes) {
      // A classic frame shares the CAN FD layout up to its eight data bytes; its byte 5 is
      // padding, not flags.
      kernel.flags = 0;
    } else if (received != kFrameBytes) {
      // errno says nothing about a read that returned bytes, so its count is the message.
      throw std::runtime_error("socketcanfd read failed: short frame read (" +
                               std::to_string(received) + "/" + std::to_string(kFrameBytes) +
                               " bytes)");
    }
    if ((kernel.can_id & CAN_ERR_FLAG) != 0) {
      // After a bus-off the kernel reports every frame sent and discards it: only this notice
      // tells. A restart is no error; the next data frame shows the channel healthy again.
      if ((kernel.can_id & CAN_ERR_BUSOFF) != 0) {
        throw std::runtime_error(interface_ + ": bus-off");
      }
      continue;
    }
    // A remote request carries no data, whatever its identifier.
    if ((kernel.can_id & CAN_RTR_FLAG) != 0) continue;
    return SocketCanCodec::decode_fd(from_kernel_frame(kernel));
  }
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
