/*
 * Tests SocketCanFdBus against two fake kernels. One is a Unix SOCK_SEQPACKET socket pair whose
 * far end the test reads and writes as raw 72-byte CAN FD or 16-byte classic records. The other is
 * FakeSocketCanSystem, which injects write, read and poll errors and describes interfaces for
 * open. The cases cover encoding and decoding, the skipping of remote and error frames, bus-off as
 * a receive failure, send timeouts on a full queue, closing, and the capabilities that PacingBus
 * passes through. They also cover how Controller health follows bus-off and recovery, and open's
 * socket options and refusals.
 */
#include "motor_drive_layer/socketcan_fd_bus.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/can.h>
#include <linux/can/error.h>
#include <linux/can/raw.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <thread>

#include "motor_drive_layer/drive_test_support.h"
#include "motor_drive_layer/pacing_bus.h"
#include "support/fake_socketcan_system.h"
#include "support/wait_until.h"

namespace damiao {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using tessimor::test::FakeSocketCanSystem;
using tessimor::test::wait_until;
using test::make_frame;

// Size of the kernel's struct canfd_frame (CANFD_MTU): an eight-byte header of identifier with
// flags, length, flags and two reserved bytes, followed by 64 data bytes.
constexpr std::size_t kRecord = 72;

/// A bus on one end of a Unix SOCK_SEQPACKET pair; the test plays the kernel on the other end.
class SocketCanFdBusOverSocketPair : public ::testing::Test {
 protected:
  // SOCK_SEQPACKET keeps record boundaries, so each send arrives as one whole record, as on a raw
  // CAN socket. Both ends are non-blocking, so peer_read returns empty instead of hanging and
  // fill_transmit_queue stops once the queue is full.
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
    for (const int fd : fds) ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    peer_ = fds[1];
    // The 20 ms matches the send timeout in the timeout messages below. The true flag also shows
    // up as the flags byte in written records and as bit_rate_switch in the capabilities.
    bus_ = std::make_unique<SocketCanFdBus>(fds[0], "can-left", true, 20ms);
    bus_fd_ = fds[0];
  }
  void TearDown() override {
    // The bus goes first; peer_ is -1 when a test has already closed it.
    bus_.reset();
    if (peer_ >= 0) ::close(peer_);
  }

  /// The next record the bus wrote, or its size when it is not a whole frame; empty when none.
  std::optional<std::vector<std::uint8_t>> peer_read() {
    // Eight spare bytes let an oversized record show its real length instead of being cut to
    // exactly 72.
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
    // Writes on the bus's own descriptor until a non-blocking send fails, so the bus meets a queue
    // with no room.
    while (::send(bus_fd_, record.data(), record.size(), 0) == static_cast<ssize_t>(kRecord)) {
    }
    // Any failure other than "would block" means the queue was never actually filled.
    ASSERT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK) << std::strerror(errno);
  }

  std::unique_ptr<SocketCanFdBus> bus_;
  int bus_fd_ = -1;
  int peer_ = -1;
};

// The fifth header byte is the length (8, then 3), and the sixth is 0x01, CANFD_BRS, set because
// the bus was built with the flag true. The extended id 0x1FFFFFFF with CAN_EFF_FLAG becomes
// 0x9FFFFFFF, which is stored low byte first as FF FF FF 9F.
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

// 0x800 is one past the largest 11-bit id, 0x7FF, and 0x20000000 is one past the largest 29-bit
// id, 0x1FFFFFFF. The final empty peer_read shows that validation throws before anything is
// written.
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
  // With nothing queued, a zero timeout returns empty at once.
  EXPECT_FALSE(bus_->receive_for(0ms));
  // A negative timeout must not block forever while the bus's I/O lock is held.
  EXPECT_FALSE(bus_->receive_for(-5ms));

  std::array<std::uint8_t, kRecord> record{};
  const std::uint32_t can_id = 0x9FFFFFFF;  // extended 0x1FFFFFFF
  std::memcpy(record.data(), &can_id, 4);
  // With a length of 12, the decoded frame still holds only the first eight data bytes, 0x10 to
  // 0x17, and reports len 8.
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

