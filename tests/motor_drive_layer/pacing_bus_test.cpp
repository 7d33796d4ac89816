#include "motor_drive_layer/pacing_bus.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "motor_drive_layer/drive_test_support.h"

namespace damiao {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::make_frame;
using test::RecordingBus;

class PacingBusTest : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingBus> inner_ = std::make_shared<RecordingBus>();
  Controller::PacingBus bus_{inner_};
};

TEST_F(PacingBusTest, StartsOpenAndHealthyWithNothingCounted) {
  const TransportHealth health = bus_.health();
  EXPECT_TRUE(health.open);
  EXPECT_TRUE(health.healthy);
  EXPECT_EQ(
      health.frames_sent + health.frames_received + health.send_errors + health.receive_errors, 0u);
  EXPECT_FALSE(health.since_last_send_ns);
  EXPECT_FALSE(health.since_last_receive_ns);
  EXPECT_EQ(health.last_error, "");
  EXPECT_EQ(bus_.tx_gap_us(), 0);
  EXPECT_EQ(bus_.capabilities().name, "recording");
}

TEST_F(PacingBusTest, CountsTrafficAndAgesButNotEmptyReceives) {
  EXPECT_FALSE(bus_.receive_for(0ms));
  EXPECT_EQ(bus_.health().frames_received, 0u);
  EXPECT_FALSE(bus_.health().since_last_receive_ns);

  bus_.send(make_frame(1, {1}));
  bus_.send(make_frame(2, {2}));
  inner_->push_incoming(make_frame(0x11, {3}));
  ASSERT_TRUE(bus_.receive_for(0ms));

  const TransportHealth health = bus_.health();
  EXPECT_EQ(health.frames_sent, 2u);
  EXPECT_EQ(health.frames_received, 1u);
  ASSERT_TRUE(health.since_last_send_ns);
  ASSERT_TRUE(health.since_last_receive_ns);
  EXPECT_GE(*health.since_last_send_ns, 0);
  EXPECT_GE(*health.since_last_receive_ns, 0);
  EXPECT_EQ(inner_->sent().size(), 2u);
}

TEST_F(PacingBusTest, ConcurrentSendersTakeTurnsOneGapApart) {
  // A large gap makes the bound meaningful on a loaded machine: ten hand-overs need nine gaps.
  bus_.set_tx_gap_us(2000);
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (int t = 0; t < 2; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) bus_.send(make_frame(static_cast<std::uint32_t>(t), {}));
    });
  }
  for (auto& sender : senders) sender.join();
  const auto sent = inner_->sent();
  ASSERT_EQ(sent.size(), 10u);
  Clock::time_point last = start;
  for (const auto& frame : sent) last = std::max(last, frame.at);
  EXPECT_GE(last - start, 9 * 2ms);
}

