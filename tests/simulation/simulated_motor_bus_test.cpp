/*
 * Exercises a simulated CAN motor bus. Frames go in through send(), and each motor that reads a
 * frame queues one reply for receive_for(). The helpers above the fixture build command and
 * service payloads and decode replies on their own, without the simulator's code, so both sides of
 * the wire format are checked. Knobs, reply rules and failure injectors bend single motors,
 * replies or transport calls. The motion fixtures switch the bus to manual time, so advance_time()
 * steps the physics deterministically between exchanges.
 */
#include "simulation/simulated_motor_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait_until.h"

namespace tessimor::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::array<std::uint8_t, 8>;

constexpr Bytes kEnable = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
constexpr Bytes kDisable = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFD};
constexpr Bytes kSetZero = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE};
constexpr Bytes kClearError = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFB};

// Service payload: the motor ID in the first two bytes, low byte first, then the opcode, the
// register number and four value bytes. For example, motor 0x0103 gives bytes 0x03, 0x01.
Bytes service(std::uint16_t motor_id, std::uint8_t opcode, std::uint8_t number = 0,
              std::array<std::uint8_t, 4> value = {}) {
  return {static_cast<std::uint8_t>(motor_id & 0xFF),
          static_cast<std::uint8_t>(motor_id >> 8),
          opcode,
          number,
          value[0],
          value[1],
          value[2],
          value[3]};
}

// Joins the four-byte encodings that f32_bytes gives for two floats, first then second. Tests use
// this as a position-velocity target and speed, or as a velocity with an unused second field.
Bytes le_floats(float first, float second) {
  const auto a = f32_bytes(first);
  const auto b = f32_bytes(second);
  return {a[0], a[1], a[2], a[3], b[0], b[1], b[2], b[3]};
}

// An MIT packer of the test's own, truncating like a host does.
Bytes mit(const char* model, float p, float v, float kp, float kd, float t) {
  // value() throws if the model is unknown, so a misspelt model fails the test at once instead of
  // packing garbage.
  const MotorModelRanges r = motor_model_ranges(model).value();
  // Clamps x into [min, max], then scales it onto 2^bits − 1 steps and truncates. For example, kp
  // 50 on 12 bits over 0..500 gives 50 × 4095 / 500 = 409.5, which truncates to 409, so the drive
  // decodes slightly less than was asked.
  const auto field = [](float x, float min, float max, int bits) {
    const float steps = static_cast<float>((1 << bits) - 1);
    x = std::clamp(x, min, max);
    return static_cast<std::uint32_t>((x - min) * steps / (max - min));
  };
  const std::uint32_t P = field(p, r.position_min, r.position_max, 16);
  const std::uint32_t V = field(v, r.velocity_min, r.velocity_max, 12);
  const std::uint32_t KP = field(kp, 0, 500, 12);
  const std::uint32_t KD = field(kd, 0, 5, 12);
  const std::uint32_t T = field(t, r.torque_min, r.torque_max, 12);
  // Bit layout: P fills bytes 0–1. V takes byte 2 and the high nibble of byte 3. The top four bits
  // of KP go in the low nibble of byte 3, and its low byte fills byte 4. KD and T share bytes 5–7
  // the same way. The uint8 casts drop the bits that belong to the neighbouring byte.
  return {static_cast<std::uint8_t>(P >> 8),
          static_cast<std::uint8_t>(P),
          static_cast<std::uint8_t>(V >> 4),
          static_cast<std::uint8_t>((V << 4) | (KP >> 8)),
          static_cast<std::uint8_t>(KP),
          static_cast<std::uint8_t>(KD >> 4),
          static_cast<std::uint8_t>((KD << 4) | (T >> 8)),
          static_cast<std::uint8_t>(T)};
}

// The host's reading of a feedback frame, written here independently of the simulator.
struct Feedback {
  // status is the high nibble of reply byte 0 and can_id its low nibble, as decode_feedback splits
  // it.
  std::uint8_t status = 0;
  std::uint8_t can_id = 0;
  float position = 0, velocity = 0, torque = 0;
};

Feedback decode_feedback(const damiao::CanFrame& frame, const char* model) {
  const MotorModelRanges r = motor_model_ranges(model).value();
  const std::uint8_t* b = frame.data;
  // Inverse of the packer's scaling: steps × (max − min) / (2^bits − 1) + min. A decoded value is
  // therefore exact only to one step of its field.
  const auto value = [](std::uint32_t x, float min, float max, int bits) {
    return static_cast<float>(x * (max - min) / ((1 << bits) - 1) + min);
  };
  Feedback feedback;
  feedback.status = b[0] >> 4;
  feedback.can_id = b[0] & 0x0F;
  // Position is 16 bits from bytes 1–2. Velocity is 12 bits from byte 3 and the high nibble of
  // byte 4. Torque is 12 bits from the low nibble of byte 4 and byte 5. Bytes 6–7 are not read.
  feedback.position = value((b[1] << 8) | b[2], r.position_min, r.position_max, 16);
  feedback.velocity = value((b[3] << 4) | (b[4] >> 4), r.velocity_min, r.velocity_max, 12);
  feedback.torque = value(((b[4] & 0x0F) << 8) | b[5], r.torque_min, r.torque_max, 12);
  return feedback;
}

class SimulatedMotorBusTest : public ::testing::Test {
 protected:
  // Derived fixtures pass their own options, such as motor lists or a load callback; the plain
  // fixture uses the default bus.
  explicit SimulatedMotorBusTest(SimulatedMotorBusOptions options = {}) : bus_(options) {}

  void send(std::uint32_t id, const Bytes& bytes) { bus_.send(standard_frame(id, bytes)); }

  // receive_for(0ms) returns at once when nothing is queued, so this collects only replies that
  // are ready now.
  std::vector<damiao::CanFrame> drain() {
    std::vector<damiao::CanFrame> frames;
    while (auto frame = bus_.receive_for(0ms)) frames.push_back(*frame);
    return frames;
  }

  // Sends one frame and returns its single reply; fails the test on none or several.
  damiao::CanFrame exchange(std::uint32_t id, const Bytes& bytes) {
    send(id, bytes);
    std::vector<damiao::CanFrame> replies = drain();
    EXPECT_EQ(replies.size(), 1u) << "replies to 0x" << std::hex << id;
    return replies.empty() ? damiao::CanFrame{} : replies.front();
  }

  Feedback feedback(std::uint16_t motor_id, const char* model) {
    // Feedback requests go to the 0x7FF service ID with the motor named in the payload, not to the
    // motor's own command ID.
    return decode_feedback(exchange(0x7FF, service(motor_id, kFeedbackRequestOpcode)), model);
  }

  // Opcode 0x33 reads a register. The reply carries the held value in bytes 4–7.
  std::array<std::uint8_t, 4> read_register(std::uint16_t motor_id, std::uint8_t number) {
    const damiao::CanFrame reply = exchange(0x7FF, service(motor_id, 0x33, number));
    return {reply.data[4], reply.data[5], reply.data[6], reply.data[7]};
  }

