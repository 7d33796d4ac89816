/*
 * Builds and sends a MotorHandle's command frames. The constructor fixes the scaling ranges from
 * the model name. Each send_* method refuses non-finite values, packs its payload and passes it to
 * send_raw on the motor ID or on the ID plus a mode offset. enable and disable track the disabled
 * flag that set_zero_position requires.
 */
#include "motor_drive_layer/motor_handle.h"

#include <cmath>
#include <initializer_list>
#include <stdexcept>
#include <thread>
#include <utility>

namespace damiao {
namespace {

// Pairs a value with its name for the exception text.
struct NamedValue {
  const char* name;
  float value;
};

/// Non-finite values have no defined wire encoding: the integer fields would be undefined and
/// the float fields would carry NaN to the motor.
void require_finite(const char* command, std::initializer_list<NamedValue> values) {
  for (const NamedValue& value : values) {
    if (!std::isfinite(value.value)) {
      throw std::invalid_argument(std::string(command) + " command " + value.name +
                                  " must be finite");
    }
  }
}

MotorRanges ranges_of_installed_model(const std::string& model) {
  const auto ranges = motor_model_ranges(model);
  // Throwing from the member initializer means no handle exists for an unknown model.
  if (!ranges) throw std::invalid_argument("motor model is not installed in vesko_v1_0: " + model);
  return *ranges;
}

}  // namespace

MotorHandle::MotorHandle(std::shared_ptr<CanBus> bus, std::uint16_t motor_id,
                         std::uint16_t feedback_id, std::string model,
                         std::function<void()> take_waiting_frames)
    : bus_(std::move(bus)),
      take_waiting_frames_(std::move(take_waiting_frames)),
      motor_id_(motor_id),
      feedback_id_(feedback_id),
      model_(std::move(model)),
      ranges_(ranges_of_installed_model(model_)) {}

void MotorHandle::send_raw(std::uint32_t arbitration_id, const Payload& data) {
  CanFrame frame;
  frame.id = arbitration_id;
  // All eight payload bytes are copied, so the frame length is always 8.
  for (std::size_t i = 0; i < data.size(); ++i) frame.data[i] = data[i];
  frame.len = 8;
  frame.extended = false;
  frame.channel = kUnsetChannel;
  bus_->send(frame);
}

void MotorHandle::send_to_motor(const Payload& data) { send_raw(motor_id_, data); }

void MotorHandle::send_mode_frame(std::uint32_t offset, const Payload& data) {
  send_raw(motor_id_ + offset, data);
}

void MotorHandle::enable() {
  send_to_motor(command_payload(kEnableCode));
  // The flag changes only after send returns; if the bus throws, the flag keeps its previous
  // value.
  disabled_ = false;
}

void MotorHandle::disable() {
  send_to_motor(command_payload(kDisableCode));
  disabled_ = true;
}

void MotorHandle::clear_error() { send_to_motor(command_payload(kClearErrorCode)); }

void MotorHandle::set_zero_position() {
  // This relies on the flag alone, not on the motor's reported status.
  if (!disabled_) {
    throw std::invalid_argument("motor is not disabled; call disable() before set_zero_position()");
  }
  send_to_motor(command_payload(kSetZeroCode));
  // The motor needs the time to take its new zero; sleep_for resumes after signals.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void MotorHandle::send_mit(float position, float velocity, float kp, float kd, float torque) {
  require_finite(
      "MIT",
      {{"position", position}, {"velocity", velocity}, {"kp", kp}, {"kd", kd}, {"torque", torque}});
  // MIT frames go on the bare motor ID, and the other modes go on their offsets.
  send_to_motor(pack_mit(ranges_, position, velocity, kp, kd, torque));
}

void MotorHandle::send_pos_vel(float position, float velocity) {
  require_finite("POS_VEL", {{"position", position}, {"velocity", velocity}});
  // For example, motor 0x01 receives POS_VEL on 0x101.
  send_mode_frame(kPosVelIdOffset, pack_pos_vel(position, velocity));
}

void MotorHandle::send_vel(float velocity) {
  require_finite("VEL", {{"velocity", velocity}});
  send_mode_frame(kVelIdOffset, pack_vel(velocity));
}

void MotorHandle::send_force_pos(float position, float velocity, float current) {
  require_finite("FORCE_POS",
                 {{"position", position}, {"velocity", velocity}, {"current", current}});
  send_mode_frame(kForcePosIdOffset, pack_force_pos(position, velocity, current));
}

}  // namespace damiao
