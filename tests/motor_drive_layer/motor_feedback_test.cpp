/*
 * Drives a "4310" MotorHandle by handing it hand-built CAN frames, then reads back its decoded
 * state, feedback counters and rejection statistics. Every test follows the controller's order in
 * offer(): accepts_frame decides whether the handle owns a frame, then process_feedback_frame
 * decodes, counts or rejects it. The fixture shares one RecordingBus with the handle, and the only
 * sent frame inspected is the feedback request in the last test. The timing tests rely on real
 * sleeps and steady_clock, so their bounds are lower limits with tolerance.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "motor_drive_layer/drive_test_support.h"
#include "motor_drive_layer/motor_handle.h"

namespace damiao {
namespace {

using namespace std::chrono_literals;
using test::make_frame;
using test::RecordingBus;

/// Raw feedback of a "4310": status and payload ID nibbles, 16-bit position, 12-bit velocity
/// and torque fields.
CanFrame feedback(std::uint32_t id, std::uint8_t status, std::uint8_t can_id, std::uint16_t p,
                  std::uint16_t v = 0x7FF, std::uint16_t t = 0x7FF) {
  // Byte 0 holds the status in its high nibble and the ID in its low nibble, and bytes 1-2 hold
  // the position big-endian. Velocity's 12 bits span byte 3 and the high nibble of byte 4, and
  // torque takes the low nibble of byte 4 and byte 5. Bytes 6 and 7 are fixed at 30 and 31.
  return make_frame(
      id, {static_cast<std::uint8_t>((status << 4) | can_id), static_cast<std::uint8_t>(p >> 8),
           static_cast<std::uint8_t>(p & 0xFF), static_cast<std::uint8_t>(v >> 4),
           static_cast<std::uint8_t>(((v & 0xF) << 4) | (t >> 8)),
           static_cast<std::uint8_t>(t & 0xFF), 30, 31});
}

/// What the controller does with a received frame: the motor takes it when it accepts it.
bool offer(MotorHandle& motor, const CanFrame& frame) {
  // A frame the handle does not claim is never decoded and gives false. A claimed frame gives true
  // even when decoding then rejects it, which is why later tests check counters rather than this
  // result.
  if (!motor.accepts_frame(frame)) return false;
  motor.process_feedback_frame(frame);
  return true;
}

class MotorFeedback : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingBus> bus_ = std::make_shared<RecordingBus>();
  // Motor ID 1, feedback arbitration ID 0x11 and model 4310: the frames below pass or fail
  // ownership against these.
  MotorHandle motor_{bus_, 1, 0x11, "4310"};
};

TEST_F(MotorFeedback, DecodesTheMotorsFeedback) {
  // A fresh handle has no feedback, a zero count, zero age and an empty latest_state.
  const FeedbackStats before = motor_.feedback_stats();
  EXPECT_FALSE(before.has_feedback);
  EXPECT_EQ(before.feedback_count, 0u);
  EXPECT_EQ(before.age_ns, 0);
  EXPECT_FALSE(motor_.latest_state());

  // 0x7FFF and 0x8000 lie half a step either side of the 16-bit midpoint, so with the ±12.5 rad
  // range they give about ∓0.000191 rad (25/65535/2). 0x7FF and 0x800 in 12 bits over ±30 rad/s
  // give ±0.00733 (60/4095/2). Bytes 0x28 and 0x2D come back as temperatures 40 and 45.
  for (const float sign : {-1.0f, 1.0f}) {
    const CanFrame frame = sign < 0
                               ? make_frame(0x11, {0x11, 0x7F, 0xFF, 0x7F, 0xF7, 0xFF, 0x28, 0x2D})
                               : make_frame(0x11, {0x11, 0x80, 0x00, 0x80, 0x08, 0x00, 0x28, 0x2D});
    ASSERT_TRUE(offer(motor_, frame));
    const auto state = motor_.latest_state();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->can_id, 1);
    EXPECT_EQ(state->status, 1);
    EXPECT_EQ(state->arbitration_id, 0x11u);
    EXPECT_NEAR(state->position, sign * 0.000191f, 1e-6);
    EXPECT_NEAR(state->velocity, sign * 0.00733f, 1e-5);
    EXPECT_NEAR(state->torque, sign * 0.00244f, 1e-5);
    EXPECT_EQ(state->mos_temperature, 40);
    EXPECT_EQ(state->rotor_temperature, 45);
  }
  const MotorStateSnapshot snapshot = motor_.state_snapshot();
  EXPECT_TRUE(snapshot.state);
  EXPECT_TRUE(snapshot.stats.has_feedback);
  EXPECT_EQ(snapshot.stats.feedback_count, 2u);
  // Time passes between the offer and the snapshot, so the age is only known to be non-negative.
  EXPECT_GE(snapshot.stats.age_ns, 0);
}

TEST_F(MotorFeedback, TakesOnlyItsOwnFramesAndCountsMalformedOnes) {
  CanFrame extended = feedback(0x11, 0, 1, 0x8000);
  extended.extended = true;
  CanFrame short_frame = feedback(0x11, 0, 1, 0x8000);
  short_frame.len = 6;
  struct Case {
    const char* name;
    CanFrame frame;
    bool accepted;
    std::uint64_t short_frames;
    std::uint64_t mismatches;
  };
  // Expected counters are cumulative across rows. Only the short frame and the ID mismatches are
  // counted, while an extended identifier or another motor's arbitration ID is refused silently.
  // The register reply's first two bytes name motor 0x0101 rather than 1, so it is a mismatch too.
  const Case cases[] = {
      {"extended identifier", extended, false, 0, 0},
      {"another motor's identifier", feedback(0x12, 0, 2, 0x8000), false, 0, 0},
      {"short frame", short_frame, false, 1, 0},
      {"payload names motor 2", feedback(0x11, 0, 2, 0x8000), false, 1, 1},
      {"register reply naming motor 0x101", make_frame(0x11, {0x01, 0x01, 0x33, 10, 1, 0, 0, 0}),
       false, 1, 2},
      {"own feedback identifier", feedback(0x11, 0, 1, 0x8000), true, 1, 2},
      {"alternative identifier", feedback(0x201, 0, 1, 0x8001), true, 1, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(offer(motor_, c.frame), c.accepted) << c.name;
    const FeedbackIntegrityStats stats = motor_.feedback_integrity_stats();
    EXPECT_EQ(stats.rejected_short_frames, c.short_frames) << c.name;
    EXPECT_EQ(stats.rejected_id_mismatches, c.mismatches) << c.name;
    EXPECT_EQ(stats.rejected_total, c.short_frames + c.mismatches) << c.name;
  }
  // The last rejection recorded stays the 0x0101 reply even after the two accepted frames that
  // follow it, and no offered frame carried a channel.
  const FeedbackIntegrityStats stats = motor_.feedback_integrity_stats();
  EXPECT_EQ(stats.last_reason, FeedbackRejectionReason::kPayloadIdMismatch);
  EXPECT_EQ(stats.payload_can_id, 0x0101);
  EXPECT_EQ(stats.expected_motor_id, 1);
  EXPECT_EQ(stats.expected_feedback_id, 0x11);
  EXPECT_EQ(stats.last_channel, kUnsetChannel);
  EXPECT_EQ(stats.last_message,
            "feedback arbitration ID matched but payload CAN ID did not match the MotorHandle");
  EXPECT_EQ(motor_.feedback_stats().feedback_count, 2u);

  // The alternative identifier belongs to a motor only while its feedback ID is the default.
  MotorHandle remapped(bus_, 1, 0x21, "4310");
  // With the handle remapped to feedback ID 0x21, the same frame is refused outright and counted
  // nowhere.
  EXPECT_FALSE(offer(remapped, feedback(0x201, 0, 1, 0x8000)));
  EXPECT_EQ(remapped.feedback_integrity_stats().rejected_total, 0u);
}

TEST_F(MotorFeedback, StoresRegisterRepliesApartFromFeedback) {
  // Byte 3 = 40 is no register: this is feedback whose bytes only look like a reply.
  ASSERT_TRUE(offer(motor_, make_frame(0x11, {0x01, 0x00, 0x33, 40, 0, 0, 0, 0})));
  EXPECT_EQ(motor_.feedback_stats().feedback_count, 1u);

  // A reply to register 10 fills the cache but is no feedback.
  ASSERT_TRUE(offer(motor_, make_frame(0x11, {0x01, 0x00, 0x33, 10, 2, 0, 0, 0})));
  EXPECT_EQ(motor_.feedback_stats().feedback_count, 1u);
  // ...and a read started afterwards waits for a newer one.
  EXPECT_TRUE(test::throws_with_message<std::runtime_error>(
      [&] { motor_.get_register_u32(10, 5ms); }, "register read timed out"));
}

TEST_F(MotorFeedback, RejectsPositionJumpsTheMotorCouldNotHaveMade) {
  // 0xFFFF is the top of the range, and with no earlier position there is nothing to compare
  // against.
  ASSERT_TRUE(offer(motor_, feedback(0x11, 0, 1, 0xFFFF)));  // +12.5 rad, never checked

  // Across the whole range at once: far beyond what 45 rad/s allows in a few milliseconds.
  EXPECT_TRUE(offer(motor_, feedback(0x11, 0, 1, 0x0000)));
  FeedbackIntegrityStats stats = motor_.feedback_integrity_stats();
  EXPECT_EQ(stats.rejected_position_jumps, 1u);
  EXPECT_EQ(stats.rejected_total, 1u);
  EXPECT_EQ(stats.last_reason, FeedbackRejectionReason::kImplausibleJump);
  EXPECT_EQ(stats.last_arbitration_id, 0x11u);
  EXPECT_EQ(stats.payload_can_id, 1);
  EXPECT_FLOAT_EQ(stats.position, -12.5f);
  EXPECT_FLOAT_EQ(stats.previous_position, 12.5f);
  EXPECT_EQ(motor_.latest_state()->position, 12.5f);
  EXPECT_EQ(motor_.feedback_stats().feedback_count, 1u);

  const std::string prefix =
      "rejected implausible feedback position jump: channel=255, arbitration_id=0x11, can_id=1, "
      "previous_position=12.5, position=-12.5, actual_delta=25, allowed_delta=";
  ASSERT_EQ(stats.last_message.substr(0, prefix.size()), prefix);
  // The allowed delta is 45 rad/s (1.5 × the model's 30) over the elapsed time, plus 0.03, and
  // never below 0.15.
  const auto elapsed_at = stats.last_message.find(", elapsed_s=");
  ASSERT_NE(elapsed_at, std::string::npos);
  const double elapsed_s = std::stod(stats.last_message.substr(elapsed_at + 12));
  EXPECT_NEAR(stats.allowed_delta, std::max(0.15, 45 * elapsed_s + 0.03), 1e-4);

  // Less than the 0.15 rad floor always passes.
  EXPECT_TRUE(offer(motor_, feedback(0x11, 0, 1, 0xFFFF - 262)));  // 0.1 rad
  EXPECT_NEAR(motor_.latest_state()->position, 12.4f, 1e-3);
  EXPECT_EQ(motor_.feedback_stats().feedback_count, 2u);
}

TEST_F(MotorFeedback, AllowsMoreMotionAfterMoreTimeAndAtHigherSpeed) {
  // Reported at 20 rad/s, so the bound is 4 × 20 = 80 rad/s rather than 45.
  ASSERT_TRUE(offer(motor_, feedback(0x11, 0, 1, 0x8000, 0xD55)));
  ASSERT_NEAR(motor_.latest_state()->velocity, 20.0f, 0.01f);
  std::this_thread::sleep_for(10ms);

  // 0.6 rad after at least 10 ms: within 80 × 0.01 + 0.03, though beyond 45 × 0.01 + 0.03.
  const std::uint16_t moved = 0x8000 + 1573;
  EXPECT_TRUE(offer(motor_, feedback(0x11, 0, 1, moved, 0xD55)));
  EXPECT_EQ(motor_.feedback_stats().feedback_count, 2u);

  std::this_thread::sleep_for(10ms);
  // The frame is claimed, so offer gives true, but it is rejected as a jump. The reported 20 rad/s
  // keeps the factor 4 in the bound checked below.
  ASSERT_TRUE(offer(motor_, feedback(0x11, 0, 1, 0x0000, 0xD55)));  // rejected, 12.5 rad away
  const FeedbackIntegrityStats stats = motor_.feedback_integrity_stats();
  ASSERT_EQ(stats.rejected_position_jumps, 1u);
  const auto elapsed_at = stats.last_message.find(", elapsed_s=");
  const double elapsed_s = std::stod(stats.last_message.substr(elapsed_at + 12));
  EXPECT_GE(elapsed_s, 0.01);
  EXPECT_NEAR(stats.allowed_delta, 4 * 20.0 * elapsed_s + 0.03, 2e-3);
}

TEST_F(MotorFeedback, WaitsForFeedbackNewerThanABaseline) {
  ASSERT_TRUE(offer(motor_, feedback(0x11, 0, 1, 0x8000)));
  // Already newer: true without waiting, even at a deadline in the past.
  EXPECT_TRUE(motor_.wait_for_feedback_after(0, std::chrono::steady_clock::now() - 1s));
  // Baseline 1 needs a second frame; none comes, so the call gives false after about 5 ms.
  EXPECT_FALSE(motor_.wait_for_feedback_after(1, std::chrono::steady_clock::now() + 5ms));

  // A second thread delivers the next frame about 5 ms in, waking the waiter long before its 10 s
  // deadline. join keeps the lambda from outliving motor_.
  std::thread receiver([&] {
    std::this_thread::sleep_for(5ms);
    offer(motor_, feedback(0x11, 0, 1, 0x8001));
  });
  EXPECT_TRUE(motor_.wait_for_feedback_after(1, std::chrono::steady_clock::now() + 10s));
  receiver.join();
}

TEST_F(MotorFeedback, FreshStateIsEmptyWhenNoFeedbackFollowsTheRequest) {
  ASSERT_TRUE(offer(motor_, feedback(0x11, 0, 1, 0x8000)));
  const auto start = std::chrono::steady_clock::now();
  // Earlier feedback does not count, only a frame after the request would. None is offered, so the
  // full 20 ms elapses.
  EXPECT_FALSE(motor_.request_fresh_state(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  ASSERT_EQ(bus_->sent().size(), 1u);
  EXPECT_EQ(bus_->sent()[0].frame.data[2], kFeedbackRequestCode);
}

}  // namespace
}  // namespace damiao