  // Opcode 0x55 writes a register. The reply's value is what the drive kept, which a fault knob or
  // a rejected value can make differ from what was sent.
  std::array<std::uint8_t, 4> write_register(std::uint16_t motor_id, std::uint8_t number,
                                             std::array<std::uint8_t, 4> value) {
    const damiao::CanFrame reply = exchange(0x7FF, service(motor_id, 0x55, number, value));
    return {reply.data[4], reply.data[5], reply.data[6], reply.data[7]};
  }

  void enable_in_mode(std::uint16_t motor_id, ControlMode mode) {
    // The mode register is written before the enable frame. The motion tests rely on the drive
    // being in that mode when the first command arrives.
    write_register(motor_id, kControlModeRegister, u32_bytes(static_cast<std::uint32_t>(mode)));
    exchange(motor_id, kEnable);
  }

  SimulatedMotorBus bus_;
};

// ---- Motors and replies ---------------------------------------------------------------------

TEST(SimulatedMotorBusMotors, ProductArmHasItsIdsAndModels) {
  // With true the arm has eight motors with IDs 1..8, and each feedback ID is 0x11 plus the index.
  // With false it has seven. The default bus has seven motors, so motor 8 is unknown to it.
  const std::vector<MotorSpec> arm = vesko_arm_motors(true);
  const char* const models[] = {"8009", "8009", "4340P", "4340P", "4310", "4310", "4310", "4310"};
  ASSERT_EQ(arm.size(), 8u);
  for (std::size_t i = 0; i < arm.size(); ++i) {
    EXPECT_EQ(arm[i].motor_id, i + 1);
    EXPECT_EQ(arm[i].feedback_id, 0x11 + i);
    EXPECT_EQ(arm[i].model, models[i]);
  }
  EXPECT_EQ(vesko_arm_motors(false).size(), 7u);
  SimulatedMotorBus bus;
  EXPECT_EQ(bus.motor_ids(), (std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_THROW(bus.snapshot(8), std::invalid_argument);
  // The options are rejected for an unknown model name, a motor ID used twice, a zero velocity
  // factor, a negative torque factor, and stops that leave no range.
  EXPECT_THROW(SimulatedMotorBus({.motors = {{1, 0x11, "4340"}}}), std::invalid_argument);
  EXPECT_THROW(SimulatedMotorBus({.motors = {{1, 0x11, "4310"}, {1, 0x12, "4310"}}}),
               std::invalid_argument);
  for (const MotorSpec& bad : {MotorSpec{.model = "4310", .velocity_factor = 0},
                               MotorSpec{.model = "4310", .torque_factor = -1},
                               MotorSpec{.model = "4310", .lower_stop = 1, .upper_stop = 1}}) {
    EXPECT_THROW(SimulatedMotorBus({.motors = {bad}}), std::invalid_argument);
  }
}

// Every command and service frame gets exactly one feedback frame on the feedback ID, also
// the commands of modes the motor is not in; velocity frames go to 0x203, the alternative ID
// a host accepts, and must not come back as an echo.
TEST_F(SimulatedMotorBusTest, AnswersEveryCommandAndServiceFrameWithOneFeedbackFrame) {
  struct Case {
    const char* name;
    std::uint32_t id;
    Bytes bytes;
  };
  // Motor 3 is addressed by its own ID, by 0x103, 0x203 and 0x303 for the other command kinds, and
  // by 0x7FF for services. Each reply must still come back on 0x13, motor 3's feedback ID.
  const std::vector<Case> cases = {
      {"enable", 3, kEnable},
      {"mit", 3, {0x7F, 0xFF, 0x7F, 0xF0, 0x00, 0x00, 0x07, 0xFF}},
      {"pos-vel", 0x103, le_floats(1.0F, 2.0F)},
      {"vel", 0x203, le_floats(0.5F, 0)},
      {"force-pos", 0x303, {0x00, 0x00, 0xC0, 0x3F, 0xFA, 0x00, 0xB8, 0x0B}},
      {"feedback-request", 0x7FF, service(3, 0xCC)},
      {"set-zero", 3, kSetZero},
      {"clear-error", 3, kClearError},
      {"disable", 3, kDisable},
  };
  for (const Case& c : cases) {
    const damiao::CanFrame reply = exchange(c.id, c.bytes);
    EXPECT_EQ(reply.id, 0x13u) << c.name;
    EXPECT_EQ(reply.len, 8u) << c.name;
    EXPECT_FALSE(reply.extended) << c.name;
    EXPECT_EQ(reply.data[0] & 0x0F, 3) << c.name;
  }
  // All nine frames count as commands of motor 3, service frames included.
  EXPECT_EQ(bus_.command_history(3).size(), cases.size());
}

TEST_F(SimulatedMotorBusTest, IgnoresFramesNoMotorReads) {
  // None of these frames is answered, but all seven are recorded as host frames. Only the store
  // opcode changes state: it raises store_count without a reply. The short, extended and
  // misaddressed enables leave the motor disabled.
  damiao::CanFrame short_frame = standard_frame(3, kEnable);
  short_frame.len = 7;
  damiao::CanFrame extended = standard_frame(3, kEnable);
  extended.extended = true;
  bus_.send(short_frame);
  bus_.send(extended);
  send(0x7FF, service(9, 0xCC));      // no such motor
  send(0x7FF, service(3, 0x33, 40));  // no such register
  send(0x7FF, service(3, 0x55, 66, {1, 0, 0, 0}));
  send(0x7FF, service(3, 0xAA, 0x01));  // store: done without a reply
  send(0x13, kEnable);                  // a feedback ID is nobody's command ID
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(bus_.host_frames().size(), 7u);
  EXPECT_EQ(bus_.snapshot(3).store_count, 1u);
  EXPECT_FALSE(bus_.snapshot(3).enabled);
}

// Invalid frames throw before they are recorded: a DLC above 8, a standard ID above 0x7FF, and an
// extended ID at 2^29, past the 29-bit range.
TEST_F(SimulatedMotorBusTest, RefusesFramesNoTransportCouldSend) {
  damiao::CanFrame frame = standard_frame(3, kEnable);
  frame.len = 9;
  EXPECT_THROW(
      {
        try {
          bus_.send(frame);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "invalid DLC, expected <= 8");
          throw;
        }
      },
      std::invalid_argument);
  frame.len = 8;
  frame.id = 0x800;
  EXPECT_THROW(bus_.send(frame), std::invalid_argument);
  frame.extended = true;
  frame.id = 0x20000000;
  EXPECT_THROW(bus_.send(frame), std::invalid_argument);
  EXPECT_TRUE(bus_.host_frames().empty());
}

TEST_F(SimulatedMotorBusTest, AbsentMotorNeverReplies) {
  // A motor that is not present still has its frames logged as host frames. It gets no command
  // history and sends no reply, and it starts answering again once present is set back.
  bus_.update_knobs(4, [](MotorKnobs& knobs) { knobs.present = false; });
  send(4, kEnable);
  send(0x7FF, service(4, 0xCC));
  send(0x7FF, service(4, 0x33, 10));
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(bus_.snapshot(4).enabled);
  EXPECT_TRUE(bus_.command_history(4).empty());
  EXPECT_EQ(bus_.host_frames().size(), 3u);
  bus_.update_knobs(4, [](MotorKnobs& knobs) { knobs.present = true; });
  EXPECT_EQ(feedback(4, "4340P").status, 0);
}

// ---- Drive state ----------------------------------------------------------------------------

TEST_F(SimulatedMotorBusTest, EnableDisableAndClearErrorSetTheStatus) {
  // Status 1 means enabled and 0 disabled.
  EXPECT_EQ(decode_feedback(exchange(1, kEnable), "8009").status, 1);
  EXPECT_EQ(decode_feedback(exchange(1, kDisable), "8009").status, 0);

  exchange(1, kEnable);
  // A fault status replaces the enabled status and stays through a later enable. Only clear-error
  // returns the motor to 0, and it leaves the motor disabled.
  bus_.set_fault_status(1, 0xA);
  EXPECT_EQ(feedback(1, "8009").status, 0xA);
  EXPECT_EQ(decode_feedback(exchange(1, kEnable), "8009").status, 0xA) << "enable keeps a fault";
  const Feedback cleared = decode_feedback(exchange(1, kClearError), "8009");
  EXPECT_EQ(cleared.status, 0);
  EXPECT_FALSE(bus_.snapshot(1).enabled);

  // set_fault_status refuses 1, the enabled status, and 16, which does not fit the reply's
  // four-bit status nibble.
  EXPECT_THROW(bus_.set_fault_status(1, 1), std::invalid_argument);
  EXPECT_THROW(bus_.set_fault_status(1, 16), std::invalid_argument);
}

TEST_F(SimulatedMotorBusTest, FaultSurvivesDisableOnlyWhenConfigured) {
  // Both iterations run on the same motor. The clear-error at the end returns it to status 0, so
  // the second pass starts clean.
  for (const bool survives : {false, true}) {
    bus_.update_knobs(2, [&](MotorKnobs& knobs) { knobs.fault_survives_disable = survives; });
    exchange(2, kEnable);
    bus_.set_fault_status(2, 5);
    EXPECT_EQ(decode_feedback(exchange(2, kDisable), "8009").status, survives ? 5 : 0);
    EXPECT_EQ(decode_feedback(exchange(2, kClearError), "8009").status, 0);
  }
  // The bus-wide option works like the knob, even for a motor that was never enabled.
  SimulatedMotorBus surviving({.fault_survives_disable = true});
  surviving.set_fault_status(2, 5);
  surviving.send(standard_frame(2, kDisable));
  EXPECT_EQ(surviving.snapshot(2).status, 5);
}

TEST_F(SimulatedMotorBusTest, StubbornMotorsStayAsTheyWere) {
  // The refusal knobs make enable or disable a no-op while the reply still arrives. disable_self()
  // is the way round refuses_disable, as if the drive turned itself off.
  bus_.update_knobs(5, [](MotorKnobs& knobs) { knobs.refuses_enable = true; });
  EXPECT_EQ(decode_feedback(exchange(5, kEnable), "4310").status, 0);
  bus_.update_knobs(5, [](MotorKnobs& knobs) {
    knobs.refuses_enable = false;
    knobs.refuses_disable = true;
  });
  EXPECT_EQ(decode_feedback(exchange(5, kEnable), "4310").status, 1);
  EXPECT_EQ(decode_feedback(exchange(5, kDisable), "4310").status, 1);

  bus_.disable_self(5);
  EXPECT_EQ(feedback(5, "4310").status, 0);
}

TEST_F(SimulatedMotorBusTest, SetZeroMakesThePositionZeroOrTheResidual) {
  bus_.set_position(6, 1.2F);
  EXPECT_NEAR(feedback(6, "4310").position, 1.2F, 1e-3);
  // Set-zero moves the reference so that the present position reads 0, both in feedback and in the
  // position register.
  EXPECT_NEAR(decode_feedback(exchange(6, kSetZero), "4310").position, 0, 1e-3);
  EXPECT_EQ(f32_from_bytes(read_register(6, kPositionRegister).data()), 0.0F);

  // With a residual, the zero lands off by that amount whatever the position was: −0.7 rad becomes
  // 0.02 rad, not 0.
  bus_.update_knobs(6, [](MotorKnobs& knobs) { knobs.zero_residual_rad = 0.02F; });
  bus_.set_position(6, -0.7F);
  exchange(6, kSetZero);
  EXPECT_NEAR(feedback(6, "4310").position, 0.02F, 1e-3);
  EXPECT_EQ(bus_.snapshot(6).set_zero_count, 2u);
}

TEST_F(SimulatedMotorBusTest, JumpShowsInTheNextFeedback) {
  // A jump adds to the position: 0.1 + 0.5 = 0.6 rad.
  bus_.set_position(7, 0.1F);
  bus_.jump_position(7, 0.5F);
  EXPECT_NEAR(feedback(7, "4310").position, 0.6F, 1e-3);
}

// ---- Registers ------------------------------------------------------------------------------

TEST_F(SimulatedMotorBusTest, RegisterReadsAndWritesAnswerWithTheHeldValue) {
  const damiao::CanFrame reply = exchange(0x7FF, service(3, 0x33, kControlModeRegister));
  EXPECT_EQ(reply.id, 0x13u);
  // A register reply repeats the motor ID bytes, the opcode and the register number, then gives
  // the held value. The default control mode here is 1.
  EXPECT_EQ(Bytes(std::to_array(reply.data)), (Bytes{0x03, 0x00, 0x33, 10, 1, 0, 0, 0}));

  EXPECT_EQ(write_register(3, kControlModeRegister, u32_bytes(2)), u32_bytes(2));
  EXPECT_EQ(read_register(3, kControlModeRegister), u32_bytes(2));
  EXPECT_EQ(bus_.snapshot(3).control_mode, 2u);
  // A mode the drive does not have is not taken; the reply says what it kept.
  EXPECT_EQ(write_register(3, kControlModeRegister, u32_bytes(5)), u32_bytes(2));

  EXPECT_EQ(write_register(3, kCanTimeoutRegister, u32_bytes(20000)), u32_bytes(20000));
  EXPECT_EQ(read_register(3, kCanTimeoutRegister), u32_bytes(20000));
  EXPECT_EQ(read_register(3, kPositionKpRegister), f32_bytes(198.0F));
  EXPECT_EQ(write_register(3, kPositionKpRegister, f32_bytes(150.0F)), f32_bytes(150.0F));

  bus_.set_position(3, 0.75F);
  EXPECT_EQ(read_register(3, kPositionRegister), f32_bytes(0.75F));
  // The position register reflects the motion state. A write to it is acknowledged with the
  // current value and changes nothing.
  EXPECT_EQ(write_register(3, kPositionRegister, f32_bytes(2.0F)), f32_bytes(0.75F))
      << "read-only registers keep their value";
}

TEST_F(SimulatedMotorBusTest, RegisterFaultsActOnTheirRegisterOnly) {
  // Each fault is keyed by register number. The last two checks show that other registers of motor
  // 4, and the same register of motor 3, still behave normally.
  bus_.update_knobs(4, [](MotorKnobs& knobs) {
    knobs.register_faults[kControlModeRegister].write = RegisterWriteFault::kNotKept;
    knobs.register_faults[kPositionKpRegister].write = RegisterWriteFault::kRefused;
    knobs.register_faults[kPositionRegister].read_unanswered = true;
  });
  // A mode that does not stick: acknowledged as written, read back as before.
  EXPECT_EQ(write_register(4, kControlModeRegister, u32_bytes(2)), u32_bytes(2));
  EXPECT_EQ(read_register(4, kControlModeRegister), u32_bytes(1));
  // A refused write acknowledges the value it kept, which the host sees as a mismatch.
  EXPECT_EQ(write_register(4, kPositionKpRegister, f32_bytes(150.0F)), f32_bytes(198.0F));
  send(0x7FF, service(4, 0x33, kPositionRegister));
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(write_register(4, kCanTimeoutRegister, u32_bytes(7)), u32_bytes(7));
  EXPECT_EQ(read_register(3, kPositionRegister), f32_bytes(0.0F));
}

// ---- Reply knobs ----------------------------------------------------------------------------

TEST_F(SimulatedMotorBusTest, MalformedReplyFormsLastTheirCount) {
  struct Case {
    ReplyForm form;
    std::uint32_t id;
    std::uint8_t len;
    bool extended;
    std::uint8_t id_nibble;
  };
  // Each malformed form lasts for reply_form_count replies, here 2, and then the motor answers
  // normally again. The wrong nibble names motor 4 instead of 3, and the alternative form uses
  // 0x203 in place of the feedback ID.
  for (const Case& c : std::vector<Case>{{ReplyForm::kShort, 0x13, 6, false, 3},
                                         {ReplyForm::kWrongIdNibble, 0x13, 8, false, 4},
                                         {ReplyForm::kExtendedId, 0x13, 8, true, 3},
                                         {ReplyForm::kAlternativeId, 0x203, 8, false, 3}}) {
    bus_.update_knobs(3, [&](MotorKnobs& knobs) {
      knobs.reply_form = c.form;
      knobs.reply_form_count = 2;
    });
    for (int i = 0; i < 2; ++i) {
      const damiao::CanFrame reply = exchange(0x7FF, service(3, 0xCC));
      EXPECT_EQ(reply.id, c.id);
      EXPECT_EQ(reply.len, c.len);
      EXPECT_EQ(reply.extended, c.extended);
      EXPECT_EQ(reply.data[0] & 0x0F, c.id_nibble);
    }
    const damiao::CanFrame normal = exchange(0x7FF, service(3, 0xCC));
    EXPECT_EQ(normal.id, 0x13u);
    EXPECT_EQ(normal.len, 8u);
    EXPECT_FALSE(normal.extended);
  }
  // A register reply with a wrong nibble names another motor in its payload.
  bus_.update_knobs(3, [](MotorKnobs& knobs) {
    knobs.reply_form = ReplyForm::kWrongIdNibble;
    knobs.reply_form_count = kEveryTime;
  });
  EXPECT_EQ(exchange(0x7FF, service(3, 0x33, 10)).data[0], 0x04);
  EXPECT_EQ(exchange(0x7FF, service(3, 0x33, 10)).data[0], 0x04);
}

TEST_F(SimulatedMotorBusTest, ReplyRulesDropByMotorKindAndCount) {
  // The first rule drops motor 2's next two replies and then expires. The second rule has no motor
  // or count, so it drops register reads of every motor until the rules are cleared. Register
  // writes still get answers.
  bus_.add_reply_rule({.motor_id = 2, .count = 2});
  bus_.add_reply_rule({.kinds = kind_bit(HostFrameKind::kRegisterRead)});
  for (int i = 0; i < 2; ++i) {
    send(0x7FF, service(2, 0xCC));
    EXPECT_TRUE(drain().empty());
  }
  exchange(0x7FF, service(2, 0xCC));
  exchange(0x7FF, service(1, 0xCC));
  send(0x7FF, service(1, 0x33, 10));
  EXPECT_TRUE(drain().empty());
  exchange(0x7FF, service(1, 0x55, 9, u32_bytes(100)));
  bus_.clear_reply_rules();
  exchange(0x7FF, service(1, 0x33, 10));
}

TEST_F(SimulatedMotorBusTest, DelayedRepliesComeLate) {
  // The base latency applies to every reply. The one-shot rule adds 20 ms for motor 1 only, so
  // motor 2's reply on 0x12 arrives first, and motor 1's on 0x11 after at least 2 + 20 ms.
  bus_.set_reply_latency(2ms);
  bus_.add_reply_rule({.motor_id = 1, .action = ReplyAction::kDelay, .delay = 20ms, .count = 1});
  const auto sent = std::chrono::steady_clock::now();
  send(0x7FF, service(1, 0xCC));
  send(0x7FF, service(2, 0xCC));
  // Both replies are queued as soon as the frames are sent; the delays only hold back when they
  // can be received.
  EXPECT_EQ(bus_.pending_replies(), 2u);
  const std::optional<damiao::CanFrame> first = bus_.receive_for(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 0x12u) << "the undelayed motor answers first";
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 2ms);
  const std::optional<damiao::CanFrame> second = bus_.receive_for(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 0x11u);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 22ms);
}

