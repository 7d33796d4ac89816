/*
 * Implements the simulated motors' reading and writing of the Damiao wire format: model scaling
 * ranges, register number sets, decoding of host frames into HostCommand, and reply payloads. A
 * frame on a motor's own ID is sorted by classify_motor_id_frame and then filled in by
 * decode_command_frame. A service frame carries its target motor and opcode in the payload and
 * goes through decode_service_frame. Replies are built by encode_feedback_payload or
 * encode_register_reply and wrapped by standard_frame. Both directions scale through the same pair
 * of helpers, so commands and feedback share the same quantisation, and register values travel as
 * four little-endian bytes.
 */
#include "simulation/simulated_motor_frames.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tessimor::test {
namespace {

// Maps a field of `bits` bits linearly onto [min, max], as the motor reads MIT commands.
float field_to_value(std::uint32_t field, float min, float max, int bits) {
  // steps is the largest field value, 2^bits − 1, so field 0 maps exactly to min and the top field
  // exactly to max; e.g. a 16-bit position over −12.5…12.5 turns field 32768 into about 0.00019
  // rad.
  const double steps = static_cast<double>((1U << bits) - 1U);
  return static_cast<float>(static_cast<double>(field) * (static_cast<double>(max) - min) / steps +
                            min);
}

// The inverse, saturating at both ends and rounding to the nearest step. NaN reads as the
// minimum so that a broken state never produces a random-looking wire value.
std::uint32_t value_to_field(float value, float min, float max, int bits) {
  const double steps = static_cast<double>((1U << bits) - 1U);
  // Every comparison with NaN is false, so this one test sends NaN and everything at or below min
  // to field 0.
  if (!(value > min)) return 0;
  if (value >= max) return static_cast<std::uint32_t>(steps);
  // The scaled value is rounded half away from zero, e.g. velocity 0 over −30…30 in 12 bits gives
  // 2047.5, which becomes 2048; the clamp keeps the result inside 0…steps.
  const double scaled =
      (static_cast<double>(value) - min) * steps / (static_cast<double>(max) - min);
  return static_cast<std::uint32_t>(std::clamp(std::lround(scaled), 0L, static_cast<long>(steps)));
}

std::uint8_t temperature_byte(float celsius) {
  // NaN, zero and negative temperatures encode as 0, and values above 255 saturate, e.g. 300.4 °C
  // gives 255.
  if (!(celsius > 0)) return 0;
  return static_cast<std::uint8_t>(std::min(std::lround(celsius), 255L));
}

}  // namespace

std::optional<MotorModelRanges> motor_model_ranges(std::string_view model) {
  // Field order is position min/max, velocity min/max, torque min/max; the model names must match
  // exactly.
  if (model == "4310") return MotorModelRanges{-12.5F, 12.5F, -30, 30, -10, 10};
  if (model == "4340P") return MotorModelRanges{-12.5F, 12.5F, -10, 10, -28, 28};
  if (model == "8009") return MotorModelRanges{-12.5F, 12.5F, -45, 45, -54, 54};
  return std::nullopt;
}

bool is_known_register(std::uint8_t number) {
  // Any number outside these ranges makes the motor ignore the register access.
  return number <= 36 || (number >= 50 && number <= 56) || (number >= 59 && number <= 65) ||
         number == 80 || number == 81;
}

bool is_writable_register(std::uint8_t number) {
  return number <= 10 || (number >= 21 && number <= 35);
}

std::string_view host_frame_kind_name(HostFrameKind kind) {
  switch (kind) {
    case HostFrameKind::kEnable:
      return "enable";
    case HostFrameKind::kDisable:
      return "disable";
    case HostFrameKind::kClearError:
      return "clear-error";
    case HostFrameKind::kSetZero:
      return "set-zero";
    case HostFrameKind::kMit:
      return "mit";
    case HostFrameKind::kPosVel:
      return "pos-vel";
    case HostFrameKind::kVel:
      return "vel";
    case HostFrameKind::kForcePos:
      return "force-pos";
    case HostFrameKind::kFeedbackRequest:
      return "feedback-request";
    case HostFrameKind::kRegisterRead:
      return "register-read";
    case HostFrameKind::kRegisterWrite:
      return "register-write";
    case HostFrameKind::kStoreParameters:
      return "store-parameters";
  }
  // Only reachable with a value outside the enumerators, such as an integer cast to HostFrameKind.
  return "unknown";
}

