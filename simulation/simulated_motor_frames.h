#pragma once

// The simulated motors' own reading of the Damiao wire format. It is written apart from the
// drive layer's packers and decoders on purpose: a test that runs the drive layer against the
// simulator checks every byte layout twice, once from each side.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "motor_drive_layer/can_bus.h"

namespace tessimor::test {

/// Scaling ranges of one Damiao motor model, used for MIT commands and for feedback.
struct MotorModelRanges {
  float position_min = -12.5F;  ///< rad
  float position_max = 12.5F;   ///< rad
  float velocity_min = 0;       ///< rad/s
  float velocity_max = 0;       ///< rad/s
  float torque_min = 0;         ///< N·m
  float torque_max = 0;         ///< N·m
};

/// Ranges of "4310", "4340P" or "8009" (exact, case-sensitive); empty for any other text.
std::optional<MotorModelRanges> motor_model_ranges(std::string_view model);

/// Arbitration ID of the service frames (feedback request, register read, write and store).
inline constexpr std::uint32_t kServiceFrameId = 0x7FF;
/// Offsets from the motor ID of the position-velocity, velocity and force-position frames.
inline constexpr std::uint32_t kPosVelIdOffset = 0x100;
inline constexpr std::uint32_t kVelIdOffset = 0x200;
inline constexpr std::uint32_t kForcePosIdOffset = 0x300;
/// Service and register-reply opcodes (byte 2).
inline constexpr std::uint8_t kRegisterReadOpcode = 0x33;
inline constexpr std::uint8_t kRegisterWriteOpcode = 0x55;
inline constexpr std::uint8_t kStoreOpcode = 0xAA;
inline constexpr std::uint8_t kFeedbackRequestOpcode = 0xCC;

/// Register numbers with a behaviour of their own in the simulated motors.
inline constexpr std::uint8_t kCanTimeoutRegister = 9;    ///< uint32, units of 50 µs
inline constexpr std::uint8_t kControlModeRegister = 10;  ///< uint32, 1 MIT … 4 FORCE_POS
inline constexpr std::uint8_t kPositionKpRegister = 27;   ///< float32, PV position-loop Kp
inline constexpr std::uint8_t kPositionRegister = 80;     ///< float32, present position (rad)

/// Control modes as register 10 numbers them.
enum class ControlMode : std::uint32_t { kMit = 1, kPosVel = 2, kVel = 3, kForcePos = 4 };

/// True for register numbers a Damiao motor knows (0–36, 50–56, 59–65, 80, 81).
bool is_known_register(std::uint8_t number);
/// True for the known registers that accept writes (0–10, 21–35).
bool is_writable_register(std::uint8_t number);

/// What a frame from the host asks of a motor.
enum class HostFrameKind : std::uint8_t {
  kEnable,
  kDisable,
  kClearError,
  kSetZero,
  kMit,
  kPosVel,
  kVel,
  kForcePos,
  kFeedbackRequest,
  kRegisterRead,
  kRegisterWrite,
  kStoreParameters,
};

/// A set of frame kinds as a bit mask, for knobs that act on some kinds only.
using HostFrameKinds = std::uint32_t;
constexpr HostFrameKinds kind_bit(HostFrameKind kind) {
  return HostFrameKinds{1} << static_cast<unsigned>(kind);
}
inline constexpr HostFrameKinds kAllHostFrameKinds = (HostFrameKinds{1} << 12) - 1;
/// The kinds a motor answers with a feedback frame (every command and service frame except
/// register access and store).
inline constexpr HostFrameKinds kFeedbackAnsweredKinds =
    kind_bit(HostFrameKind::kEnable) | kind_bit(HostFrameKind::kDisable) |
    kind_bit(HostFrameKind::kClearError) | kind_bit(HostFrameKind::kSetZero) |
    kind_bit(HostFrameKind::kMit) | kind_bit(HostFrameKind::kPosVel) |
    kind_bit(HostFrameKind::kVel) | kind_bit(HostFrameKind::kForcePos) |
    kind_bit(HostFrameKind::kFeedbackRequest);

/// Name of a kind for test messages ("enable", "mit", "register-write", …).
std::string_view host_frame_kind_name(HostFrameKind kind);

/// One host frame as a motor understood it. Values are decoded the way the motor reads them:
/// MIT fields through the model's ranges (so they carry the wire's quantisation), the
/// force-position fields from their fixed-point encodings, everything else bit-exact.
struct HostCommand {
  std::chrono::steady_clock::time_point time;  ///< when the frame reached the bus
  HostFrameKind kind = HostFrameKind::kEnable;
  std::uint16_t motor_id = 0;
  damiao::CanFrame frame;            ///< the frame as sent
  float position = 0;                ///< rad (MIT, POS_VEL, FORCE_POS)
  float velocity = 0;                ///< rad/s (MIT, POS_VEL, VEL, FORCE_POS)
  float kp = 0;                      ///< MIT stiffness, 0 … 500
  float kd = 0;                      ///< MIT damping, 0 … 5
  float torque = 0;                  ///< MIT feedforward torque, N·m
  float current_limit = 0;           ///< FORCE_POS current as a fraction of full scale, 0 … 1
  std::uint8_t register_number = 0;  ///< register read and write
  std::array<std::uint8_t, 4> register_value{};  ///< register write, little-endian
  float register_f32() const;
  std::uint32_t register_u32() const;
};

/// Decodes `frame` as a command of `kind` for the motor `motor_id` of model `ranges`.
/// `kind` must be a command kind (enable … force-position) whose identifier matched.
HostCommand decode_command_frame(const damiao::CanFrame& frame, HostFrameKind kind,
                                 std::uint16_t motor_id, const MotorModelRanges& ranges);

/// Decodes a service frame (ID 0x7FF, len 8); empty when byte 2 is no known opcode or a store
/// frame lacks its 0x01. Never fails otherwise.
std::optional<HostCommand> decode_service_frame(const damiao::CanFrame& frame);

/// Kind of a frame on a motor's own ID: enable, disable, clear error and set zero are seven
/// 0xFF bytes and a code; anything else is an MIT frame.
HostFrameKind classify_motor_id_frame(const damiao::CanFrame& frame);

/// The 8 feedback bytes a motor sends: status and CAN ID nibbles, position (16 bits),
/// velocity and torque (12 bits each) scaled over the model's ranges with rounding to the
/// nearest step and saturation, then the two temperatures (°C, rounded and clamped to 0…255).
std::array<std::uint8_t, 8> encode_feedback_payload(std::uint16_t motor_id, std::uint8_t status,
                                                    float position, float velocity, float torque,
                                                    float mos_temperature, float rotor_temperature,
                                                    const MotorModelRanges& ranges);

/// The 8 bytes of a register reply: motor ID low and high, opcode, register, value bytes.
std::array<std::uint8_t, 8> encode_register_reply(std::uint16_t motor_id, std::uint8_t opcode,
                                                  std::uint8_t register_number,
                                                  const std::array<std::uint8_t, 4>& value);

/// A standard 8-byte frame on `id` with channel unset, the only shape Damiao frames take.
damiao::CanFrame standard_frame(std::uint32_t id, const std::array<std::uint8_t, 8>& payload);

/// Little-endian register value bytes of a float or an unsigned value, and back.
std::array<std::uint8_t, 4> f32_bytes(float value);
std::array<std::uint8_t, 4> u32_bytes(std::uint32_t value);
float f32_from_bytes(const std::uint8_t* bytes);
std::uint32_t u32_from_bytes(const std::uint8_t* bytes);

}  // namespace tessimor::test