TEST(SimulatedMotorBusRandom, SeededDropsRepeat) {
  // The same seed must give the same drop pattern. A drop probability of 0.5 over 64 requests
  // should land well inside 10..54.
  const auto dropped = [](std::uint64_t seed) {
    SimulatedMotorBus bus({.seed = seed});
    bus.add_reply_rule({.probability = 0.5});
    std::vector<bool> pattern;
    for (int i = 0; i < 64; ++i) {
      bus.send(standard_frame(0x7FF, service(1, 0xCC)));
      pattern.push_back(!bus.receive_for(0ms).has_value());
    }
    return pattern;
  };
  const std::vector<bool> first = dropped(7);
  EXPECT_EQ(first, dropped(7));
  EXPECT_NE(first, dropped(8));
  const auto drops = std::count(first.begin(), first.end(), true);
  EXPECT_GT(drops, 10);
  EXPECT_LT(drops, 54);
}

TEST_F(SimulatedMotorBusTest, InjectedFramesArriveUnchanged) {
  damiao::CanFrame frame = standard_frame(0x18, {1, 2, 3, 4, 5, 6, 7, 8});
  frame.len = 5;
  frame.extended = true;
  // Injected frames bypass the motors and the frame checks, so a length of 5 and the extended flag
  // come out as put in.
  bus_.inject_frame(frame);
  const std::optional<damiao::CanFrame> received = bus_.receive_for(0ms);
  ASSERT_TRUE(received);
  EXPECT_EQ(received->id, 0x18u);
  EXPECT_EQ(received->len, 5u);
  EXPECT_TRUE(received->extended);
  EXPECT_EQ(received->data[4], 5);
}

