/*
 * Checks the simulated motor's frame helpers against fixed byte examples. It covers the model
 * range table and how MIT, mode and service command frames are decoded and classified. It also
 * checks how feedback payloads are packed and saturated, which registers are known and writable,
 * and the little-endian register value layout. Each test uses hand-built standard frames and plain
 * data, so no simulated motor state is shared between tests.
 */
#include "simulation/simulated_motor_frames.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace tessimor::test {
namespace {

using Bytes = std::array<std::uint8_t, 8>;

// The optional's value() throws when a model is unknown, so a bad name fails the test with an
// exception instead of reading an empty range.
MotorModelRanges ranges_of(const char* model) { return motor_model_ranges(model).value(); }

TEST(SimulatedMotorFrames, ModelTableMatchesNamesExactly) {
  EXPECT_EQ(ranges_of("4310").velocity_max, 30.0F);
  EXPECT_EQ(ranges_of("4310").torque_max, 10.0F);
  EXPECT_EQ(ranges_of("4340P").velocity_max, 10.0F);
  EXPECT_EQ(ranges_of("4340P").torque_max, 28.0F);
  EXPECT_EQ(ranges_of("8009").velocity_max, 45.0F);
  EXPECT_EQ(ranges_of("8009").torque_min, -54.0F);
  // Lookup is exact: a missing suffix, a trailing space or a lowercase suffix must all miss.
  for (const char* other : {"4340", "4310 ", "8009p", ""}) {
    EXPECT_FALSE(motor_model_ranges(other).has_value()) << other;
  }
}

// MIT byte examples of the protocol read back by the motor: each value lies within one
// quantisation step of what the host packed.
TEST(SimulatedMotorFrames, DecodesMitExamples) {
  struct Case {
    Bytes bytes;
    float position, velocity, kp, kd, torque;
  };
  const std::vector<Case> cases = {
      {{0x7F, 0xFF, 0x7F, 0xF0, 0x00, 0x00, 0x07, 0xFF}, 0, 0, 0, 0, 0},
      {{0x8A, 0x3C, 0x82, 0x11, 0x99, 0x33, 0x38, 0x28}, 1.0F, 0.5F, 50, 1.0F, 0.2F},
      {{0xFF, 0xFF, 0x00, 0x0F, 0xFF, 0x00, 0x0F, 0xFF}, 12.5F, -30, 500, 0, 10},
  };
  const MotorModelRanges ranges = ranges_of("4310");
  for (const Case& c : cases) {
    const HostCommand command =
        decode_command_frame(standard_frame(1, c.bytes), HostFrameKind::kMit, 1, ranges);
    // Each tolerance is one step of that field: position spans 25 over 16 bits, velocity 60 over
    // 12 bits, and kp, kd and torque use their 12-bit spans.
    EXPECT_NEAR(command.position, c.position, 25.0 / 65535);
    EXPECT_NEAR(command.velocity, c.velocity, 60.0 / 4095);
    EXPECT_NEAR(command.kp, c.kp, 500.0 / 4095);
    EXPECT_NEAR(command.kd, c.kd, 5.0 / 4095);
    EXPECT_NEAR(command.torque, c.torque, 20.0 / 4095);
  }
}

// Mode frames carry raw little-endian floats, so position and velocity must match bit for bit
// instead of within a step.
TEST(SimulatedMotorFrames, DecodesModeFramesBitExact) {
  const MotorModelRanges ranges = ranges_of("4310");
  const HostCommand pos_vel =
      decode_command_frame(standard_frame(0x103, {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40}),
                           HostFrameKind::kPosVel, 3, ranges);
  EXPECT_EQ(pos_vel.position, 1.0F);
  EXPECT_EQ(pos_vel.velocity, 2.0F);

  struct ForcePosCase {
    Bytes bytes;
    float position, velocity, current;
  };
  // Here velocity and current come from scaled 16-bit integers, hence FLOAT_EQ. For example 0x00FA
  // is 250, giving 2.5, and 0x0BB8 is 3000, giving 0.3, so velocity is divided by 100 and current
  // by 10000.
  for (const ForcePosCase& c : std::vector<ForcePosCase>{
           {{0x00, 0x00, 0xC0, 0x3F, 0xFA, 0x00, 0xB8, 0x0B}, 1.5F, 2.5F, 0.3F},
           {{0x00, 0x00, 0x80, 0xBF, 0x10, 0x27, 0x10, 0x27}, -1.0F, 100.0F, 1.0F}}) {
    const HostCommand command =
        decode_command_frame(standard_frame(0x301, c.bytes), HostFrameKind::kForcePos, 1, ranges);
    EXPECT_EQ(command.position, c.position);
    EXPECT_FLOAT_EQ(command.velocity, c.velocity);
    EXPECT_FLOAT_EQ(command.current_limit, c.current);
  }

  const HostCommand vel = decode_command_frame(
      standard_frame(0x201, {0x00, 0x00, 0x20, 0xC0, 0, 0, 0, 0}), HostFrameKind::kVel, 1, ranges);
  EXPECT_EQ(vel.velocity, -2.5F);
}

TEST(SimulatedMotorFrames, TellsServiceCodesFromMitOnTheMotorId) {
  struct Case {
    std::uint8_t last;
    HostFrameKind kind;
  };
  // A service code is only recognised after seven 0xFF bytes; 0xFA is not one of the codes, so it
  // stays an MIT frame.
  for (const Case& c : std::vector<Case>{{0xFC, HostFrameKind::kEnable},
                                         {0xFD, HostFrameKind::kDisable},
                                         {0xFB, HostFrameKind::kClearError},
                                         {0xFE, HostFrameKind::kSetZero},
                                         {0xFA, HostFrameKind::kMit}}) {
    EXPECT_EQ(classify_motor_id_frame(
                  standard_frame(1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, c.last})),
              c.kind)
        << int{c.last};
  }
  // A code behind anything but seven 0xFF bytes is an ordinary MIT frame.
  EXPECT_EQ(
      classify_motor_id_frame(standard_frame(1, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFC})),
      HostFrameKind::kMit);
}

