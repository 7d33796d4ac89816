#include "motor_drive_layer/socketcan_fd_bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "motor_drive_layer/drive_test_support.h"
#include "motor_drive_layer/pacing_bus.h"

namespace damiao {
namespace {

using namespace std::chrono_literals;
using test::make_frame;

constexpr std::size_t kRecord = 72;

/// A bus on one end of a Unix SOCK_SEQPACKET pair; the test plays the kernel on the other end.
class SocketCanFdBusOverSocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    for (const int fd : fds) ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    peer_ = fds[1];
    bus_ = std::make_unique<SocketCanFdBus>(fds[0], "can-left", true, 20ms);
    bus_fd_ = fds[0];
  }
  void TearDown() override {
    bus_.reset();
    if (peer_ >= 0) ::close(peer_);
  }

  /// The next record the bus wrote, or its size when it is not a whole frame; empty when none.
  std::optional<std::vector<std::uint8_t>> peer_read() {
    std::vector<std::uint8_t> record(kRecord + 8);
    const ssize_t n = ::recv(peer_, record.data(), record.size(), 0);
    if (n < 0) return std::nullopt;
    record.resize(static_cast<std::size_t>(n));
    return record;
  }

  void peer_write(const void* bytes, std::size_t size) {
    ASSERT_EQ(::send(peer_, bytes, size, 0), static_cast<ssize_t>(size));
  }

  /// Fills the bus's transmit queue with records nobody reads.
  void fill_transmit_queue() {
    std::array<std::uint8_t, kRecord> record{};
    while (::send(bus_fd_, record.data(), record.size(), 0) == static_cast<ssize_t>(kRecord)) {
    }
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
  }

  std::unique_ptr<SocketCanFdBus> bus_;
  int bus_fd_ = -1;
  int peer_ = -1;
};

TEST_F(SocketCanFdBusOverSocketPair, WritesWholeCanFdFrames) {
  struct Case {
    CanFrame frame;
    std::array<std::uint8_t, 8> header;
  };
  CanFrame extended = make_frame(0x1FFFFFFF, {1, 2, 3});
  extended.extended = true;
  const Case cases[] = {
      {make_frame(0x123, {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}),
       {0x23, 0x01, 0x00, 0x00, 8, 0x01, 0, 0}},
      {extended, {0xFF, 0xFF, 0xFF, 0x9F, 3, 0x01, 0, 0}},
  };
  for (const Case& c : cases) {
    bus_->send(c.frame);
    const auto record = peer_read();
    ASSERT_TRUE(record);
    ASSERT_EQ(record->size(), kRecord);
    EXPECT_EQ(std::vector<std::uint8_t>(record->begin(), record->begin() + 8),
              std::vector<std::uint8_t>(c.header.begin(), c.header.end()));
    // All eight data bytes travel whatever len says; the rest of the 64 are zero.
    EXPECT_EQ(std::vector<std::uint8_t>(record->begin() + 8, record->begin() + 16),
              std::vector<std::uint8_t>(c.frame.data, c.frame.data + 8));
    EXPECT_TRUE(std::all_of(record->begin() + 16, record->end(), [](auto b) { return b == 0; }));
  }
}

TEST_F(SocketCanFdBusOverSocketPair, RefusesFramesTheCodecCannotEncodeWithoutWriting) {
  CanFrame long_frame = make_frame(0x10, {});
  long_frame.len = 9;
  CanFrame extended = make_frame(0x20000000, {});
  extended.extended = true;
  const std::pair<CanFrame, const char*> cases[] = {
      {long_frame, "invalid DLC, expected <= 8"},
      {make_frame(0x800, {}), "invalid standard CAN id"},
      {extended, "invalid extended CAN id"},
  };
  for (const auto& [frame, message] : cases) {
    // Bindings are captured by init-capture: clang before 16 cannot capture them directly.
    EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
        [&, &frame = frame] { bus_->send(frame); }, message));
  }
  EXPECT_FALSE(peer_read());
}

TEST_F(SocketCanFdBusOverSocketPair, DecodesReceivedFramesAndReturnsEmptyWhenNoneWaits) {
  EXPECT_FALSE(bus_->receive_for(0ms));
  // A negative timeout must not block forever while the bus's I/O lock is held.
  EXPECT_FALSE(bus_->receive_for(-5ms));

  std::array<std::uint8_t, kRecord> record{};
  const std::uint32_t can_id = 0x9FFFFFFF;  // extended 0x1FFFFFFF
  std::memcpy(record.data(), &can_id, 4);
  record[4] = 12;    // an FD length beyond the eight bytes this system uses
  record[5] = 0x05;  // flags are ignored
  for (std::size_t i = 0; i < 12; ++i) record[8 + i] = static_cast<std::uint8_t>(0x10 + i);
  peer_write(record.data(), record.size());

  const auto frame = bus_->receive_for(0ms);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->id, 0x1FFFFFFFu);
  EXPECT_TRUE(frame->extended);
  EXPECT_EQ(frame->len, 8);
  EXPECT_EQ(test::payload_of(*frame),
            (std::vector<std::uint8_t>{0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17}));
  EXPECT_EQ(frame->channel, kUnsetChannel);
}