// ---- Transport ------------------------------------------------------------------------------

TEST_F(SimulatedMotorBusTest, ReceiveReturnsAtOnceOrAfterItsTimeout) {
  const auto start = std::chrono::steady_clock::now();
  // With nothing queued, a zero timeout returns at once and a 15 ms timeout waits at least that
  // long.
  EXPECT_FALSE(bus_.receive_for(0ms).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_FALSE(bus_.receive_for(15ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
}

TEST_F(SimulatedMotorBusTest, InjectedTransportFailuresThrowTheirTextForTheirCount) {
  // A failed send throws the injected text before the frame is recorded or reaches a motor. After
  // its one-time count, sends work again.
  bus_.fail_sends(1, "send broke");
  try {
    send(1, kEnable);
    ADD_FAILURE() << "send did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "send broke");
  }
  EXPECT_TRUE(bus_.host_frames().empty()) << "a failed send reaches no motor";
  EXPECT_FALSE(bus_.snapshot(1).enabled);
  exchange(1, kEnable);

  // kEveryTime keeps receive failures going until fail_receives(0) turns them off.
  bus_.fail_receives(kEveryTime, "receive broke");
  EXPECT_THROW(bus_.receive_for(0ms), std::runtime_error);
  EXPECT_THROW(bus_.receive_for(0ms), std::runtime_error);
  bus_.fail_receives(0);
  EXPECT_FALSE(bus_.receive_for(0ms).has_value());

  // A failed shutdown leaves the bus running, so a second call can still shut it down.
  bus_.fail_shutdowns(1, "shutdown broke");
  EXPECT_THROW(bus_.shutdown(), std::runtime_error);
  EXPECT_FALSE(bus_.is_shut_down());
  bus_.shutdown();
  EXPECT_TRUE(bus_.is_shut_down());
}

TEST_F(SimulatedMotorBusTest, ShutdownEndsTrafficForGood) {
  // The reply to this request is still queued when the bus shuts down, and shutdown discards it. A
  // second shutdown is accepted without error.
  send(0x7FF, service(1, 0xCC));
  bus_.shutdown();
  bus_.shutdown();
  EXPECT_EQ(bus_.pending_replies(), 0u);
  for (const auto& call : std::vector<std::function<void()>>{[&] { send(1, kEnable); },
                                                             [&] { bus_.receive_for(0ms); }}) {
    try {
      call();
      ADD_FAILURE() << "no error after shutdown";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "simulated motor bus is shut down");
    }
  }
}

TEST_F(SimulatedMotorBusTest, StalledSendWaitsItsTimeOrUntilShutdown) {
  // A stalled send returns only after its stall time, and the reply still arrives afterwards.
  bus_.stall_sends(1, 20ms);
  const auto start = std::chrono::steady_clock::now();
  exchange(1, kEnable);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);

  // The 60-second stall runs on a separate thread. While it waits, the main thread still exchanges
  // frames, and shutdown wakes the sender, which then throws.
  bus_.stall_sends(1, std::chrono::milliseconds{60000});
  std::atomic<bool> failed{false};
  std::thread sender([&] {
    try {
      send(2, kEnable);
    } catch (const std::runtime_error&) {
      failed = true;
    }
  });
  // The stalled sender holds no lock: the bus keeps answering while it waits.
  ASSERT_TRUE(wait_until([&] { return bus_.stalled_sends() == 1; }, 5s));
  exchange(0x7FF, service(1, 0xCC));
  bus_.shutdown();
  sender.join();
  EXPECT_TRUE(failed);
}

// Senders on several threads and a receiver on another: every reply arrives exactly once.
TEST(SimulatedMotorBusThreads, ConcurrentSendAndReceiveLoseNothing) {
  // Four threads each request feedback from their own motor 250 times, and call snapshot in
  // between. The receiver polls with 1 ms timeouts, so it notices the stop flag after the count is
  // reached.
  SimulatedMotorBus bus;
  constexpr int kSenders = 4;
  constexpr int kFramesPerSender = 250;
  std::atomic<int> received{0};
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    while (!stop) {
      if (bus.receive_for(1ms)) ++received;
    }
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&bus, s] {
      const auto motor = static_cast<std::uint16_t>(s + 1);
      for (int i = 0; i < kFramesPerSender; ++i) {
        bus.send(standard_frame(0x7FF, service(motor, 0xCC)));
        (void)bus.snapshot(motor);
      }
    });
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_TRUE(wait_until([&] { return received == kSenders * kFramesPerSender; }, 10s));
  stop = true;
  receiver.join();
  EXPECT_EQ(received, kSenders * kFramesPerSender);
  EXPECT_EQ(bus.host_frames().size(), std::size_t{kSenders * kFramesPerSender});
}

