#pragma once

#include <fcntl.h>
#include <linux/can.h>
#include <linux/can/raw.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "motor_drive_layer/socketcan_fd_bus.h"

namespace tessimor::test {

/// The kernel's CAN side for a SocketCanFdBus on a machine without CAN sockets. socket() hands
/// out one end of a Unix SOCK_SEQPACKET pair (keeping the other as the test's peer, and the
/// close-on-exec and non-blocking flags asked for); CAN socket options and bind succeed and are
/// recorded; the interface requests answer from a table of interfaces. Writes, reads and polls
/// run on the pair unless a test makes them fail. Thread-safe.
class FakeSocketCanSystem final : public damiao::SocketCanSystemCalls {
 public:
  /// What the interface requests report for one interface name.
  struct Interface {
    int index = 1;
    int mtu = CANFD_MTU;
    bool up = true;
    bool carrier = true;  ///< false: up without IFF_RUNNING, as in bus-off
  };

  ~FakeSocketCanSystem() override {
    for (const int peer : peers_) ::close(peer);
  }

  /// Adds or replaces an interface; names not added do not exist (ENODEV).
  void add_interface(const std::string& name, Interface interface) {
    std::lock_guard lock(mutex_);
    interfaces_[name] = interface;
  }

  /// The next `count` writes fail with `error_number` (a negative count: every write).
  void fail_writes(int error_number, int count = -1) {
    std::lock_guard lock(mutex_);
    write_error_ = error_number;
    failing_writes_ = count;
  }
  /// Every read fails with `error_number`.
  void fail_reads(int error_number) {
    std::lock_guard lock(mutex_);
    read_error_ = error_number;
  }
  /// Every poll reports the socket ready with `revents`, and SO_ERROR reads `pending_error`.
  void report_poll_error(short revents, int pending_error) {
    std::lock_guard lock(mutex_);
    poll_revents_ = revents;
    pending_error_ = pending_error;
  }

  /// Every socket handed out, in order.
  std::vector<int> sockets() const {
    std::lock_guard lock(mutex_);
    return sockets_;
  }
  /// The peer of every socket handed out, in order.
  std::vector<int> peers() const {
    std::lock_guard lock(mutex_);
    return peers_;
  }
  /// The socket type flags of the last socket() call.
  int socket_type() const {
    std::lock_guard lock(mutex_);
    return socket_type_;
  }
  /// The bytes last set for CAN raw option `name`, empty when never set.
  std::vector<std::uint8_t> can_option(int name) const {
    std::lock_guard lock(mutex_);
    const auto option = can_options_.find(name);
    return option == can_options_.end() ? std::vector<std::uint8_t>{} : option->second;
  }
  /// The interface index of the last bind, empty before one.
  std::optional<int> bound_index() const {
    std::lock_guard lock(mutex_);
    return bound_index_;
  }
  /// The interface names the requests asked for, in order.
  std::vector<std::string> requested_names() const {
    std::lock_guard lock(mutex_);
    return requested_names_;
  }
  /// Writes the bus made, failed ones included.
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

  int socket(int, int type, int) override {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | (type & (SOCK_CLOEXEC | SOCK_NONBLOCK)), 0, fds) <
        0) {
      return -1;
    }
    std::lock_guard lock(mutex_);
    socket_type_ = type;
    sockets_.push_back(fds[0]);
    peers_.push_back(fds[1]);
    return fds[0];
  }

  int setsockopt(int fd, int level, int name, const void* value, socklen_t size) override {
    if (level != SOL_CAN_RAW) return ::setsockopt(fd, level, name, value, size);
    const auto* bytes = static_cast<const std::uint8_t*>(value);
    std::lock_guard lock(mutex_);
    can_options_[name].assign(bytes, bytes + size);
    return 0;
  }

  int getsockopt(int fd, int level, int name, void* value, socklen_t* size) override {
    std::lock_guard lock(mutex_);
    if (level != SOL_SOCKET || name != SO_ERROR || !pending_error_) {
      return ::getsockopt(fd, level, name, value, size);
    }
    std::memcpy(value, &*pending_error_, sizeof(int));
    *size = sizeof(int);
    return 0;
  }

  int ioctl(int, unsigned long request, ifreq* interface) override {
    std::lock_guard lock(mutex_);
    requested_names_.emplace_back(interface->ifr_name);
    const auto found = interfaces_.find(interface->ifr_name);
    if (found == interfaces_.end()) {
      errno = ENODEV;
      return -1;
    }
    switch (request) {
      case SIOCGIFINDEX:
        interface->ifr_ifindex = found->second.index;
        return 0;
      case SIOCGIFMTU:
        interface->ifr_mtu = found->second.mtu;
        return 0;
      case SIOCGIFFLAGS: {
        // An interface that is down has no carrier either.
        const bool running = found->second.up && found->second.carrier;
        interface->ifr_flags =
            static_cast<short>((found->second.up ? IFF_UP : 0) | (running ? IFF_RUNNING : 0));
        return 0;
      }
      default:
        errno = EINVAL;
        return -1;
    }
  }

  int bind(int, const sockaddr* address, socklen_t) override {
    std::lock_guard lock(mutex_);
    bound_index_ = reinterpret_cast<const sockaddr_can*>(address)->can_ifindex;
    return 0;
  }

  ssize_t write(int fd, const void* bytes, std::size_t size) override {
    {
      std::lock_guard lock(mutex_);
      ++writes_;
      if (failing_writes_ != 0) {
        if (failing_writes_ > 0) --failing_writes_;
        errno = write_error_;
        return -1;
      }
    }
    return ::write(fd, bytes, size);
  }

  ssize_t read(int fd, void* bytes, std::size_t size) override {
    {
      std::lock_guard lock(mutex_);
      if (read_error_ != 0) {
        errno = read_error_;
        return -1;
      }
    }
    return ::read(fd, bytes, size);
  }

  int poll(pollfd* fds, nfds_t count, int timeout_ms) override {
    {
      std::lock_guard lock(mutex_);
      if (poll_revents_ != 0) {
        fds[0].revents = poll_revents_;
        return 1;
      }
    }
    return ::poll(fds, count, timeout_ms);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Interface> interfaces_;
  std::vector<int> sockets_;
  std::vector<int> peers_;
  int socket_type_ = 0;
  std::map<int, std::vector<std::uint8_t>> can_options_;
  std::optional<int> bound_index_;
  std::vector<std::string> requested_names_;
  int writes_ = 0;
  int write_error_ = 0;
  int failing_writes_ = 0;
  int read_error_ = 0;
  short poll_revents_ = 0;
  std::optional<int> pending_error_;
};

}  // namespace tessimor::test
