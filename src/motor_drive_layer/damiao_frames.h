#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace damiao {

/// The eight data bytes of one Damiao frame.
using Payload = std::array<std::uint8_t, 8>;

/// Identifier offsets from the motor ID of the mode command frames.
inline constexpr std::uint32_t kPosVelIdOffset = 0x100;
inline constexpr std::uint32_t kVelIdOffset = 0x200;
inline constexpr std::uint32_t kForcePosIdOffset = 0x300;
/// Identifier of the service frames: feedback request, register read, write and store.
inline constexpr std::uint32_t kServiceId = 0x7FF;

/// Last byte of the fixed command frames sent on the motor ID (the first seven are 0xFF).
inline constexpr std::uint8_t kEnableCode = 0xFC;
inline constexpr std::uint8_t kDisableCode = 0xFD;
inline constexpr std::uint8_t kSetZeroCode = 0xFE;
inline constexpr std::uint8_t kClearErrorCode = 0xFB;

/// Byte 2 of the service frames and of the motor's register replies.
inline constexpr std::uint8_t kFeedbackRequestCode = 0xCC;
inline constexpr std::uint8_t kRegisterReadCode = 0x33;
inline constexpr std::uint8_t kRegisterWriteCode = 0x55;
inline constexpr std::uint8_t kStoreParametersCode = 0xAA;

/// Scaling ranges of MIT commands and feedback of one motor (rad, rad/s, N·m).
struct MotorRanges {
  float position_min = -12.5f;
  float position_max = 12.5f;
  float velocity_min = 0;
  float velocity_max = 0;
  float torque_min = 0;
  float torque_max = 0;
};

/// The ranges of an installed motor model ("4310", "4340P", "8009"; matched exactly), empty
/// for any other text.
std::optional<MotorRanges> motor_model_ranges(std::string_view model);

/// Clamps `value` to [min, max] and maps it onto 0 .. 2^bits - 1, truncating; single precision,
/// multiplication before division. `value` must be finite.
std::uint32_t float_to_uint(float value, float min, float max, unsigned bits);

/// The inverse mapping of float_to_uint, in single precision.
float uint_to_float(std::uint32_t value, float min, float max, unsigned bits);

/// 0xFF × 7 followed by `code`: enable, disable, set zero or clear error.
Payload command_payload(std::uint8_t code);

/// MIT frame: position, velocity and torque scaled to `ranges`, kp to 0..500, kd to 0..5, all
/// saturating. Values must be finite.
Payload pack_mit(const MotorRanges& ranges, float position, float velocity, float kp, float kd,
                 float torque);

/// POS_VEL frame: position and velocity as little-endian floats, unchanged.
Payload pack_pos_vel(float position, float velocity);

/// VEL frame: velocity as a little-endian float and four zero bytes.
Payload pack_vel(float velocity);

/// FORCE_POS frame: position as a little-endian float, velocity ×100 and current fraction
/// ×10000 as saturating little-endian uint16 fields. Values must be finite.
Payload pack_force_pos(float position, float velocity, float current);

/// Service frame: motor ID low and high byte, `code`, `register_number`, `value`.
Payload pack_service(std::uint16_t motor_id, std::uint8_t code, std::uint8_t register_number = 0,
                     const std::array<std::uint8_t, 4>& value = {});

/// Fields of a feedback frame, scaled to a motor's ranges.
struct FeedbackFields {
  std::uint8_t can_id = 0;  ///< byte 0 bits 3-0
  std::uint8_t status = 0;  ///< byte 0 bits 7-4
  float position = 0;       ///< rad
  float velocity = 0;       ///< rad/s
  float torque = 0;         ///< N·m
  float mos_temperature = 0;
  float rotor_temperature = 0;
};

/// Decodes an 8-byte feedback payload.
FeedbackFields decode_feedback(const MotorRanges& ranges, const std::uint8_t* data);

/// True for an 8-byte payload that is a register read or write reply: byte 1 at most 0x0F,
/// byte 2 0x33 or 0x55 and byte 3 a known register.
bool is_register_reply(const std::uint8_t* data);

/// Little-endian bytes of a float or uint32 register value, and back.
std::array<std::uint8_t, 4> float_bytes(float value);
std::array<std::uint8_t, 4> uint32_bytes(std::uint32_t value);
float float_from_bytes(const std::array<std::uint8_t, 4>& bytes);
std::uint32_t uint32_from_bytes(const std::array<std::uint8_t, 4>& bytes);

}  // namespace damiao