// ---- Observation ----------------------------------------------------------------------------

TEST_F(SimulatedMotorBusTest, RecordsHostFramesAndDecodedCommands) {
  // An MIT frame on motor 3's command ID and a register write on 0x7FF are both attributed to
  // motor 3. The first goes by its ID, the second by its payload.
  send(3, {0x8A, 0x3C, 0x82, 0x11, 0x99, 0x33, 0x38, 0x28});
  send(0x7FF, service(3, 0x55, 9, u32_bytes(20000)));
  const std::vector<HostFrame> frames = bus_.host_frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].frame.id, 3u);
  EXPECT_EQ(frames[0].frame.data[7], 0x28);
  EXPECT_LE(frames[0].time, frames[1].time);

  const std::vector<HostCommand> history = bus_.command_history(3);
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0].kind, HostFrameKind::kMit);
  // The decoded kp is within 0.2 of 50, about one 12-bit step over 0..500.
  EXPECT_NEAR(history[0].kp, 50, 0.2);
  EXPECT_EQ(history[0].time, frames[0].time);
  EXPECT_EQ(history[1].kind, HostFrameKind::kRegisterWrite);
  EXPECT_EQ(history[1].register_u32(), 20000u);

  bus_.clear_observations();
  EXPECT_TRUE(bus_.host_frames().empty());
  EXPECT_TRUE(bus_.command_history(3).empty());

  // With capacity 2, the three register reads keep only the last two, so the oldest kept names
  // register 2.
  SimulatedMotorBus small({.observation_capacity = 2});
  for (std::uint8_t n = 1; n <= 3; ++n) small.send(standard_frame(0x7FF, service(1, 0x33, n)));
  const std::vector<HostCommand> kept = small.command_history(1);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].register_number, 2);
  EXPECT_EQ(small.host_frames().size(), 2u);
}

// ---- Motion ---------------------------------------------------------------------------------

class SimulatedMotionTest : public SimulatedMotorBusTest {
 protected:
  SimulatedMotionTest()
      : SimulatedMotorBusTest(SimulatedMotorBusOptions{.motors = vesko_arm_motors(true)}) {
    // Manual time freezes the simulation between advance_time() calls, so positions depend only on
    // the steps taken.
    bus_.use_manual_time(true);
  }
};