TEST_F(SocketCanFdBusOverSocketPair, ShortReadSaysHowManyBytesArrived) {
  std::array<std::uint8_t, 16> classic_frame{};
  peer_write(classic_frame.data(), classic_frame.size());
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { bus_->receive_for(0ms); }, "socketcanfd read failed: short frame read (16/72 bytes)"));

  // A vanished peer reads as end of file: zero bytes, whatever errno last said.
  ::close(peer_);
  peer_ = -1;
  errno = EAGAIN;
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { bus_->receive_for(0ms); }, "socketcanfd read failed: short frame read (0/72 bytes)"));
}

TEST_F(SocketCanFdBusOverSocketPair, SendTimesOutWhileTheTransmitQueueStaysFull) {
  fill_transmit_queue();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] {
        bus_->send(make_frame(0x01, {1, 2, 3, 4, 5, 6, 7, 8}));
      },
      "socketcanfd can-left send timed out after 20 ms: transmit queue remained full (" +
          std::string(std::strerror(EAGAIN)) + ")"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST_F(SocketCanFdBusOverSocketPair, SendWaitsForRoomInTheTransmitQueue) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
  SocketCanFdBus patient(fds[0], "can-right", false, 10s);
  std::array<std::uint8_t, kRecord> record{};
  int queued = 0;
  while (::send(fds[0], record.data(), record.size(), 0) == static_cast<ssize_t>(kRecord)) {
    ++queued;
  }

  // The reader makes room after the send has most likely started waiting; the send succeeds
  // either way. It reads every record, the send's last.
  std::vector<std::uint8_t> last(kRecord + 8);
  std::thread reader([&] {
    std::this_thread::sleep_for(10ms);
    for (int i = 0; i <= queued; ++i) {
      ASSERT_EQ(::recv(fds[1], last.data(), last.size(), 0), static_cast<ssize_t>(kRecord));
    }
  });
  EXPECT_NO_THROW(patient.send(make_frame(0x02, {9})));
  reader.join();
  EXPECT_EQ(last[0], 0x02);
  EXPECT_EQ(last[8], 9);
  ::close(fds[1]);
}

TEST_F(SocketCanFdBusOverSocketPair, ClosedBusRefusesIoAndClosesOnce) {
  bus_->shutdown();
  bus_->shutdown();
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>([&] { bus_->send(make_frame(1, {})); },
                                                            "socketcanfd fd already closed"));
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>([&] { bus_->receive_for(0ms); },
                                                            "socketcanfd fd already closed"));
  // The peer sees the socket gone.
  std::array<std::uint8_t, kRecord> sink{};
  EXPECT_EQ(::recv(peer_, sink.data(), sink.size(), 0), 0);
}

TEST_F(SocketCanFdBusOverSocketPair, PacingBusPassesCapabilitiesAndFramesThrough) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  auto inner = std::make_shared<SocketCanFdBus>(fds[0], "can-left", true, 20ms);
  Controller::PacingBus pacing(inner);

  const TransportCapabilities capabilities = pacing.capabilities();
  EXPECT_EQ(capabilities.name, "socketcanfd");
  EXPECT_EQ(capabilities.max_payload_bytes, 8u);
  EXPECT_EQ(capabilities.channel_count, 1u);
  EXPECT_TRUE(capabilities.can_fd);
  EXPECT_TRUE(capabilities.standard_ids);
  EXPECT_FALSE(capabilities.hardware_timestamps);
  EXPECT_TRUE(capabilities.receive_timeout);
  EXPECT_FALSE(capabilities.loopback);
  EXPECT_TRUE(capabilities.bit_rate_switch);
  EXPECT_FALSE(SocketCanFdBus(-1, "x", false, 20ms).capabilities().bit_rate_switch);

  std::array<std::uint8_t, kRecord> record{};
  record[0] = 0x11;
  record[4] = 8;
  ASSERT_EQ(::send(fds[1], record.data(), record.size(), 0), static_cast<ssize_t>(kRecord));
  const auto frame = pacing.receive_for(0ms);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->id, 0x11u);
  EXPECT_EQ(frame->channel, 255);
  EXPECT_EQ(pacing.health().frames_received, 1u);
  // The bus itself keeps the default health, also after shutdown.
  inner->shutdown();
  EXPECT_TRUE(inner->health().open);
  EXPECT_TRUE(inner->health().healthy);
  ::close(fds[1]);
}

TEST(SocketCanFdBusOpen, FailsWithTheSystemsTextWhereTheKernelHasNoCan) {
  const int probe = ::socket(PF_CAN, SOCK_RAW, 1 /* CAN_RAW */);
  if (probe >= 0) {
    ::close(probe);
    GTEST_SKIP() << "this kernel has CAN sockets";
  }
  ASSERT_EQ(errno, EAFNOSUPPORT);
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [] { SocketCanFdBus::open("can-left", true); },
      "socket(PF_CAN, SOCK_RAW, CAN_RAW) failed: Address family not supported by protocol"));
}

}  // namespace
}  // namespace damiao
