/*
 * Builds and reads the eight-byte CAN payloads of Damiao motors. MIT commands pack position,
 * velocity, gains and torque into unsigned fields of 16 or 12 bits, scaled linearly over the
 * model's ranges; decode_feedback reverses the same scaling. Position-velocity and velocity
 * commands carry little-endian IEEE floats, and force-position adds two saturated integers.
 * Further helpers build command and register-service frames and tell register replies apart from
 * feedback. float_to_uint and uint_to_float provide the shared linear mapping.
 */
#include "motor_drive_layer/damiao_frames.h"

#include <bit>

#include "motor_drive_layer/register_table.h"

namespace damiao {
namespace {

// Upper limits of the kp and kd fields; both run from 0.
constexpr float kKpMax = 500.0f;
constexpr float kKdMax = 5.0f;

void put_bytes(Payload& payload, std::size_t offset, const std::array<std::uint8_t, 4>& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) payload[offset + i] = bytes[i];
}

// Little-endian: low byte first.
void put_u16(Payload& payload, std::size_t offset, std::uint16_t value) {
  payload[offset] = static_cast<std::uint8_t>(value & 0xFF);
  payload[offset + 1] = static_cast<std::uint8_t>(value >> 8);
}

/// trunc(value × scale), saturating to 0 .. limit.
std::uint16_t scaled_field(float value, float upper, float scale, std::uint16_t limit) {
  // Negative values become 0, and values above `upper` become `limit`. Example: velocity 12.345
  // with scale 100 gives 1234 (truncated), and current 0.5 with scale 10000 gives 5000.
  if (value < 0) return 0;
  if (value > upper) return limit;
  const float scaled = value * scale;
  return scaled >= limit ? limit : static_cast<std::uint16_t>(scaled);
}

}  // namespace

// Only the three listed models are known, and any other name gives nullopt. Velocity and torque
// ranges are symmetric around zero; position limits are not set here and keep MotorRanges' own
// values.
std::optional<MotorRanges> motor_model_ranges(std::string_view model) {
  struct ModelEntry {
    std::string_view name;
    float velocity_max;
    float torque_max;
  };
  static constexpr ModelEntry kModels[] = {
      {"4310", 30.0f, 10.0f}, {"4340P", 10.0f, 28.0f}, {"8009", 45.0f, 54.0f}};
  for (const ModelEntry& entry : kModels) {
    if (entry.name == model) {
      MotorRanges ranges;
      ranges.velocity_min = -entry.velocity_max;
      ranges.velocity_max = entry.velocity_max;
      ranges.torque_min = -entry.torque_max;
      ranges.torque_max = entry.torque_max;
      return ranges;
    }
  }
  return std::nullopt;
}

std::uint32_t float_to_uint(float value, float min, float max, unsigned bits) {
  // Clamps, then maps linearly and truncates. Example: 12 bits gives full scale 4095, so velocity
  // 0 in −30..30 maps to 30 × 4095 / 60 = 2047.5, which becomes 2047.
  const auto full_scale = static_cast<float>((1u << bits) - 1u);
  const float clamped = value < min ? min : (value > max ? max : value);
  return static_cast<std::uint32_t>((clamped - min) * full_scale / (max - min));
}

float uint_to_float(std::uint32_t value, float min, float max, unsigned bits) {
  // The inverse mapping does not round-trip exactly. Example: 2047 in −30..30 gives 2047 × 60 /
  // 4095 − 30 ≈ −0.015, one step off zero.
  const auto full_scale = static_cast<float>((1u << bits) - 1u);
  return static_cast<float>(value) * (max - min) / full_scale + min;
}

Payload command_payload(std::uint8_t code) {
  Payload payload;
  // Bytes 0..6 are 0xFF, and byte 7 carries the command code.
  payload.fill(0xFF);
  payload[7] = code;
  return payload;
}