// The drive's peak acceleration (rad/s²): its model's peak torque over the joint's inertia.
float peak_acceleration(const char* model, float inertia_kg_m2) {
  // Throws through optional::operator-> only if the model is unknown. The inertia is passed in by
  // the caller.
  return motor_model_ranges(model)->torque_max / inertia_kg_m2;
}

// A PV drive speeds up at its peak acceleration, runs at the commanded speed and reports it,
// and brakes in time to stop on the target.
TEST_F(SimulatedMotionTest, PositionVelocityMovesAtTheCommandedSpeedAndStops) {
  // The 0.12 kg·m² passed here is the inertia the expectations assume for motor 3's joint.
  const float acceleration = peak_acceleration("4340P", 0.12F);
  enable_in_mode(3, ControlMode::kPosVel);
  exchange(0x103, le_floats(1.0F, -2.0F));  // the speed's sign does not matter
  bus_.advance_time(250ms);
  const Feedback moving = feedback(3, "4340P");
  // Moving at 2 rad/s, it lost 2² / 2a against a drive that reached its speed at once.
  EXPECT_NEAR(moving.position, 0.5F - 2.0F / acceleration, 1e-3);
  EXPECT_NEAR(moving.velocity, 2.0F, 10.0 / 4095 * 2);
  bus_.advance_time(1s);
  const SimulatedMotorSnapshot arrived = bus_.snapshot(3);
  // After a further second the drive has braked onto the target 1.0 rad and stopped.
  EXPECT_NEAR(arrived.position, 1.0F, 1e-5);
  EXPECT_NEAR(arrived.velocity, 0.0F, 1e-3);

  // Commands of another mode and commands to a disabled drive move nothing.
  exchange(3, mit("4340P", -1, 0, 50, 1, 0));
  exchange(0x203, le_floats(1.0F, 0));
  bus_.advance_time(200ms);
  EXPECT_NEAR(bus_.snapshot(3).position, 1.0F, 1e-5);
  exchange(3, kDisable);
  // Once disabled, a PV command leaves the position exactly where it was, hence EXPECT_EQ.
  const float disabled_at = bus_.snapshot(3).position;
  exchange(0x103, le_floats(0.0F, 2.0F));
  bus_.advance_time(200ms);
  EXPECT_EQ(bus_.snapshot(3).position, disabled_at);
}

// A PV drive that follows a target stepped every 2 ms, as a host's profile sends it, moves
// smoothly at the target's rate and reports that rate, not a stand between jumps.
TEST_F(SimulatedMotionTest, PositionVelocityFollowsASteppedTargetAtItsRate) {
  enable_in_mode(4, ControlMode::kPosVel);
  constexpr float kRate = 0.25F;
  float target = 0;
  // The target grows by 0.25 × 0.002 = 0.0005 rad per period, reaching 0.125 rad after 250
  // periods. The first 50 periods, 100 ms, are left for the drive to settle before the velocity
  // check.
  for (int period = 1; period <= 250; ++period) {
    target = kRate * 0.002F * static_cast<float>(period);
    exchange(0x104, le_floats(target, 1.0F));
    bus_.advance_time(2ms);
    if (period > 50) {
      EXPECT_NEAR(bus_.snapshot(4).velocity, kRate, 0.1F * kRate) << "period " << period;
    }
  }
  EXPECT_NEAR(bus_.snapshot(4).position, target, 0.01F);
}

TEST_F(SimulatedMotionTest, SpeedsAreBoundedByTheModel) {
  enable_in_mode(5, ControlMode::kVel);
  // 100 rad/s is clamped to the model's 30 rad/s. Velocity mode reaches it without an acceleration
  // phase in the expectation: 30 × 0.1 s = 3.0 rad.
  exchange(0x205, le_floats(100.0F, 0));
  bus_.advance_time(100ms);
  EXPECT_NEAR(bus_.snapshot(5).position, 3.0F, 1e-3) << "4310 runs at most 30 rad/s";
  enable_in_mode(4, ControlMode::kPosVel);
  // Speed 50 is clamped to 10 rad/s. After 100 ms the drive is 10 × 0.1 = 1.0 rad minus the
  // v²/(2a) = 100 / (2a) lost while accelerating. The expectation assumes an inertia of 0.10.
  exchange(0x104, le_floats(10.0F, 50.0F));
  bus_.advance_time(100ms);
  EXPECT_NEAR(bus_.snapshot(4).position, 1.0F - 100.0F / 2 / peak_acceleration("4340P", 0.10F),
              2e-3)
      << "4340P runs at most 10 rad/s";
}

TEST_F(SimulatedMotionTest, GripperStopsOnAnObstacleAndPushesWithItsCurrentLimit) {
  bus_.update_knobs(8, [](MotorKnobs& knobs) { knobs.obstacle = Obstacle{0.3F, true}; });
  enable_in_mode(8, ControlMode::kForcePos);
  // Target 1.5 rad at 2.5 rad/s with 30 % of the 10 N·m range.
  exchange(0x308, {0x00, 0x00, 0xC0, 0x3F, 0xFA, 0x00, 0xB8, 0x0B});
  bus_.advance_time(60ms);
  // 60 ms at 2.5 rad/s gives 0.15 rad, short of the obstacle at 0.3.
  EXPECT_NEAR(bus_.snapshot(8).position, 0.15F, 1e-3);
  bus_.advance_time(500ms);
  const Feedback blocked = feedback(8, "4310");
  EXPECT_NEAR(blocked.position, 0.3F, 1e-3);
  EXPECT_NEAR(blocked.velocity, 0, 0.015);
  EXPECT_NEAR(blocked.torque, 3.0F, 0.01);

  // In MIT the stall torque comes from the gains: kp × the distance to the target.
  bus_.update_knobs(7, [](MotorKnobs& knobs) { knobs.obstacle = Obstacle{-0.2F, false}; });
  enable_in_mode(7, ControlMode::kMit);
  exchange(7, mit("4310", -1.0F, 0, 5, 0.5F, 0));
  bus_.advance_time(2s);
  const SimulatedMotorSnapshot pressed = bus_.snapshot(7);
  // The expected torque uses the decoded command, not the requested floats, because the packer's
  // truncation shifts kp, kd and the target. With a target of −1 and the obstacle at −0.2, the
  // torque is kp × (−1 + 0.2).
  const HostCommand command = bus_.command_history(7).back();
  EXPECT_EQ(pressed.position, -0.2F);
  EXPECT_NEAR(
      pressed.torque,
      command.kp * (command.position + 0.2F) + command.kd * command.velocity + command.torque,
      1e-4);
}

// A stiff MIT hold balances a steady external torque at the deflection kp × dq = τ, with
// the drive reporting the torque it applies against the push.
TEST_F(SimulatedMotionTest, MitHoldMatchesTheStaticBalance) {
  enable_in_mode(1, ControlMode::kMit);
  // kp 40 holds 0.5 rad. An external 4 N·m then deflects it by 4 / 40 = 0.1 rad, and the drive
  // reports −4 N·m against the push.
  exchange(1, mit("8009", 0.5F, 0, 40, 2, 0));
  bus_.advance_time(3s);
  EXPECT_NEAR(bus_.snapshot(1).position, 0.5F, 1e-3);
  bus_.update_knobs(1, [](MotorKnobs& knobs) { knobs.external_torque_nm = 4.0F; });
  bus_.advance_time(3s);
  const SimulatedMotorSnapshot pushed = bus_.snapshot(1);
  EXPECT_NEAR(pushed.position, 0.5F + 4.0F / 40, 2e-3);
  EXPECT_NEAR(pushed.velocity, 0, 1e-3);
  EXPECT_NEAR(pushed.torque, -4.0F, 0.05);
}

