/*
 * Checks the frames MotorHandle puts on the bus byte for byte, and the inputs it refuses before
 * sending anything. Each FrameCase row builds a fresh handle on its own RecordingBus, calls one
 * send method, and compares the single recorded frame's ID, length, flags, channel and payload.
 * The other tests cover non-finite arguments, exact model-name matching and the rule that zero is
 * set only while disabled, each confirming through the bus record what was or was not sent.
 */
#include "motor_drive_layer/motor_handle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "motor_drive_layer/drive_test_support.h"

namespace damiao {
namespace {

using namespace std::chrono_literals;
using test::RecordingBus;
using Bytes = std::vector<std::uint8_t>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// One row: model and motor ID for the handle, the call that sends, and the expected arbitration ID
// and eight payload bytes.
struct FrameCase {
  const char* name;
  const char* model;
  std::uint16_t motor_id;
  std::function<void(MotorHandle&)> send;
  std::uint32_t id;
  Bytes bytes;
};

// PrintToStringParamName prints through this, so each instantiated test is named after its row.
void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class MotorHandleFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(MotorHandleFrames, AreByteExact) {
  const FrameCase& c = GetParam();
  auto bus = std::make_shared<RecordingBus>();
  // The feedback ID is 0x10 plus the motor ID, truncated to 16 bits; none of these frames depends
  // on it.
  MotorHandle motor(bus, c.motor_id, static_cast<std::uint16_t>(0x10 + c.motor_id), c.model);
  // The RegisterRead row's call expects a timeout after 1 ms, but its request frame is still
  // recorded.
  c.send(motor);
  const auto sent = bus->sent();
  ASSERT_EQ(sent.size(), 1u);
  // MIT frames and the enable, disable, clear-error and set-zero frames go to the motor ID itself.
  // POS_VEL, VEL and FORCE_POS go to 0x100, 0x200 and 0x300 plus the ID, and feedback requests and
  // register access go to 0x7FF.
  EXPECT_EQ(sent[0].frame.id, c.id);
  EXPECT_EQ(sent[0].frame.len, 8);
  EXPECT_FALSE(sent[0].frame.extended);
  // A handle given no channel leaves the frame's channel unset.
  EXPECT_EQ(sent[0].frame.channel, kUnsetChannel);
  // POS_VEL carries two little-endian floats (1.0f becomes 00 00 80 3F), and VEL one float
  // followed by zeros. FORCE_POS sends a float, then velocity ×100 and current ×10000 as
  // little-endian u16 clamped to 0..10000: 2.5 gives 0xFA and 150 gives 0x2710. Frames on 0x7FF
  // start with the motor ID little-endian (0x0102 gives 02 01), then a command byte, then for
  // registers the register number and a little-endian value.
  EXPECT_EQ(test::payload_of(sent[0].frame), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Damiao, MotorHandleFrames,
    ::testing::Values(
        FrameCase{"MitZero",
                  "4310",
                  1,
                  [](MotorHandle& m) { m.send_mit(0, 0, 0, 0, 0); },
                  0x001,
                  {0x7F, 0xFF, 0x7F, 0xF0, 0x00, 0x00, 0x07, 0xFF}},
        FrameCase{"MitTypical",
                  "4310",
                  1,
                  [](MotorHandle& m) { m.send_mit(1.0f, 0.5f, 50, 1.0f, 0.2f); },
                  0x001,
                  {0x8A, 0x3C, 0x82, 0x11, 0x99, 0x33, 0x38, 0x28}},
        FrameCase{"MitSaturates",
                  "4310",
                  1,
                  [](MotorHandle& m) { m.send_mit(20, -40, 600, -1, 100); },
                  0x001,
                  {0xFF, 0xFF, 0x00, 0x0F, 0xFF, 0x00, 0x0F, 0xFF}},
        FrameCase{"MitRangeEnds",
                  "4310",
                  2,
                  [](MotorHandle& m) { m.send_mit(12.5f, 0, 500, 5, 0); },
                  0x002,
                  {0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xF7, 0xFF}},
        FrameCase{"MitRangeStart",
                  "4310",
                  2,
                  [](MotorHandle& m) { m.send_mit(-12.5f, -30, 0, 0, -10); },
                  0x002,
                  {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        FrameCase{"Mit4340PRanges",
                  "4340P",
                  3,
                  [](MotorHandle& m) { m.send_mit(0, 10, 0, 0, -28); },
                  0x003,
                  {0x7F, 0xFF, 0xFF, 0xF0, 0x00, 0x00, 0x00, 0x00}},
        FrameCase{"Mit8009Ranges",
                  "8009",
                  1,
                  [](MotorHandle& m) { m.send_mit(0, -45, 0, 0, 54); },
                  0x001,
                  {0x7F, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x0F, 0xFF}},
        FrameCase{"PosVel",
                  "4310",
                  3,
                  [](MotorHandle& m) { m.send_pos_vel(1.0f, 2.0f); },
                  0x103,
                  {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40}},
        FrameCase{"Vel",
                  "4310",
                  3,
                  [](MotorHandle& m) { m.send_vel(-2.0f); },
                  0x203,
                  {0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00}},
        FrameCase{"ForcePos",
                  "4310",
                  4,
                  [](MotorHandle& m) { m.send_force_pos(1.5f, 2.5f, 0.3f); },
                  0x304,
                  {0x00, 0x00, 0xC0, 0x3F, 0xFA, 0x00, 0xB8, 0x0B}},
        FrameCase{"ForcePosSaturates",
                  "4310",
                  4,
                  [](MotorHandle& m) { m.send_force_pos(-1, 150, 2); },
                  0x304,
                  {0x00, 0x00, 0x80, 0xBF, 0x10, 0x27, 0x10, 0x27}},
        FrameCase{"ForcePosNegativeFieldsAreZero",
                  "4310",
                  4,
                  [](MotorHandle& m) { m.send_force_pos(0, -1, -0.5f); },
                  0x304,
                  {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        FrameCase{"Enable",
                  "4310",
                  5,
                  [](MotorHandle& m) { m.enable(); },
                  0x005,
                  {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC}},
        FrameCase{"Disable",
                  "4310",
                  5,
                  [](MotorHandle& m) { m.disable(); },
                  0x005,
                  {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD}},
        FrameCase{"ClearError",
                  "4310",
                  5,
                  [](MotorHandle& m) { m.clear_error(); },
                  0x005,
                  {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB}},
        FrameCase{"SetZero",
                  "4310",
                  5,
                  [](MotorHandle& m) { m.set_zero_position(); },
                  0x005,
                  {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}},
        FrameCase{"FeedbackRequest",
                  "4310",
                  0x0102,
                  [](MotorHandle& m) { m.request_feedback(); },
                  0x7FF,
                  {0x02, 0x01, 0xCC, 0x00, 0x00, 0x00, 0x00, 0x00}},
        FrameCase{
            "RegisterRead",
            "4310",
            0x0102,
            [](MotorHandle& m) { EXPECT_THROW(m.get_register_u32(10, 1ms), std::runtime_error); },
            0x7FF,
            {0x02, 0x01, 0x33, 0x0A, 0x00, 0x00, 0x00, 0x00}},
        FrameCase{"RegisterWrite",
                  "4310",
                  7,
                  [](MotorHandle& m) { m.write_register_raw(27, float_bytes(198.0f)); },
                  0x7FF,
                  {0x07, 0x00, 0x55, 0x1B, 0x00, 0x00, 0x46, 0x43}}),
    ::testing::PrintToStringParamName());

// Each non-finite argument throws invalid_argument naming the command and the field. The empty
// record at the end shows the check comes before any send.
TEST(MotorHandle, RefusesNonFiniteCommandValuesAndSendsNothing) {
  auto bus = std::make_shared<RecordingBus>();
  MotorHandle motor(bus, 1, 0x11, "4310");
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { motor.send_mit(kNaN, 0, 0, 0, 0); }, "MIT command position must be finite"},
      {[&] { motor.send_mit(0, kInf, 0, 0, 0); }, "MIT command velocity must be finite"},
      {[&] { motor.send_mit(0, 0, kInf, 0, 0); }, "MIT command kp must be finite"},
      {[&] { motor.send_mit(0, 0, 0, -kInf, 0); }, "MIT command kd must be finite"},
      {[&] { motor.send_mit(0, 0, 0, 0, kNaN); }, "MIT command torque must be finite"},
      {[&] { motor.send_pos_vel(kNaN, 1); }, "POS_VEL command position must be finite"},
      {[&] { motor.send_pos_vel(0, -kInf); }, "POS_VEL command velocity must be finite"},
      {[&] { motor.send_vel(kNaN); }, "VEL command velocity must be finite"},
      {[&] { motor.send_force_pos(kInf, 0, 0); }, "FORCE_POS command position must be finite"},
      {[&] { motor.send_force_pos(0, kNaN, 0); }, "FORCE_POS command velocity must be finite"},
      {[&] { motor.send_force_pos(0, 0, kNaN); }, "FORCE_POS command current must be finite"},
  };
  for (const auto& [send, message] : cases) {
    EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(send, message));
  }
  EXPECT_TRUE(bus->sent().empty());
}

TEST(MotorHandle, AcceptsOnlyInstalledModelsByExactName) {
  auto bus = std::make_shared<RecordingBus>();
  for (const char* model : {"4310", "4340P", "8009"}) {
    EXPECT_NO_THROW(MotorHandle(bus, 1, 0x11, model)) << model;
  }
  // Matching is exact: a trailing space, lower case, the empty string or an extra suffix all
  // throw, with the name echoed after the message prefix.
  for (const std::string model : {"4340", "4310 ", "4340p", "", "8009A"}) {
    EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
        [&] { MotorHandle(bus, 1, 0x11, model); },
        "motor model is not installed in vesko_v1_0: " + model));
  }
  // Construction alone never sends.
  EXPECT_TRUE(bus->sent().empty());
}

TEST(MotorHandle, SetsZeroOnlyWhileDisabled) {
  auto bus = std::make_shared<RecordingBus>();
  MotorHandle motor(bus, 1, 0x11, "4310");
  const auto start = std::chrono::steady_clock::now();
  // The zero frame goes out, and the call takes at least 20 ms.
  motor.set_zero_position();  // a new handle counts as disabled
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  motor.enable();
  EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(
      [&] { motor.set_zero_position(); },
      "motor is not disabled; call disable() before set_zero_position()"));
  // Only enable's frame and the first zero frame were sent; the refused zero sent nothing.
  EXPECT_EQ(bus->sent().size(), 2u);

  // A disable the bus refused leaves the motor counted as enabled.
  bus->fail_sends("bus down");
  EXPECT_THROW(motor.disable(), std::runtime_error);
  bus->fail_sends("");
  EXPECT_THROW(motor.set_zero_position(), std::invalid_argument);

  // A disable that reached the bus permits the zero frame, whose last byte is kSetZeroCode.
  motor.disable();
  EXPECT_NO_THROW(motor.set_zero_position());
  EXPECT_EQ(bus->sent().back().frame.data[7], kSetZeroCode);
}

}  // namespace
}  // namespace damiao