Payload pack_mit(const MotorRanges& ranges, float position, float velocity, float kp, float kd,
                 float torque) {
  const std::uint32_t p = float_to_uint(position, ranges.position_min, ranges.position_max, 16);
  const std::uint32_t v = float_to_uint(velocity, ranges.velocity_min, ranges.velocity_max, 12);
  const std::uint32_t t = float_to_uint(torque, ranges.torque_min, ranges.torque_max, 12);
  const std::uint32_t kp_field = float_to_uint(kp, 0.0f, kKpMax, 12);
  const std::uint32_t kd_field = float_to_uint(kd, 0.0f, kKdMax, 12);
  // Layout: position in bytes 0–1, high byte first; velocity in byte 2 and the high nibble of byte
  // 3; kp in the low nibble of byte 3 and byte 4; kd in byte 5 and the high nibble of byte 6;
  // torque in the low nibble of byte 6 and byte 7.
  return Payload{static_cast<std::uint8_t>(p >> 8),
                 static_cast<std::uint8_t>(p & 0xFF),
                 static_cast<std::uint8_t>(v >> 4),
                 static_cast<std::uint8_t>(((v & 0xF) << 4) | (kp_field >> 8)),
                 static_cast<std::uint8_t>(kp_field & 0xFF),
                 static_cast<std::uint8_t>(kd_field >> 4),
                 static_cast<std::uint8_t>(((kd_field & 0xF) << 4) | (t >> 8)),
                 static_cast<std::uint8_t>(t & 0xFF)};
}

Payload pack_pos_vel(float position, float velocity) {
  // Zero-initialised, so pack_vel leaves bytes 4..7 at zero.
  Payload payload{};
  put_bytes(payload, 0, float_bytes(position));
  put_bytes(payload, 4, float_bytes(velocity));
  return payload;
}

Payload pack_vel(float velocity) {
  Payload payload{};
  put_bytes(payload, 0, float_bytes(velocity));
  return payload;
}

Payload pack_force_pos(float position, float velocity, float current) {
  Payload payload{};
  put_bytes(payload, 0, float_bytes(position));
  put_u16(payload, 4, scaled_field(velocity, 100.0f, 100.0f, 10000));
  put_u16(payload, 6, scaled_field(current, 1.0f, 10000.0f, 10000));
  return payload;
}

Payload pack_service(std::uint16_t motor_id, std::uint8_t code, std::uint8_t register_number,
                     const std::array<std::uint8_t, 4>& value) {
  // The motor ID goes little-endian into bytes 0–1, followed by the code, the register number and
  // the four value bytes.
  return Payload{static_cast<std::uint8_t>(motor_id & 0xFF),
                 static_cast<std::uint8_t>(motor_id >> 8),
                 code,
                 register_number,
                 value[0],
                 value[1],
                 value[2],
                 value[3]};
}

FeedbackFields decode_feedback(const MotorRanges& ranges, const std::uint8_t* data) {
  // `data` needs at least eight bytes. Byte 0 holds can_id in its low nibble and status in its
  // high nibble. Position, velocity and torque sit in the MIT bit positions, and bytes 6 and 7 are
  // whole-degree temperatures.
  const std::uint32_t p = (std::uint32_t{data[1]} << 8) | data[2];
  const std::uint32_t v = (std::uint32_t{data[3]} << 4) | (data[4] >> 4);
  const std::uint32_t t = (std::uint32_t{data[4] & 0x0Fu} << 8) | data[5];
  FeedbackFields fields;
  fields.can_id = data[0] & 0x0F;
  fields.status = data[0] >> 4;
  fields.position = uint_to_float(p, ranges.position_min, ranges.position_max, 16);
  fields.velocity = uint_to_float(v, ranges.velocity_min, ranges.velocity_max, 12);
  fields.torque = uint_to_float(t, ranges.torque_min, ranges.torque_max, 12);
  fields.mos_temperature = static_cast<float>(data[6]);
  fields.rotor_temperature = static_cast<float>(data[7]);
  return fields;
}

bool is_register_reply(const std::uint8_t* data) {
  // A register reply has byte 1 at most 0x0F, a read or write code in byte 2 and a known register
  // in byte 3.
  return data[1] <= 0x0F && (data[2] == kRegisterReadCode || data[2] == kRegisterWriteCode) &&
         register_info(data[3]).has_value();
}

std::array<std::uint8_t, 4> uint32_bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>((value >> 8) & 0xFF),
          static_cast<std::uint8_t>((value >> 16) & 0xFF), static_cast<std::uint8_t>(value >> 24)};
}

std::array<std::uint8_t, 4> float_bytes(float value) {
  // bit_cast keeps the float's exact bit pattern, which is then written little-endian.
  return uint32_bytes(std::bit_cast<std::uint32_t>(value));
}

std::uint32_t uint32_from_bytes(const std::array<std::uint8_t, 4>& bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
         (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

float float_from_bytes(const std::array<std::uint8_t, 4>& bytes) {
  return std::bit_cast<float>(uint32_from_bytes(bytes));
}

}  // namespace damiao