// With no gains the feedforward torque alone accelerates the joint at τ / J, less friction,
// and the drive reports exactly that torque.
TEST_F(SimulatedMotionTest, MitFeedforwardAcceleratesByTheInertia) {
  enable_in_mode(6, ControlMode::kMit);
  // With friction off and J = 0.05, τ = 0.1 gives a = 2 rad/s², so after 0.5 s v = 1 rad/s and p =
  // ½ × 2 × 0.25 = 0.25 rad.
  bus_.update_knobs(6, [](MotorKnobs& knobs) {
    knobs.physics.viscous_friction_nm_s = 0;
    knobs.physics.inertia_kg_m2 = 0.05F;
  });
  exchange(6, mit("4310", 0, 0, 0, 0, 0.1F));
  // The expectations use the torque decoded from feedback rather than 0.1, because both the
  // command field and the feedback field are quantized.
  const float torque = decode_feedback(exchange(0x7FF, service(6, 0xCC)), "4310").torque;
  bus_.advance_time(500ms);
  const SimulatedMotorSnapshot moving = bus_.snapshot(6);
  EXPECT_NEAR(moving.torque, torque, 1e-6);
  EXPECT_NEAR(moving.velocity, torque / 0.05F * 0.5F, 0.01);
  EXPECT_NEAR(moving.position, 0.5F * torque / 0.05F * 0.25F, 0.01);
}

// The host drops feedback whose position moved further than 1.5 × the model's speed limit
// allows for the time between frames (at least 0.15 rad). Hard MIT steps with the
// largest gains saturate the drive and overshoot, but must stay finite and inside that
// bound on every model.
TEST_F(SimulatedMotionTest, HardMitStepsNeverOutrunTheFeedbackFilter) {
  for (std::uint16_t motor = 1; motor <= 8; ++motor) {
    // Motors 1–2 are 8009, 3–4 are 4340P and the rest 4310. Each is stepped toward 12 rad with the
    // packer's largest gains, kp 500 and kd 5.
    const char* model = motor <= 2 ? "8009" : motor <= 4 ? "4340P" : "4310";
    const float speed_limit = motor_model_ranges(model)->velocity_max;
    enable_in_mode(motor, ControlMode::kMit);
    exchange(motor, mit(model, 12.0F, 0, 500, 5, 0));
    float previous = feedback(motor, model).position;
    for (int ms = 1; ms <= 1500; ++ms) {
      bus_.advance_time(1ms);
      const Feedback now = feedback(motor, model);
      ASSERT_TRUE(std::isfinite(now.position));
      ASSERT_LE(std::fabs(now.velocity), speed_limit + 1e-3) << "motor " << motor;
      // The bound per 1 ms sample is 1.5 × the speed limit × 0.001 s, plus 0.03 rad.
      ASSERT_LE(std::fabs(now.position - previous), 1.5F * speed_limit * 0.001F + 0.03F)
          << "motor " << motor << " at " << ms << " ms";
      previous = now.position;
    }
  }
}

TEST_F(SimulatedMotionTest, DisabledMotorsRestOrDrift) {
  // Motor 2 stays disabled. Over 1 s it drifts 0.1 rad, and it reports zero torque even with 3 N·m
  // applied from outside, while the untouched motor 1 does not move.
  bus_.update_knobs(2, [](MotorKnobs& knobs) {
    knobs.drift_rad_s = 0.1F;
    knobs.external_torque_nm = 3.0F;
  });
  bus_.advance_time(1s);
  EXPECT_NEAR(bus_.snapshot(1).position, 0, 1e-6);
  const SimulatedMotorSnapshot drifted = bus_.snapshot(2);
  EXPECT_NEAR(drifted.position, 0.1F, 1e-4);
  EXPECT_EQ(drifted.torque, 0.0F);
  EXPECT_NEAR(feedback(2, "8009").velocity, 0.1F, 45.0 * 2 / 4095);
}

TEST_F(SimulatedMotionTest, ModeSwitchHoldsWhereTheMotorIs) {
  enable_in_mode(3, ControlMode::kVel);
  exchange(0x203, le_floats(1.0F, 0));
  bus_.advance_time(300ms);
  // Writing the mode register while the motor moves at 1 rad/s in velocity mode makes it hold
  // where it is, at 0.3 rad.
  write_register(3, kControlModeRegister, u32_bytes(2));
  bus_.advance_time(300ms);
  const SimulatedMotorSnapshot held = bus_.snapshot(3);
  EXPECT_NEAR(held.position, 0.3F, 1e-3);
  EXPECT_EQ(held.velocity, 0.0F);
}

// ---- Units, stops and load ------------------------------------------------------------------

// Motor 1, an 8009 of the product's right shoulder: MIT and feedback fields in native units,
// 4.5 and 1.35 of its own per unit, stops at −1 and 0.5 rad, no friction, and a load the test sets.
class SimulatedMechanismTest : public SimulatedMotorBusTest {
 protected:
  // The factors convert the drive's own units to native units: 1 rad/s of the drive reads as 4.5
  // native, and 1 N·m as 1.35.
  static constexpr float kVelocityFactor = 4.5F;
  static constexpr float kTorqueFactor = 1.35F;
  static constexpr float kInertia = 0.35F;

  SimulatedMechanismTest() : SimulatedMotorBusTest(options(load_nm())) {
    // The static load outlives each test, so it is reset here. The load callback reads the static
    // through the reference captured in options().
    load_nm_ = 0;
    bus_.use_manual_time(true);
    bus_.update_knobs(1, [](MotorKnobs& knobs) { knobs.physics.viscous_friction_nm_s = 0; });
  }

  // The load the motor feels (N·m, its own units); the bus reads it on the test's thread only.
  static float& load_nm() {
    static float load = 0;
    return load;
  }

  static SimulatedMotorBusOptions options(float& load_nm) {
    MotorSpec motor{.motor_id = 1, .feedback_id = 0x11, .model = "8009"};
    motor.physics.inertia_kg_m2 = kInertia;
    motor.velocity_factor = kVelocityFactor;
    motor.torque_factor = kTorqueFactor;
    motor.lower_stop = -1.0F;
    motor.upper_stop = 0.5F;
    // There is only motor 1, so the callback fills loads[0] with the current load.
    return {.motors = {motor}, .load = [&load_nm](std::span<const float>, std::span<float> loads) {
              loads[0] = load_nm;
            }};
  }