TEST(SimulatedMotorFrames, DecodesServiceFrames) {
  // Service frames arrive on 0x7FF. Bytes 0 and 1 hold the motor id low byte first (0x02, 0x01
  // gives 0x0102), and byte 2 selects the operation.
  const auto request =
      decode_service_frame(standard_frame(0x7FF, {0x02, 0x01, 0xCC, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(request);
  EXPECT_EQ(request->kind, HostFrameKind::kFeedbackRequest);
  EXPECT_EQ(request->motor_id, 0x0102);

  const auto read = decode_service_frame(standard_frame(0x7FF, {0x03, 0x00, 0x33, 80, 0, 0, 0, 0}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kind, HostFrameKind::kRegisterRead);
  EXPECT_EQ(read->register_number, 80);

  const auto write =
      decode_service_frame(standard_frame(0x7FF, {0x03, 0x00, 0x55, 9, 0x20, 0x4E, 0x00, 0x00}));
  ASSERT_TRUE(write);
  EXPECT_EQ(write->kind, HostFrameKind::kRegisterWrite);
  EXPECT_EQ(write->register_number, 9);
  EXPECT_EQ(write->register_u32(), 20000u);

  const auto store =
      decode_service_frame(standard_frame(0x7FF, {0x03, 0x00, 0xAA, 0x01, 0, 0, 0, 0}));
  ASSERT_TRUE(store);
  EXPECT_EQ(store->kind, HostFrameKind::kStoreParameters);

  // A store with any byte 3 other than 0x01 is rejected, and so is an unknown operation byte; both
  // return an empty result.
  EXPECT_FALSE(decode_service_frame(standard_frame(0x7FF, {0x03, 0x00, 0xAA, 0x02, 0, 0, 0, 0})));
  EXPECT_FALSE(decode_service_frame(standard_frame(0x7FF, {0x03, 0x00, 0x44, 0x01, 0, 0, 0, 0})));
}

// The feedback decode examples of the protocol, produced from the values they decode to.
TEST(SimulatedMotorFrames, EncodesFeedbackExamples) {
  const MotorModelRanges ranges = ranges_of("4310");
  // Inverts the packing: with 16 bits over -12.5..12.5, field 0x7FFF gives 32767*25/65535 - 12.5,
  // about -0.0002. That lands just below zero, so both sides of the midpoint are exercised.
  const auto value = [](std::uint32_t field, float min, float max, int bits) {
    return static_cast<float>(field * (max - min) / ((1 << bits) - 1) + min);
  };
  struct Case {
    std::uint32_t p, v, t;
    Bytes bytes;
  };
  for (const Case& c : std::vector<Case>{
           {0x7FFF, 0x7FF, 0x7FF, {0x11, 0x7F, 0xFF, 0x7F, 0xF7, 0xFF, 0x28, 0x2D}},
           {0x8000, 0x800, 0x800, {0x11, 0x80, 0x00, 0x80, 0x08, 0x00, 0x28, 0x2D}}}) {
    EXPECT_EQ(encode_feedback_payload(1, 1, value(c.p, -12.5F, 12.5F, 16), value(c.v, -30, 30, 12),
                                      value(c.t, -10, 10, 12), 40, 45, ranges),
              c.bytes);
  }
}

TEST(SimulatedMotorFrames, FeedbackSaturatesOutOfRangeValues) {
  const MotorModelRanges ranges = ranges_of("8009");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Values beyond the range clamp to all-ones fields and values below it clamp to zero.
  // Temperatures clamp to 0..255 and round, so 300 gives 255, -4 gives 0 and 12.6 gives 13. The
  // first byte holds the id's low nibble with the state in the high nibble, so 0x12 with state 5
  // gives 0x52.
  EXPECT_EQ(encode_feedback_payload(0x12, 5, 20, 100, 60, 300, -4, ranges),
            (Bytes{0x52, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 255, 0}));
  // NaN velocity and torque pack as zero fields here.
  EXPECT_EQ(encode_feedback_payload(0x12, 0, -20, -100, nan, nan, 12.6F, ranges),
            (Bytes{0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0, 13}));
}

TEST(SimulatedMotorFrames, RegisterTableBoundaries) {
  struct Case {
    std::uint8_t number;
    bool known, writable;
  };
  // Each known range is probed at both ends and one past them. Only 0..10 and 21..35 accept
  // writes, and gaps such as 37..49 and 57..58 are unknown.
  for (const Case& c : std::vector<Case>{{0, true, true},
                                         {10, true, true},
                                         {11, true, false},
                                         {20, true, false},
                                         {21, true, true},
                                         {35, true, true},
                                         {36, true, false},
                                         {37, false, false},
                                         {49, false, false},
                                         {50, true, false},
                                         {57, false, false},
                                         {58, false, false},
                                         {59, true, false},
                                         {65, true, false},
                                         {66, false, false},
                                         {80, true, false},
                                         {81, true, false},
                                         {82, false, false},
                                         {255, false, false}}) {
    EXPECT_EQ(is_known_register(c.number), c.known) << int{c.number};
    // Writability is only asserted together with being known, so unknown numbers need not report
    // unwritable on their own.
    EXPECT_EQ(is_known_register(c.number) && is_writable_register(c.number), c.writable)
        << int{c.number};
  }
}

TEST(SimulatedMotorFrames, RegisterValuesAreLittleEndian) {
  // The lowest byte comes first.
  EXPECT_EQ(u32_bytes(0x04030201), (std::array<std::uint8_t, 4>{1, 2, 3, 4}));
  EXPECT_EQ(f32_bytes(1.0F), (std::array<std::uint8_t, 4>{0x00, 0x00, 0x80, 0x3F}));
  const std::array<std::uint8_t, 4> bytes = f32_bytes(198.0F);
  // A float written to bytes and read back must come out identical.
  EXPECT_EQ(f32_from_bytes(bytes.data()), 198.0F);
  // A reply is laid out as the id low byte first, then the opcode, the register number and the
  // four value bytes.
  EXPECT_EQ(encode_register_reply(0x0102, kRegisterWriteOpcode, 27, bytes),
            (Bytes{0x02, 0x01, 0x55, 27, bytes[0], bytes[1], bytes[2], bytes[3]}));
}

}  // namespace
}  // namespace tessimor::test