float HostCommand::register_f32() const { return f32_from_bytes(register_value.data()); }
std::uint32_t HostCommand::register_u32() const { return u32_from_bytes(register_value.data()); }

HostFrameKind classify_motor_id_frame(const damiao::CanFrame& frame) {
  // Only bytes 0 to 6 must be 0xFF; byte 7 then selects the special command.
  const bool prefix =
      std::all_of(frame.data, frame.data + 7, [](std::uint8_t b) { return b == 0xFF; });
  if (prefix) {
    switch (frame.data[7]) {
      case 0xFC:
        return HostFrameKind::kEnable;
      case 0xFD:
        return HostFrameKind::kDisable;
      case 0xFB:
        return HostFrameKind::kClearError;
      case 0xFE:
        return HostFrameKind::kSetZero;
      default:
        break;
    }
  }
  // Any other payload, including the 0xFF prefix with an unlisted last byte, is read as an MIT
  // command.
  return HostFrameKind::kMit;
}

HostCommand decode_command_frame(const damiao::CanFrame& frame, HostFrameKind kind,
                                 std::uint16_t motor_id, const MotorModelRanges& ranges) {
  HostCommand command;
  command.kind = kind;
  command.motor_id = motor_id;
  command.frame = frame;
  const std::uint8_t* b = frame.data;
  switch (kind) {
    case HostFrameKind::kMit: {
      // MIT fields are packed big-endian across the eight bytes: position 16 bits, then velocity,
      // kp, kd and torque at 12 bits each, sharing nibbles in bytes 3 and 6.
      const std::uint32_t p = (std::uint32_t{b[0]} << 8) | b[1];
      const std::uint32_t v = (std::uint32_t{b[2]} << 4) | (b[3] >> 4);
      const std::uint32_t kp = ((std::uint32_t{b[3]} & 0x0F) << 8) | b[4];
      const std::uint32_t kd = (std::uint32_t{b[5]} << 4) | (b[6] >> 4);
      const std::uint32_t t = ((std::uint32_t{b[6]} & 0x0F) << 8) | b[7];
      command.position = field_to_value(p, ranges.position_min, ranges.position_max, 16);
      command.velocity = field_to_value(v, ranges.velocity_min, ranges.velocity_max, 12);
      // The kp and kd ranges are fixed for every model, unlike position, velocity and torque.
      command.kp = field_to_value(kp, 0, 500, 12);
      command.kd = field_to_value(kd, 0, 5, 12);
      command.torque = field_to_value(t, ranges.torque_min, ranges.torque_max, 12);
      break;
    }
    case HostFrameKind::kPosVel:
      command.position = f32_from_bytes(b);
      command.velocity = f32_from_bytes(b + 4);
      break;
    case HostFrameKind::kVel:
      command.velocity = f32_from_bytes(b);
      break;
    case HostFrameKind::kForcePos:
      command.position = f32_from_bytes(b);
      // Velocity is a little-endian uint16 in hundredths of rad/s; the current limit is one in
      // ten-thousandths, so bytes 0x10 0x27 give 10000, which reads as 1.0.
      command.velocity = static_cast<float>(b[4] | (b[5] << 8)) / 100.0F;
      command.current_limit = static_cast<float>(b[6] | (b[7] << 8)) / 10000.0F;
      break;
    // Enable, disable, clear-error and set-zero carry no values beyond kind, motor ID and frame.
    default:
      break;
  }
  return command;
}