// The bus accepts exactly two record sizes, 16 (CAN_MTU) and 72. Each size in the loop misses both
// and reaches the bus whole, so the message quotes it exactly.
TEST_F(SocketCanFdBusOverSocketPair, ReceivesClassicFramesAndRefusesOtherRecordSizes) {
  // A classic frame: identifier, length, padding (garbage here) and eight data bytes.
  std::array<std::uint8_t, 16> classic{0x11, 0, 0, 0, 8, 0xEE, 0xEE, 0xEE, 1, 2, 3, 4, 5, 6, 7, 8};
  peer_write(classic.data(), classic.size());
  const auto frame = bus_->receive_for(0ms);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->id, 0x11u);
  EXPECT_FALSE(frame->extended);
  EXPECT_EQ(test::payload_of(*frame), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));

  for (const std::size_t size :
       {std::size_t{8}, std::size_t{15}, std::size_t{17}, std::size_t{71}}) {
    const std::vector<std::uint8_t> record(size);
    peer_write(record.data(), record.size());
    EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
        [&] { bus_->receive_for(0ms); },
        "socketcanfd read failed: short frame read (" + std::to_string(size) + "/72 bytes)"));
  }

  // A vanished peer reads as end of file: zero bytes, whatever errno last said.
  ::close(peer_);
  // Marks the peer closed so that TearDown does not close it again.
  peer_ = -1;
  // A stale EAGAIN must not turn the zero-byte read into an empty "nothing waiting" result.
  errno = EAGAIN;
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { bus_->receive_for(0ms); }, "socketcanfd read failed: short frame read (0/72 bytes)"));
}

// Byte 9 is data[1] of the record, where the kernel's error frames carry controller status.
// write_record sets len to 8 and writes the first size bytes, so the same helper makes classic and
// FD-sized records.
TEST_F(SocketCanFdBusOverSocketPair, NeverHandsOnRemoteRequestsOrErrorFramesAsData) {
  struct Case {
    const char* name;
    std::uint32_t can_id;
    std::uint8_t data1;  ///< controller status byte of an error frame
    std::size_t size;
  };
  const Case skipped[] = {
      {"classic remote request on a feedback id", 0x11 | CAN_RTR_FLAG, 0, 16},
      {"extended remote request", 0x11 | CAN_EFF_FLAG | CAN_RTR_FLAG, 0, 16},
      {"remote flag on an FD-sized record", 0x11 | CAN_RTR_FLAG, 0, kRecord},
      {"controller restarted", CAN_ERR_FLAG | CAN_ERR_RESTARTED, 0, 16},
      {"warning level", CAN_ERR_FLAG | CAN_ERR_CRTL, CAN_ERR_CRTL_TX_WARNING, 16},
      {"passive level", CAN_ERR_FLAG | CAN_ERR_CRTL, CAN_ERR_CRTL_RX_PASSIVE, 16},
      {"back to active", CAN_ERR_FLAG | CAN_ERR_CRTL, CAN_ERR_CRTL_ACTIVE, 16},
  };
  const auto write_record = [&](std::uint32_t can_id, std::uint8_t data1, std::size_t size) {
    std::array<std::uint8_t, kRecord> record{};
    std::memcpy(record.data(), &can_id, 4);
    record[4] = 8;
    record[9] = data1;
    peer_write(record.data(), size);
  };

  // Each skipped record on its own yields an empty result rather than a frame or an error.
  for (const Case& c : skipped) {
    write_record(c.can_id, c.data1, c.size);
    EXPECT_FALSE(bus_->receive_for(0ms)) << c.name;
  }
  // Skipped records do not end the wait: the data frame behind them is returned.
  for (const Case& c : skipped) write_record(c.can_id, c.data1, c.size);
  // All seven skipped records are queued ahead of 0x12, and a single receive_for(0ms) still
  // returns 0x12, so one call keeps reading past records it discards.
  write_record(0x12, 0, 16);
  const auto frame = bus_->receive_for(0ms);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->id, 0x12u);

  // A bus-off fails the receive, also together with other error classes.
  for (const std::uint32_t can_id :
       {CAN_ERR_FLAG | CAN_ERR_BUSOFF, CAN_ERR_FLAG | CAN_ERR_BUSOFF | CAN_ERR_CRTL}) {
    // The bus-off text carries the interface name given to the constructor, not the transport's
    // name.
    write_record(can_id, 0, 16);
    EXPECT_TRUE(test::throws_with_message<std::runtime_error>([&] { bus_->receive_for(0ms); },
                                                              "can-left: bus-off"));
  }
}