TEST_F(PacingBusTest, FirstSendDoesNotWaitButTheNextKeepsTheGap) {
  bus_.set_tx_gap_us(300'000);
  const auto start = Clock::now();
  bus_.send(make_frame(1, {}));
  const auto first_done = Clock::now();
  bus_.send(make_frame(2, {}));
  const auto second_done = Clock::now();
  EXPECT_LT(first_done - start, 300ms);
  EXPECT_GE(second_done - start, 300ms);
}

// Every spin margin (0: sleep only; a fixed 50 µs, which spins a 20 µs gap whole and sleeps
// through most of a longer one; the adaptive default) keeps every gap: none may hand a frame over
// early. Measured from before the first send over all gaps, since a forward delayed after its
// hand-over would shorten the one gap the transport sees.
TEST_F(PacingBusTest, FramesBackToBackKeepEveryGapForEverySpinMargin) {
  constexpr int kFrames = 40;
  for (const std::optional<std::int64_t> spin_us :
       {std::optional<std::int64_t>{0}, std::optional<std::int64_t>{50},
        std::optional<std::int64_t>{}}) {
    bus_.set_tx_spin_us(spin_us);
    for (const std::int64_t gap_us : {20, 120, 1000}) {
      SCOPED_TRACE(::testing::Message()
                   << "spin " << (spin_us ? std::to_string(*spin_us) + " µs" : "adaptive")
                   << ", gap " << gap_us << " µs");
      bus_.set_tx_gap_us(gap_us);
      const auto start = Clock::now();
      for (int i = 0; i < kFrames; ++i) bus_.send(make_frame(static_cast<std::uint32_t>(i), {}));
      EXPECT_GE(inner_->sent().back().at - start,
                (kFrames - 1) * std::chrono::microseconds(gap_us));
    }
  }
}

TEST_F(PacingBusTest, SpinMarginIsAdaptiveUntilSet) {
  EXPECT_EQ(bus_.tx_spin_us(), std::nullopt);
  EXPECT_EQ(bus_.tx_spin_margin(), WakeUpDelayEstimate::kInitial);
  bus_.set_tx_spin_us(0);
  EXPECT_EQ(bus_.tx_spin_us(), 0);
  EXPECT_EQ(bus_.tx_spin_margin(), 0ns);
  bus_.set_tx_spin_us(-3);
  EXPECT_EQ(bus_.tx_spin_us(), 0);
  bus_.set_tx_spin_us(80);
  EXPECT_EQ(bus_.tx_spin_margin(), 80us);
  bus_.set_tx_spin_us(std::nullopt);
  EXPECT_EQ(bus_.tx_spin_us(), std::nullopt);
  EXPECT_EQ(bus_.tx_spin_margin(), WakeUpDelayEstimate::kInitial);
}

TEST(PacingBusWakeUpDelay, ClimbsFastAndSinksSlowlyWithinItsRange) {
  using Estimate = WakeUpDelayEstimate;
  Estimate estimate;
  EXPECT_EQ(estimate.value(), 50us);
  for (int i = 0; i < 1000; ++i) estimate.observe(1us);
  ASSERT_EQ(estimate.value(), Estimate::kMin);
  // A later wake-up raises it by a step, an earlier one lowers it by a ninth of one.
  estimate.observe(45us);
  EXPECT_EQ(estimate.value(), Estimate::kMin + Estimate::kStepUp);
  estimate.observe(1us);
  EXPECT_EQ(estimate.value(), Estimate::kMin + Estimate::kStepUp - Estimate::kStepDown);
  // A sleep that preemption delayed counts as one late wake-up; never beyond kMax.
  const auto before = estimate.value();
  estimate.observe(10ms);
  EXPECT_EQ(estimate.value(), before + Estimate::kStepUp);
  for (int i = 0; i < 1000; ++i) estimate.observe(10ms);
  EXPECT_EQ(estimate.value(), Estimate::kMax);
  // Waits that the margin covers whole lower it as earlier wake-ups would, to the floor at most.
  estimate.observe_unslept_wait();
  EXPECT_EQ(estimate.value(), Estimate::kMax - Estimate::kStepDown);
  for (int i = 0; i < 10'000; ++i) estimate.observe_unslept_wait();
  EXPECT_EQ(estimate.value(), Estimate::kMin);
}

// Where the margin settles under a repeating pattern of wake-up delays, from its start: where one
// wake-up in ten is later than it, but never beyond the fixed 50 µs margin, so that it never
// spins longer than that margin did.
TEST(PacingBusWakeUpDelay, SettlesWhereOneWakeUpInTenIsLaterUpToTheFixedMargin) {
  struct Case {
    const char* host;
    std::vector<std::chrono::nanoseconds> delays;  ///< observed in turn, over and over
    std::chrono::nanoseconds low;
    std::chrono::nanoseconds high;
  };
  for (const Case& c : {
           Case{"a kernel that wakes on time", {1us}, 5us, 5us},
           Case{"delays of 0, 5, ..., 45 µs",
                {0us, 5us, 10us, 15us, 20us, 25us, 30us, 35us, 40us, 45us},
                38us,
                47us},
           Case{"delays of 0, 10, ..., 90 µs, one in ten beyond 80 µs",
                {0us, 10us, 20us, 30us, 40us, 50us, 60us, 70us, 80us, 90us},
                48us,
                50us},
           Case{"a loaded host, where every wake-up is late", {10ms}, 50us, 50us},
       }) {
    SCOPED_TRACE(c.host);
    WakeUpDelayEstimate estimate;
    for (int i = 0; i < 5000; ++i) estimate.observe(c.delays[i % c.delays.size()]);
    EXPECT_GE(estimate.value(), c.low);
    EXPECT_LE(estimate.value(), c.high);
  }
}

TEST(PacingBusSlots, AHugeGapSaturatesInsteadOfTurningPacingOff) {
  const Clock::time_point last = Clock::now();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t max_ns_in_us = kMax / 1000;
  struct Case {
    std::int64_t gap_us;
    Clock::time_point slot;
  };
  for (const Case& c :
       {Case{0, last}, Case{250, last + 250us},
        // Fits in nanoseconds, but not added to the present time.
        Case{max_ns_in_us, Clock::time_point::max()},
        // Would overflow the conversion to nanoseconds.
        Case{max_ns_in_us + 1, Clock::time_point::max()}, Case{kMax, Clock::time_point::max()}}) {
    SCOPED_TRACE(c.gap_us);
    EXPECT_EQ(next_transmit_slot(last, c.gap_us), c.slot);
  }
}

TEST_F(PacingBusTest, FailedSendIsRecordedRethrownAndStillTakesItsSlot) {
  bus_.set_tx_gap_us(50'000);
  inner_->fail_sends("socketcanfd can-left send failed: No such device");
  const auto start = Clock::now();
  EXPECT_THROW(bus_.send(make_frame(1, {})), std::runtime_error);
  TransportHealth health = bus_.health();
  EXPECT_EQ(health.send_errors, 1u);
  EXPECT_EQ(health.frames_sent, 0u);
  EXPECT_FALSE(health.healthy);
  EXPECT_TRUE(health.open);
  EXPECT_EQ(health.last_error, "socketcanfd can-left send failed: No such device");
  EXPECT_FALSE(health.since_last_send_ns);

  inner_->fail_sends("");
  bus_.send(make_frame(2, {}));
  EXPECT_GE(Clock::now() - start, 50ms);
  health = bus_.health();
  EXPECT_TRUE(health.healthy);
  EXPECT_EQ(health.frames_sent, 1u);
  EXPECT_EQ(health.last_error, "socketcanfd can-left send failed: No such device");
}

TEST_F(PacingBusTest, ReceiveFailureMakesItUnhealthyUntilAFrameArrives) {
  inner_->fail_receives("socketcanfd poll failed: Bad file descriptor");
  EXPECT_THROW(bus_.receive_for(0ms), std::runtime_error);
  EXPECT_EQ(bus_.health().receive_errors, 1u);
  EXPECT_FALSE(bus_.health().healthy);

  inner_->fail_receives("");
  inner_->push_incoming(make_frame(0x11, {}));
  ASSERT_TRUE(bus_.receive_for(0ms));
  EXPECT_TRUE(bus_.health().healthy);
  EXPECT_EQ(bus_.health().last_error, "socketcanfd poll failed: Bad file descriptor");
}

TEST_F(PacingBusTest, ShutdownClosesEvenWhenTheTransportFails) {
  bus_.shutdown();
  EXPECT_FALSE(bus_.health().open);
  EXPECT_FALSE(bus_.health().healthy);
  EXPECT_EQ(bus_.health().receive_errors, 0u);

  auto failing = std::make_shared<RecordingBus>();
  failing->fail_shutdowns("close failed");
  Controller::PacingBus other(failing);
  EXPECT_THROW(other.shutdown(), std::runtime_error);
  const TransportHealth health = other.health();
  EXPECT_FALSE(health.open);
  EXPECT_FALSE(health.healthy);
  EXPECT_EQ(health.receive_errors, 1u);
  EXPECT_EQ(health.last_error, "close failed");
}

/// A transport whose every operation throws something that is not a std::exception.
class AlienThrowingBus final : public CanBus {
 public:
  void send(const CanFrame&) override { throw 1; }
  std::optional<CanFrame> receive_for(std::chrono::milliseconds) override { throw 2; }
  void shutdown() override { throw 3; }
  TransportCapabilities capabilities() const override { return {}; }
};

TEST(PacingBusForeignExceptions, AreRecordedWithFixedTextsAndRethrown) {
  Controller::PacingBus bus(std::make_shared<AlienThrowingBus>());
  EXPECT_THROW(bus.send(make_frame(1, {})), int);
  EXPECT_EQ(bus.health().last_error, "unknown transport send error");
  EXPECT_THROW(bus.receive_for(0ms), int);
  EXPECT_EQ(bus.health().last_error, "unknown transport receive error");
  EXPECT_THROW(bus.shutdown(), int);
  EXPECT_EQ(bus.health().last_error, "unknown transport shutdown error");
  const TransportHealth health = bus.health();
  EXPECT_EQ(health.send_errors, 1u);
  EXPECT_EQ(health.receive_errors, 2u);
  EXPECT_FALSE(health.open);
}

}  // namespace
}  // namespace damiao