std::optional<HostCommand> decode_service_frame(const damiao::CanFrame& frame) {
  HostCommand command;
  command.frame = frame;
  // The service ID is shared by every motor, so the target is read little-endian from bytes 0 and
  // 1.
  command.motor_id = static_cast<std::uint16_t>(frame.data[0] | (frame.data[1] << 8));
  switch (frame.data[2]) {
    case kFeedbackRequestOpcode:
      command.kind = HostFrameKind::kFeedbackRequest;
      break;
    case kRegisterReadOpcode:
      command.kind = HostFrameKind::kRegisterRead;
      command.register_number = frame.data[3];
      break;
    case kRegisterWriteOpcode:
      command.kind = HostFrameKind::kRegisterWrite;
      command.register_number = frame.data[3];
      std::copy(frame.data + 4, frame.data + 8, command.register_value.begin());
      break;
    case kStoreOpcode:
      // A store frame without 0x01 in byte 3 is treated like an unknown opcode and gets no reply.
      if (frame.data[3] != 0x01) return std::nullopt;
      command.kind = HostFrameKind::kStoreParameters;
      break;
    default:
      return std::nullopt;
  }
  return command;
}

std::array<std::uint8_t, 8> encode_feedback_payload(std::uint16_t motor_id, std::uint8_t status,
                                                    float position, float velocity, float torque,
                                                    float mos_temperature, float rotor_temperature,
                                                    const MotorModelRanges& ranges) {
  const std::uint32_t p = value_to_field(position, ranges.position_min, ranges.position_max, 16);
  const std::uint32_t v = value_to_field(velocity, ranges.velocity_min, ranges.velocity_max, 12);
  const std::uint32_t t = value_to_field(torque, ranges.torque_min, ranges.torque_max, 12);
  // Byte 0 holds the status in its high nibble and only the low four bits of the motor ID, e.g.
  // status 1 and motor 3 give 0x13.
  return {static_cast<std::uint8_t>(((status & 0x0F) << 4) | (motor_id & 0x0F)),
          static_cast<std::uint8_t>(p >> 8),
          static_cast<std::uint8_t>(p & 0xFF),
          static_cast<std::uint8_t>(v >> 4),
          static_cast<std::uint8_t>(((v & 0x0F) << 4) | (t >> 8)),
          static_cast<std::uint8_t>(t & 0xFF),
          temperature_byte(mos_temperature),
          temperature_byte(rotor_temperature)};
}

std::array<std::uint8_t, 8> encode_register_reply(std::uint16_t motor_id, std::uint8_t opcode,
                                                  std::uint8_t register_number,
                                                  const std::array<std::uint8_t, 4>& value) {
  // The motor ID is written little-endian, the same way decode_service_frame reads it.
  return {static_cast<std::uint8_t>(motor_id & 0xFF),
          static_cast<std::uint8_t>(motor_id >> 8),
          opcode,
          register_number,
          value[0],
          value[1],
          value[2],
          value[3]};
}

// Fields that are not set here keep the defaults of damiao::CanFrame.
damiao::CanFrame standard_frame(std::uint32_t id, const std::array<std::uint8_t, 8>& payload) {
  damiao::CanFrame frame;
  frame.id = id;
  std::copy(payload.begin(), payload.end(), frame.data);
  frame.len = 8;
  return frame;
}

std::array<std::uint8_t, 4> u32_bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

std::array<std::uint8_t, 4> f32_bytes(float value) {
  // bit_cast keeps the exact bit pattern, so f32_from_bytes returns the same float bit for bit.
  return u32_bytes(std::bit_cast<std::uint32_t>(value));
}

std::uint32_t u32_from_bytes(const std::uint8_t* bytes) {
  return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) |
         (std::uint32_t{bytes[2]} << 16) | (std::uint32_t{bytes[3]} << 24);
}

float f32_from_bytes(const std::uint8_t* bytes) {
  return std::bit_cast<float>(u32_from_bytes(bytes));
}

}  // namespace tessimor::test