// The queue stays full throughout, so the send retries until its 20 ms timeout runs out. The
// message then names the last errno, EAGAIN.
TEST_F(SocketCanFdBusOverSocketPair, SendTimesOutWhileTheTransmitQueueStaysFull) {
  fill_transmit_queue();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] {
        bus_->send(make_frame(0x01, {1, 2, 3, 4, 5, 6, 7, 8}));
      },
      "socketcanfd can-left send timed out after 20 ms: transmit queue remained full (" +
          std::string(std::strerror(EAGAIN)) + ")"));
  // At least 20 ms passed, so the send did not give up at the first EAGAIN.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST_F(SocketCanFdBusOverSocketPair, SendWaitsForRoomInTheTransmitQueue) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  ASSERT_EQ(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
  // A 10 s timeout leaves plenty of room for the reader to drain the queue before the send could
  // time out.
  SocketCanFdBus patient(fds[0], "can-right", false, 10s);
  std::array<std::uint8_t, kRecord> record{};
  int queued = 0;
  // Counts the records that fill the queue, so the reader knows which record is the bus's.
  while (::send(fds[0], record.data(), record.size(), 0) == static_cast<ssize_t>(kRecord)) {
    ++queued;
  }

  // The reader makes room after the send has most likely started waiting; the send succeeds
  // either way. It reads every record, the send's last.
  std::vector<std::uint8_t> last(kRecord + 8);
  std::thread reader([&] {
    std::this_thread::sleep_for(10ms);
    // Reads the queued records plus one, which is the frame sent by patient.
    for (int i = 0; i <= queued; ++i) {
      ASSERT_EQ(::recv(fds[1], last.data(), last.size(), 0), static_cast<ssize_t>(kRecord));
    }
  });
  EXPECT_NO_THROW(patient.send(make_frame(0x02, {9})));
  reader.join();
  // Byte 0 is the low byte of id 0x02 and byte 8 the first data byte, 9, so the last record is the
  // bus's frame.
  EXPECT_EQ(last[0], 0x02);
  EXPECT_EQ(last[8], 9);
  ::close(fds[1]);
}

// A second shutdown does not throw, and after shutdown both send and receive fail with a fixed
// message instead of using the descriptor.
TEST_F(SocketCanFdBusOverSocketPair, ClosedBusRefusesIoAndClosesOnce) {
  bus_->shutdown();
  bus_->shutdown();
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>([&] { bus_->send(make_frame(1, {})); },
                                                            "socketcanfd fd already closed"));
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>([&] { bus_->receive_for(0ms); },
                                                            "socketcanfd fd already closed"));
  // The peer sees the socket gone.
  std::array<std::uint8_t, kRecord> sink{};
  // recv returns 0, end of file, only once every handle on the bus's socket is closed.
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
  // Capabilities can be read even on a bus built with descriptor -1. With the flag false,
  // bit_rate_switch is off.
  EXPECT_FALSE(SocketCanFdBus(-1, "x", false, 20ms).capabilities().bit_rate_switch);

  std::array<std::uint8_t, kRecord> record{};
  record[0] = 0x11;
  record[4] = 8;
  ASSERT_EQ(::send(fds[1], record.data(), record.size(), 0), static_cast<ssize_t>(kRecord));
  const auto frame = pacing.receive_for(0ms);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->id, 0x11u);
  // Frames received through PacingBus carry channel 255, whereas the bare bus above left
  // kUnsetChannel.
  EXPECT_EQ(frame->channel, 255);
  EXPECT_EQ(pacing.health().frames_received, 1u);
  // The bus itself keeps the default health, also after shutdown.
  inner->shutdown();
  EXPECT_TRUE(inner->health().open);
  EXPECT_TRUE(inner->health().healthy);
  ::close(fds[1]);
}