  // Where motor 1 moves over `duration`: its position's rate (rad/s) and its last feedback.
  std::pair<float, Feedback> rate_over(std::chrono::milliseconds duration) {
    // Mean rate of the true position over the interval, paired with the feedback read at its end.
    const float before = bus_.snapshot(1).position;
    bus_.advance_time(duration);
    const float after = bus_.snapshot(1).position;
    return {(after - before) / std::chrono::duration<float>(duration).count(), feedback(1, "8009")};
  }

  float& load_nm_ = load_nm();
};

TEST_F(SimulatedMechanismTest, MitAndFeedbackFieldsCarryNativeUnits) {
  enable_in_mode(1, ControlMode::kMit);
  // A pure damper toward 9 native rad/s drives the joint at 9 / 4.5 = 2 rad/s.
  bus_.set_position(1, -0.95F);
  exchange(1, mit("8009", 0, 9.0F, 0, 5.0F, 0));
  bus_.advance_time(400ms);
  const auto [rate, moving] = rate_over(100ms);
  EXPECT_NEAR(rate, 2.0F, 0.01F);
  EXPECT_NEAR(moving.velocity, 2.0F * kVelocityFactor, 45.0 * 2 / 4095);

  // 2.7 native N·m of feedforward is 2 N·m of the drive's own, and it reports 2.7.
  bus_.set_position(1, 0);
  exchange(1, mit("8009", 0, 0, 0, 0, 2.7F));
  const auto [accelerating, pushed] = rate_over(100ms);
  // 2 N·m on 0.35 kg·m² from rest gives a mean rate over 0.1 s of a × 0.1 / 2, about 0.29 rad/s.
  EXPECT_NEAR(accelerating, 2.0F / kInertia * 0.1F / 2, 0.01F);
  EXPECT_NEAR(pushed.torque, 2.7F, 54.0 * 2 / 4095);
}

TEST_F(SimulatedMechanismTest, PositionVelocityFieldsAreTheDrivesOwnUnits) {
  enable_in_mode(1, ControlMode::kPosVel);
  // The PV speed field is in the drive's own units: 1.0 moves the joint at 1 rad/s, which feedback
  // reports as 4.5 native.
  exchange(0x101, le_floats(-0.9F, 1.0F));
  bus_.advance_time(100ms);
  const auto [rate, moving] = rate_over(200ms);
  EXPECT_NEAR(rate, -1.0F, 0.01F);
  EXPECT_NEAR(moving.velocity, -kVelocityFactor, 45.0 * 2 / 4095);
}

// No drive, and no fall, takes the joint past a stop; one placed beyond it moves back only.
TEST_F(SimulatedMechanismTest, StopsHoldWhateverDrivesTheJoint) {
  struct Case {
    const char* name;
    std::function<void()> drive;
    float stop;
  };
  const std::vector<Case> cases = {
      {"stiff MIT",
       [&] {
         enable_in_mode(1, ControlMode::kMit);
         exchange(1, mit("8009", 3, 0, 100, 2, 0));
       },
       0.5F},
      {"MIT torque",
       [&] {
         enable_in_mode(1, ControlMode::kMit);
         exchange(1, mit("8009", 0, 0, 0, 0, -20));
       },
       -1.0F},
      {"PV",
       [&] {
         enable_in_mode(1, ControlMode::kPosVel);
         exchange(0x101, le_floats(-4, 5));
       },
       -1.0F},
      {"velocity",
       [&] {
         enable_in_mode(1, ControlMode::kVel);
         exchange(0x201, le_floats(3, 0));
       },
       0.5F},
      {"falling", [&] { load_nm_ = 5.0F; }, 0.5F},
  };
  // Each case starts disabled at 0 with no load, so no earlier drive carries over. The falling
  // case only sets a 5 N·m load on the disabled joint, which carries it to the upper stop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exchange(1, kDisable);
    load_nm_ = 0;
    bus_.set_position(1, 0);
    c.drive();
    bus_.advance_time(2s);
    const SimulatedMotorSnapshot stopped = bus_.snapshot(1);
    // EXPECT_EQ because the stop clamps the position to exactly its value.
    EXPECT_EQ(stopped.position, c.stop);
    EXPECT_NEAR(stopped.velocity, 0, 1e-6);
  }

  exchange(1, kDisable);
  load_nm_ = 0;
  // 0.8 rad is past the 0.5 rad upper stop. A target further out leaves the joint where it is, and
  // a target inside brings it back.
  bus_.set_position(1, 0.8F);
  enable_in_mode(1, ControlMode::kPosVel);
  exchange(0x101, le_floats(2.0F, 1.0F));
  bus_.advance_time(500ms);
  EXPECT_EQ(bus_.snapshot(1).position, 0.8F) << "pushed further out";
  exchange(0x101, le_floats(0.0F, 1.0F));
  bus_.advance_time(2s);
  EXPECT_NEAR(bus_.snapshot(1).position, 0.0F, 1e-4) << "back inside";
}

// A load pulls an MIT hold off by load / kp, a PV drive holds its target against it, and both
// report the torque they hold it with in native units.
TEST_F(SimulatedMechanismTest, DrivesHoldTheLoadAsTheirLawsSay) {
  load_nm_ = -3.0F;
  enable_in_mode(1, ControlMode::kMit);
  // Against −3 N·m, kp 40 settles at −3 / 40 = −0.075 rad and reports 3 × 1.35 = 4.05 native N·m.
  exchange(1, mit("8009", 0, 0, 40, 2, 0));
  bus_.advance_time(3s);
  const Feedback mit_hold = feedback(1, "8009");
  EXPECT_NEAR(bus_.snapshot(1).position, -3.0F / 40, 1e-3);
  EXPECT_NEAR(mit_hold.torque, 3.0F * kTorqueFactor, 0.05F);

  exchange(1, kDisable);
  bus_.set_position(1, 0.2F);
  enable_in_mode(1, ControlMode::kPosVel);
  // The PV drive holds its target exactly and reports the same native torque against the load.
  exchange(0x101, le_floats(0.2F, 1.0F));
  bus_.advance_time(3s);
  const Feedback pv_hold = feedback(1, "8009");
  EXPECT_EQ(bus_.snapshot(1).position, 0.2F);
  EXPECT_NEAR(pv_hold.torque, 3.0F * kTorqueFactor, 0.05F);
}

// Without manual time the motion follows the steady clock.
TEST(SimulatedMotorBusRealTime, MotionFollowsTheClock) {
  SimulatedMotorBus bus;
  // Without manual time, a PV move of 0.05 rad at 1 rad/s needs at least 50 ms of simulated time.
  // The bus must have advanced on its own for the position to arrive.
  bus.send(standard_frame(0x7FF, service(3, 0x55, kControlModeRegister, u32_bytes(2))));
  bus.send(standard_frame(3, kEnable));
  bus.send(standard_frame(0x103, le_floats(0.05F, 1.0F)));
  EXPECT_TRUE(wait_until([&] { return std::fabs(bus.snapshot(3).position - 0.05F) < 1e-5; }, 5s));
  EXPECT_GE(bus.simulation_time(), 50ms);
}

}  // namespace
}  // namespace tessimor::test