// The controller takes ownership of bus_, which leaves TearDown nothing to reset. It receives
// asynchronously, so each check polls with wait_until for up to 5 s.
TEST_F(SocketCanFdBusOverSocketPair, ControllerTakesClassicFeedbackAndTurnsUnhealthyOnBusOff) {
  Controller controller(std::move(bus_), "socketcanfd can-left");
  const auto motor = controller.add_damiao_motor(1, 0x11, "4310");
  const auto write_classic = [&](std::uint32_t can_id, std::array<std::uint8_t, 8> data) {
    std::array<std::uint8_t, 16> record{};
    std::memcpy(record.data(), &can_id, 4);
    record[4] = 8;
    std::memcpy(record.data() + 8, data.data(), 8);
    peer_write(record.data(), record.size());
  };
  const std::array<std::uint8_t, 8> feedback{0x11, 0x80, 0x00, 0x80, 0x08, 0x00, 0x28, 0x2D};
  const auto feedback_count = [&] { return motor->feedback_stats().feedback_count; };

  // Controller notices that are no error, then the motor's classic feedback.
  write_classic(CAN_ERR_FLAG | CAN_ERR_CRTL, {0, CAN_ERR_CRTL_TX_WARNING});
  write_classic(CAN_ERR_FLAG | CAN_ERR_CRTL, {0, CAN_ERR_CRTL_TX_PASSIVE});
  write_classic(0x11 | CAN_RTR_FLAG, {});
  write_classic(0x11, feedback);
  ASSERT_TRUE(wait_until([&] { return feedback_count() == 1; }, 5s));
  EXPECT_EQ(motor->latest_state()->mos_temperature, 40);
  TransportHealth health = controller.transport_health();
  EXPECT_TRUE(health.healthy);
  EXPECT_EQ(health.frames_received, 1u);
  EXPECT_EQ(health.receive_errors, 0u);

  // Bus-off throws from the bus's receive, and the controller records it as one receive error
  // carrying the bus's text.
  write_classic(CAN_ERR_FLAG | CAN_ERR_BUSOFF, {});
  ASSERT_TRUE(wait_until([&] { return !controller.transport_health().healthy; }, 5s));
  health = controller.transport_health();
  EXPECT_EQ(health.last_error, "can-left: bus-off");
  EXPECT_EQ(health.receive_errors, 1u);

  // The controller restarts and the motor answers again: the channel is healthy once more.
  write_classic(CAN_ERR_FLAG | CAN_ERR_RESTARTED, {});
  write_classic(0x11, feedback);
  ASSERT_TRUE(wait_until([&] { return feedback_count() == 2; }, 5s));
  ASSERT_TRUE(wait_until([&] { return controller.transport_health().healthy; }, 5s));
  EXPECT_EQ(controller.transport_health().receive_errors, 1u);
}

/// A bus over FakeSocketCanSystem: the kernel's ENOBUFS, poll errors and removed interfaces.
class SocketCanFdBusOverFakeSystem : public ::testing::Test {
 protected:
  // open_anew destroys the old bus before building a new system, so no failure arranged earlier
  // carries over.
  void SetUp() override { open_anew(); }

  /// Replaces the bus and its system with new ones, with no failures arranged.
  void open_anew() {
    bus_.reset();
    system_ = std::make_shared<FakeSocketCanSystem>();
    system_->add_interface("can-left", {});
    bus_ = SocketCanFdBus::open("can-left", true, system_);
    // The fake's far end of the socket open created, used to read what the bus wrote.
    peer_ = system_->peers().at(0);
  }

  std::shared_ptr<FakeSocketCanSystem> system_;
  std::shared_ptr<SocketCanFdBus> bus_;
  int peer_ = -1;
};

// fail_writes without a count fails every write, so the send runs into its 20 ms timeout; open
// gives the bus the same timeout the socket-pair tests pass by hand.
TEST_F(SocketCanFdBusOverFakeSystem, FullInterfaceQueuePausesBetweenWritesInsteadOfSpinning) {
  // The motors are unpowered: nothing drains the queue for the whole 20 ms.
  system_->fail_writes(ENOBUFS);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { bus_->send(make_frame(0x01, {1})); },
      "socketcanfd can-left send timed out after 20 ms: transmit queue remained full (" +
          std::string(std::strerror(ENOBUFS)) + ")"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  // Pauses from about a frame time up to a millisecond: two dozen writes, not tens of thousands.
  EXPECT_LE(system_->writes(), 30);
  EXPECT_GE(system_->writes(), 2);

  // A queue that drains after three tries takes the frame at the fourth.
  const int before = system_->writes();
  // The next three writes fail, so the fourth carries the frame: exactly four new writes, and the
  // peer receives the record whose id starts with 0x02.
  system_->fail_writes(ENOBUFS, 3);
  bus_->send(make_frame(0x02, {7}));
  EXPECT_EQ(system_->writes() - before, 4);
  std::array<std::uint8_t, kRecord> record{};
  ASSERT_EQ(::recv(peer_, record.data(), record.size(), 0), static_cast<ssize_t>(kRecord));
  EXPECT_EQ(record[0], 0x02);
}

// ENODEV and ENXIO both mean the interface vanished and get an actionable message. Other errors,
// such as ENETDOWN, pass their strerror text through. Every case starts from a fresh bus.
TEST_F(SocketCanFdBusOverFakeSystem, FailuresNameTheCauseTheUserCanAct) {
  struct Case {
    std::function<void()> arrange;
    std::function<void()> act;
    std::string message;
  };
  const auto send = [&] { bus_->send(make_frame(0x01, {1})); };
  // Queuing a classic record first makes the socket readable, so the bus gets past its wait and
  // reaches the read that fails.
  const auto receive = [&] {
    std::array<std::uint8_t, 16> classic{};
    ASSERT_EQ(::send(peer_, classic.data(), classic.size(), 0), 16);
    bus_->receive_for(0ms);
  };
  const Case cases[] = {
      {[&] { system_->fail_writes(ENODEV); }, send,
       "socketcanfd can-left send failed: can-left was removed; create the runtime again"},
      {[&] { system_->fail_writes(ENXIO); }, send,
       "socketcanfd can-left send failed: can-left was removed; create the runtime again"},
      {[&] { system_->fail_writes(ENETDOWN); }, send,
       "socketcanfd can-left send failed: " + std::string(std::strerror(ENETDOWN))},
      {[&] { system_->fail_reads(ENODEV); }, receive,
       "socketcanfd read failed: can-left was removed; create the runtime again"},
      // A poll error while the socket buffer is full reports the socket's pending error.
      {[&] {
         // EAGAIN makes the send wait in poll, and the POLLERR reported there leads the bus to
         // read the socket's pending error, ENETDOWN.
         system_->fail_writes(EAGAIN);
         system_->report_poll_error(POLLERR, ENETDOWN);
       },
       send, "socketcanfd can-left send failed: " + std::string(std::strerror(ENETDOWN))},
      {[&] {
         system_->fail_writes(EAGAIN);
         // With no pending error, the message gives the raw revents: POLLERR (8) plus POLLOUT (4)
         // is 12.
         system_->report_poll_error(POLLERR | POLLOUT, 0);
       },
       send, "socketcanfd can-left send poll reported socket error (revents=12)"},
  };
  for (const Case& c : cases) {
    open_anew();
    c.arrange();
    EXPECT_TRUE(test::throws_with_message<std::runtime_error>(c.act, c.message));
  }
}

// The error filter admits only bus-off and restart notices. The socket-pair tests above write
// other error classes straight into the socket to show the bus skips them even so.
TEST(SocketCanFdBusOpen, ConfiguresACloseOnExecSocketForFdFramesAndBusOffNotices) {
  const auto system = std::make_shared<FakeSocketCanSystem>();
  // Fifteen characters plus the terminator fill the kernel's IFNAMSIZ of 16.
  const std::string longest_name = "can-left-012345";  // 15 characters, the most a name has
  system->add_interface(longest_name, {7, CANFD_MTU, true});
  const auto bus = SocketCanFdBus::open(longest_name, true, system);

  EXPECT_NE(system->socket_type() & SOCK_CLOEXEC, 0);
  const int bus_fd = system->sockets().at(0);
  EXPECT_NE(::fcntl(bus_fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_NE(::fcntl(bus_fd, F_GETFL) & O_NONBLOCK, 0);
  const int one = 1;
  EXPECT_EQ(system->can_option(CAN_RAW_FD_FRAMES),
            std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&one),
                                      reinterpret_cast<const std::uint8_t*>(&one) + sizeof one));
  const can_err_mask_t mask = CAN_ERR_BUSOFF | CAN_ERR_RESTARTED;
  EXPECT_EQ(system->can_option(CAN_RAW_ERR_FILTER),
            std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&mask),
                                      reinterpret_cast<const std::uint8_t*>(&mask) + sizeof mask));
  // The fake interface was given index 7, so the bus bound the index it looked up for the name.
  EXPECT_EQ(system->bound_index(), 7);
  for (const std::string& name : system->requested_names()) EXPECT_EQ(name, longest_name);
}

TEST(SocketCanFdBusOpen, RefusesAnInterfaceThatCannotCarryTheMotorsTraffic) {
  struct Case {
    std::string name;
    std::optional<FakeSocketCanSystem::Interface> interface;  ///< empty: no such interface
    std::string message;
  };
  // The fields appear to be index, MTU, up and carrier. The fourth case is both down and not FD,
  // and it reports the MTU, so the MTU is checked before the link state.
  const Case cases[] = {
      {"can-left", FakeSocketCanSystem::Interface{1, CAN_MTU, true},
       "can-left is not a CAN FD interface (MTU 16): configure it with a data bit rate and fd on"},
      // Down also means no carrier: it is named down, not bus-off.
      {"can-left", FakeSocketCanSystem::Interface{1, CANFD_MTU, false}, "can-left is down"},
      {"can-right", FakeSocketCanSystem::Interface{1, CANFD_MTU, true, false},
       "can-right is up without carrier, most likely in bus-off: restart it with sudo ip link "
       "set can-right type can restart"},
      {"can-right", FakeSocketCanSystem::Interface{1, CAN_MTU, false},
       "can-right is not a CAN FD interface (MTU 16): configure it with a data bit rate and fd "
       "on"},
      {"can-left", std::nullopt,
       "ioctl(SIOCGIFINDEX) failed for can-left: " + std::string(std::strerror(ENODEV))},
  };
  for (const Case& c : cases) {
    const auto system = std::make_shared<FakeSocketCanSystem>();
    if (c.interface) system->add_interface(c.name, *c.interface);
    EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
        [&] { SocketCanFdBus::open(c.name, true, system); }, c.message));
    // The socket was closed: its peer reads end of file.
    ASSERT_EQ(system->peers().size(), 1u);
    std::array<std::uint8_t, kRecord> sink{};
    EXPECT_EQ(::recv(system->peers()[0], sink.data(), sink.size(), MSG_DONTWAIT), 0) << c.message;
  }

  // A name the kernel would cut to 15 characters could bind another interface.
  const auto system = std::make_shared<FakeSocketCanSystem>();
  // The fake knows only the 15-character prefix, and open refuses the full 16-character name
  // before creating any socket, so no peer exists.
  system->add_interface("can-left-0123456"s.substr(0, 15), {});
  EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
      [&] { SocketCanFdBus::open("can-left-0123456", true, system); },
      "CAN interface name can-left-0123456 is too long: at most 15 characters"));
  EXPECT_TRUE(system->peers().empty());
}

// Runs only on a kernel without CAN sockets, where the real system calls behind open fail with
// EAFNOSUPPORT and its strerror text appears in the message.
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
