/*
 * Simulates a CAN servo drive for tests by handling host commands and stepping joint physics.
 * handle() turns each host command into state changes (enable, disable, zeroing, a setpoint for
 * the current mode, register reads and writes) and answers with a feedback frame, a register
 * reply, or nothing. step() advances the joint by one time step under the mode held in the
 * control-mode register, then filters the velocity that feedback reports. hold_here() points every
 * mode's target at the current position on enable, zeroing, set_position and mode changes, so no
 * mode resumes an older target. The knobs_ fields inject faults such as refused commands,
 * distorted replies, register faults, drift and obstacles. Velocity and torque are stored in
 * internal units and multiplied by the spec's factors only when reported.
 */
#include "simulation/simulated_motor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tessimor::test {
namespace {

// The position-loop Kp the product expects in register 27; a fresh motor already has it so
// that connecting in PV mode needs no write unless a test asks for one.
constexpr float kDefaultPositionKp = 198.0F;

// A PV drive's own position loop: it runs toward its target at this velocity per rad of error,
// no faster than the command's limit, and changes speed no faster than its peak torque can
// accelerate the joint, braking in time to stop at the target.
constexpr double kPvPositionGain = 100.0;  // rad/s per rad

// The drive measures its speed through a first-order filter of this time constant, as an encoder
// difference must be smoothed; a target stepped every period then reads as the rate it moves at.
constexpr double kVelocityFilterS = 0.002;

// Limits value to [-bound, bound]; with bound 5, 7 gives 5 and -7 gives -5.
float clamp_symmetric(float value, float bound) { return std::clamp(value, -bound, bound); }

}  // namespace

void check_motor_physics(const MotorPhysics& physics) {
  // Each test is written negated so that a NaN, whose comparisons are all false, is rejected too.
  // Inertia must be strictly positive because the step code divides by it; friction and speed may
  // be zero.
  if (!(physics.inertia_kg_m2 > 0) || !std::isfinite(physics.inertia_kg_m2) ||
      !(physics.viscous_friction_nm_s >= 0) || !std::isfinite(physics.viscous_friction_nm_s) ||
      !(physics.max_speed_rad_s >= 0) || !std::isfinite(physics.max_speed_rad_s) ||
      !(physics.dry_friction_nm >= 0) || !std::isfinite(physics.dry_friction_nm)) {
    throw std::invalid_argument(
        "simulated motor physics need a finite positive inertia, friction and speed bound");
  }
}

// Validates the model, the physics, the unit factors and the stops before any member is set from
// them, so a throwing constructor leaves no half-built motor in use.
SimulatedMotor::SimulatedMotor(const MotorSpec& motor_spec, ControlMode initial_mode,
                               bool fault_survives_disable)
    : spec_(motor_spec) {
  const std::optional<MotorModelRanges> ranges = motor_model_ranges(motor_spec.model);
  if (!ranges) throw std::invalid_argument("unknown simulated motor model: " + motor_spec.model);
  check_motor_physics(motor_spec.physics);
  const auto finite_positive = [](float value) { return std::isfinite(value) && value > 0; };
  if (!finite_positive(motor_spec.velocity_factor) || !finite_positive(motor_spec.torque_factor)) {
    throw std::invalid_argument("simulated motor unit factors must be finite and positive");
  }
  if (!(motor_spec.lower_stop < motor_spec.upper_stop)) {
    throw std::invalid_argument("simulated motor stops must leave room between them");
  }
  ranges_ = *ranges;
  knobs_.physics = motor_spec.physics;
  knobs_.fault_survives_disable = fault_survives_disable;
  // The counter is unsigned int rather than uint8_t, because a uint8_t would wrap from 0xFF to 0
  // and the loop would never end. Seeding every known register with zeros lets reads of registers
  // never written still answer.
  for (unsigned number = 0; number <= 0xFF; ++number) {
    if (is_known_register(static_cast<std::uint8_t>(number))) {
      registers_[static_cast<std::uint8_t>(number)] = {};
    }
  }
  registers_[kControlModeRegister] = u32_bytes(static_cast<std::uint32_t>(initial_mode));
  registers_[kPositionKpRegister] = f32_bytes(kDefaultPositionKp);
}

// A fault code (2 to 15, as set_fault_status enforces) takes precedence over the enabled flag, so
// it never collides with 0 for disabled or 1 for enabled.
std::uint8_t SimulatedMotor::status() const {
  if (fault_status_ != 0) return fault_status_;
  return enabled_ ? 1 : 0;
}

ControlMode SimulatedMotor::mode() const {
  // at() cannot throw here, because the constructor always stores this register.
  return static_cast<ControlMode>(u32_from_bytes(registers_.at(kControlModeRegister).data()));
}

// The model's range is converted to internal units, and the knob can only lower it. With
// velocity_max 45 and factor 1, a knob of 10 gives 10, a knob of 60 gives 45, and a knob of 0
// means no extra limit.
float SimulatedMotor::speed_bound() const {
  const float model_bound = ranges_.velocity_max / spec_.velocity_factor;
  const float knob = knobs_.physics.max_speed_rad_s;
  return knob > 0 && knob < model_bound ? knob : model_bound;
}

float SimulatedMotor::torque_bound() const { return ranges_.torque_max / spec_.torque_factor; }

// After this call, PV and force-position hold the current position. MIT has zero gains and zero
// feed-forward torque, so it applies no torque until an MIT command arrives.
void SimulatedMotor::hold_here() {
  velocity_ = 0;
  measured_velocity_ = 0;
  free_velocity_ = 0;
  mit_ = MitSetpoint{position_, 0, 0, 0, 0};
  pos_vel_ = KinematicTarget{position_, 0, torque_bound()};
  commanded_velocity_ = 0;
  force_pos_ = KinematicTarget{position_, 0, 0};
}

std::optional<damiao::CanFrame> SimulatedMotor::handle(const HostCommand& command) {
  switch (command.kind) {
    case HostFrameKind::kEnable:
      // Enable is ignored while faulted or already enabled, so repeating it does not wipe the
      // targets of a running motion.
      if (fault_status_ == 0 && !knobs_.refuses_enable && !enabled_) {
        enabled_ = true;
        hold_here();
      }
      break;
    case HostFrameKind::kDisable:
      if (!knobs_.refuses_disable) {
        enabled_ = false;
        // By default a disable also clears the fault, unless the knob makes the fault outlast it.
        if (!knobs_.fault_survives_disable) fault_status_ = 0;
      }
      break;
    case HostFrameKind::kClearError:
      // Clearing an error always leaves the drive disabled, so an enable is needed afterwards.
      fault_status_ = 0;
      enabled_ = false;
      break;
    case HostFrameKind::kSetZero:
      ++set_zero_count_;
      // Zeroing lands on the residual knob rather than exactly zero, and drops every target.
      position_ = knobs_.zero_residual_rad;
      hold_here();
      break;
    case HostFrameKind::kMit:
    case HostFrameKind::kPosVel:
    case HostFrameKind::kVel:
    case HostFrameKind::kForcePos:
      accept_motion_command(command);
      break;
    case HostFrameKind::kFeedbackRequest:
      break;
    case HostFrameKind::kRegisterRead: {
      const std::uint8_t number = command.register_number;
      // An unknown register gets no reply at all, not a zero reply.
      if (!is_known_register(number)) return std::nullopt;
      const auto fault = knobs_.register_faults.find(number);
      if (fault != knobs_.register_faults.end() && fault->second.read_unanswered) {
        return std::nullopt;
      }
      return reply_frame(encode_register_reply(spec_.motor_id, kRegisterReadOpcode, number,
                                               register_value(number)));
    }
    case HostFrameKind::kRegisterWrite: {
      const std::uint8_t number = command.register_number;
      if (!is_known_register(number)) return std::nullopt;
      // The acknowledged bytes may differ from the request when the register is read-only, refused
      // or invalid.
      const std::array<std::uint8_t, 4> acknowledged =
          write_register(number, command.register_value);
      return reply_frame(
          encode_register_reply(spec_.motor_id, kRegisterWriteOpcode, number, acknowledged));
    }
    case HostFrameKind::kStoreParameters:
      ++store_count_;
      return std::nullopt;
  }
  // Every command that did not return above is answered with feedback, including commands ignored
  // for mode or enable state.
  return feedback_frame();
}

void SimulatedMotor::accept_motion_command(const HostCommand& command) {
  // A drive only follows commands of the mode it is in, and only while it is enabled; other
  // commands are still answered with feedback by the caller.
  if (!enabled_) return;
  const float torque_max = torque_bound();
  switch (command.kind) {
    case HostFrameKind::kMit:
      if (mode() != ControlMode::kMit) return;
      // Velocity and torque are divided by the unit factors into internal units; position and
      // gains are used as sent.
      mit_ = MitSetpoint{command.position, command.velocity / spec_.velocity_factor, command.kp,
                         command.kd, command.torque / spec_.torque_factor};
      // The reply to this very frame already reports what the drive now applies.
      applied_torque_ = mit_torque(velocity_);
      return;
    case HostFrameKind::kPosVel:
      if (mode() != ControlMode::kPosVel) return;
      // A non-finite command is dropped and the previous target stays in force.
      if (!std::isfinite(command.position) || !std::isfinite(command.velocity)) return;
      pos_vel_ = KinematicTarget{command.position,
                                 std::min(std::fabs(command.velocity), speed_bound()), torque_max};
      return;
    case HostFrameKind::kVel:
      if (mode() != ControlMode::kVel) return;
      if (!std::isfinite(command.velocity)) return;
      // With a speed bound of 45, a command of 50 runs at 45 and -50 at -45.
      commanded_velocity_ = clamp_symmetric(command.velocity, speed_bound());
      return;
    case HostFrameKind::kForcePos:
      if (mode() != ControlMode::kForcePos) return;
      if (!std::isfinite(command.position)) return;
      // Speed is not made absolute, so a negative speed makes step_toward hold still. The current
      // limit is a fraction: 0.5 of a 10 Nm bound allows 5 Nm.
      force_pos_ = KinematicTarget{command.position, std::min(command.velocity, speed_bound()),
                                   std::clamp(command.current_limit, 0.0F, 1.0F) * torque_max};
      return;
    default:
      return;
  }
}

std::array<std::uint8_t, 4> SimulatedMotor::write_register(
    std::uint8_t number, const std::array<std::uint8_t, 4>& value) {
  // A read-only register is reported as it stands and left unchanged.
  if (!is_writable_register(number)) return register_value(number);
  const auto fault = knobs_.register_faults.find(number);
  const RegisterWriteFault write_fault =
      fault == knobs_.register_faults.end() ? RegisterWriteFault::kNone : fault->second.write;
  // kNotKept echoes the request as if accepted but stores nothing; kRefused answers with the
  // unchanged stored value.
  if (write_fault == RegisterWriteFault::kNotKept) return value;
  if (write_fault == RegisterWriteFault::kRefused) return registers_[number];
  if (number == kControlModeRegister) {
    const std::uint32_t requested = u32_from_bytes(value.data());
    // Only mode numbers 1 to 4 are stored. Writing the current mode again keeps the running
    // targets, because hold_here runs only on an actual change.
    if (requested < 1 || requested > 4) return registers_[number];
    if (static_cast<ControlMode>(requested) != mode()) {
      registers_[number] = value;
      // A new mode starts from a standstill where the motor is; it never inherits a target
      // that an earlier mode was given.
      hold_here();
    }
    return registers_[number];
  }
  registers_[number] = value;
  return value;
}

std::array<std::uint8_t, 4> SimulatedMotor::register_value(std::uint8_t number) const {
  // Position is read from the live joint state, not from stored bytes.
  if (number == kPositionRegister) return f32_bytes(position_);
  const auto found = registers_.find(number);
  return found == registers_.end() ? std::array<std::uint8_t, 4>{} : found->second;
}

// Sets a register directly, skipping writability, injected faults and the mode-change hold. Only
// an unknown number is rejected.
void SimulatedMotor::set_register(std::uint8_t number, const std::array<std::uint8_t, 4>& value) {
  if (!is_known_register(number)) {
    throw std::invalid_argument("unknown Damiao register: " + std::to_string(number));
  }
  registers_[number] = value;
}

damiao::CanFrame SimulatedMotor::feedback_frame() {
  // Reports the filtered velocity, not the raw one, with velocity and torque scaled back to host
  // units.
  const std::array<std::uint8_t, 8> payload = encode_feedback_payload(
      spec_.motor_id, status(), position_, measured_velocity_ * spec_.velocity_factor,
      applied_torque_ * spec_.torque_factor, knobs_.mos_temperature_c, knobs_.rotor_temperature_c,
      ranges_);
  return reply_frame(payload);
}

damiao::CanFrame SimulatedMotor::reply_frame(const std::array<std::uint8_t, 8>& payload) {
  damiao::CanFrame frame = standard_frame(spec_.feedback_id, payload);
  // A count of zero is treated like the normal form.
  if (knobs_.reply_form == ReplyForm::kNormal || knobs_.reply_form_count == 0) return frame;
  switch (knobs_.reply_form) {
    case ReplyForm::kShort:
      frame.len = 6;
      frame.data[6] = 0;
      frame.data[7] = 0;
      break;
    case ReplyForm::kWrongIdNibble:
      // Keeps the high nibble and advances the low one modulo 16, so 0x13 becomes 0x14 and 0x1F
      // becomes 0x10.
      frame.data[0] =
          static_cast<std::uint8_t>((frame.data[0] & 0xF0) | ((frame.data[0] + 1) & 0x0F));
      break;
    case ReplyForm::kExtendedId:
      frame.extended = true;
      break;
    case ReplyForm::kAlternativeId:
      // The id is built from the low nibble of the motor id; motor 3 answers on 0x203.
      frame.id = 0x200U | (spec_.motor_id & 0x0FU);
      break;
    case ReplyForm::kNormal:
      break;
  }
  // kEveryTime keeps the distortion permanently. Otherwise the count drops per distorted reply, so
  // a count of 2 distorts two replies and then restores normal ones.
  if (knobs_.reply_form_count != kEveryTime && --knobs_.reply_form_count == 0) {
    knobs_.reply_form = ReplyForm::kNormal;
    knobs_.reply_form_count = kEveryTime;
  }
  return frame;
}

// The drive is stepped first so the filter sees this step's velocity.
void SimulatedMotor::step(double dt_s, float load_nm) {
  step_drive(dt_s, load_nm);
  // Each step closes dt/(0.002+dt) of the gap. With dt 0.001 that is a third, so a jump from 0 to
  // 3 rad/s reads 1 after one step.
  measured_velocity_ +=
      static_cast<float>((velocity_ - measured_velocity_) * dt_s / (kVelocityFilterS + dt_s));
}

void SimulatedMotor::step_drive(double dt_s, float load_nm) {
  if (!enabled_) {
    step_free(dt_s, load_nm);
    return;
  }
  switch (mode()) {
    case ControlMode::kMit:
      step_mit(dt_s, load_nm);
      break;
    case ControlMode::kPosVel:
      step_pos_vel(dt_s, load_nm);
      break;
    case ControlMode::kVel:
      step_velocity(dt_s, load_nm);
      break;
    case ControlMode::kForcePos:
      step_toward(force_pos_, dt_s, load_nm);
      break;
    default:  // a mode number the drive does not have: it applies nothing
      velocity_ = 0;
      applied_torque_ = 0;
      break;
  }
}

void SimulatedMotor::step_free(double dt_s, float load_nm) {
  // Without its drive the joint moves under its load and friction alone (an arm without brakes
  // falls), plus the drift knob.
  const MotorPhysics& physics = knobs_.physics;
  // Viscous friction is applied implicitly: v1 = (v + h/J·load)/(1 + h/J·b). With J 0.1, h 0.001,
  // b 0.5, load 2 and v 0, this gives 0.02/1.005 ≈ 0.0199 before dry friction.
  const double h_over_j = dt_s / physics.inertia_kg_m2;
  const double damping = 1.0 + h_over_j * physics.viscous_friction_nm_s;
  free_velocity_ = static_cast<float>(
      with_dry_friction((free_velocity_ + h_over_j * load_nm) / damping, h_over_j / damping));
  const float previous = position_;
  // Drift is added to the reported motion but not to free_velocity_, so it never accumulates.
  velocity_ = knobs_.drift_rad_s + free_velocity_;
  position_ += static_cast<float>(velocity_ * dt_s);
  applied_torque_ = 0;
  if (stop_on_barriers(previous)) {
    velocity_ = 0;
    free_velocity_ = 0;
  }
}

void SimulatedMotor::step_mit(double dt_s, float load_nm) {
  // Semi-implicit Euler with the spring, damper and friction taken at the new velocity: stable
  // for any gains and inertia, so the step only sets accuracy, never whether the joint flies.
  const double h = dt_s;
  const double h_over_j = h / knobs_.physics.inertia_kg_m2;
  const double friction = knobs_.physics.viscous_friction_nm_s;
  const double external = static_cast<double>(knobs_.external_torque_nm) + load_nm;
  const double p = position_;
  const double v = velocity_;
  const MitSetpoint& s = mit_;
  // The spring term kp·h appears here because the spring is evaluated at the predicted position p
  // + h·v1.
  const double gained = 1.0 + h_over_j * (s.kp * h + s.kd + friction);
  double v1 = with_dry_friction(
      (v + h_over_j * (s.kp * (s.position - p) + s.kd * s.velocity + s.torque + external)) / gained,
      h_over_j / gained);
  // The torque is recomputed with the new velocity and predicted position, matching what the
  // implicit step applied.
  double torque = s.kp * (s.position - p - h * v1) + s.kd * (s.velocity - v1) + s.torque;
  const double bound = torque_bound();
  if (torque > bound || torque < -bound) {
    // The drive saturates: the joint then sees the limit torque, not the gains' demand.
    torque = std::clamp(torque, -bound, bound);
    // After saturation only viscous and dry friction stay implicit; the gains no longer act.
    const double damped = 1.0 + h_over_j * friction;
    v1 = with_dry_friction((v + h_over_j * (torque + external)) / damped, h_over_j / damped);
  }
  const double speed = speed_bound();
  // The speed clamp comes after the torque is fixed, so the reported torque is not reduced to
  // match it.
  v1 = std::clamp(v1, -speed, speed);
  const float previous = position_;
  position_ = static_cast<float>(p + h * v1);
  velocity_ = static_cast<float>(v1);
  applied_torque_ = static_cast<float>(torque);
  if (stop_on_barriers(previous)) {
    // Pressed against the stop the joint stands still, so the drive's torque is what its
    // gains demand at the stop with zero velocity.
    velocity_ = 0;
    applied_torque_ = mit_torque(0);
  }
}

double SimulatedMotor::with_dry_friction(double velocity, double impulse_per_nm) const {
  // The friction's impulse over the step, taken implicitly: it stops the joint rather than
  // reverse it, and a joint it stops stays stuck until the other torques overcome it.
  const double stop = impulse_per_nm * knobs_.physics.dry_friction_nm;
  // With stop 0.2, a velocity of 0.5 becomes 0.3 and -0.1 becomes 0.
  return std::fabs(velocity) <= stop ? 0.0 : velocity - std::copysign(stop, velocity);
}

float SimulatedMotor::mit_torque(float velocity) const {
  // Evaluated explicitly at the current position and the given velocity, then saturated.
  const double torque = mit_.kp * (static_cast<double>(mit_.position) - position_) +
                        mit_.kd * (static_cast<double>(mit_.velocity) - velocity) + mit_.torque;
  return clamp_symmetric(static_cast<float>(torque), torque_bound());
}

void SimulatedMotor::step_pos_vel(double dt_s, float load_nm) {
  const KinematicTarget& target = pos_vel_;
  const double remaining = static_cast<double>(target.position) - position_;
  const double distance = std::fabs(remaining);
  // Peak acceleration comes from the torque bound and inertia only, so load changes the reported
  // torque but never the motion.
  const double acceleration = torque_bound() / knobs_.physics.inertia_kg_m2;
  // The speed is the smallest of the proportional speed, the braking-curve speed and the target
  // speed. With a = 20 and 0.1 rad to go, the gain gives 10 and the braking curve √4 = 2, so the
  // joint moves at 2 unless the target speed is lower.
  const double wanted_speed =
      std::min({kPvPositionGain * distance, std::sqrt(2.0 * acceleration * distance),
                static_cast<double>(target.speed)});
  const double change = acceleration * dt_s;
  const double velocity =
      velocity_ + std::clamp(std::copysign(wanted_speed, remaining) - velocity_, -change, change);
  const float previous = position_;
  const float previous_velocity = velocity_;
  position_ = static_cast<float>(position_ + velocity * dt_s);
  velocity_ = static_cast<float>(velocity);
  // The drive's torque accelerates the joint, overcomes its friction and holds the load.
  const double moving = knobs_.physics.inertia_kg_m2 * (velocity_ - previous_velocity) / dt_s +
                        knobs_.physics.viscous_friction_nm_s * velocity_;
  applied_torque_ =
      clamp_symmetric(static_cast<float>(moving) + held_load(load_nm), target.torque_limit);
  if (stop_on_barriers(previous)) {
    velocity_ = 0;
    // Against a stop the drive reports its full limit, pushing toward the target.
    applied_torque_ = remaining > 0 ? target.torque_limit : -target.torque_limit;
  }
}

void SimulatedMotor::step_toward(const KinematicTarget& target, double dt_s, float load_nm) {
  const float remaining = target.position - position_;
  // This mode moves kinematically; load only sets the reported torque.
  applied_torque_ = clamp_symmetric(held_load(load_nm), target.torque_limit);
  // A zero or negative target speed, or a NaN, holds the joint where it is.
  if (remaining == 0 || !(target.speed > 0)) {
    velocity_ = 0;
    return;
  }
  const float direction = remaining > 0 ? 1.0F : -1.0F;
  const double reach = target.speed * dt_s;
  const float previous = position_;
  // With speed 2 and dt 0.01 the reach is 0.02, so a remaining 0.015 snaps onto the target with
  // zero velocity.
  if (std::fabs(remaining) <= reach) {
    position_ = target.position;
    velocity_ = 0;
  } else {
    position_ += static_cast<float>(direction * reach);
    velocity_ = direction * target.speed;
  }
  if (stop_on_barriers(previous)) {
    velocity_ = 0;
    applied_torque_ = direction * target.torque_limit;
  }
}

void SimulatedMotor::step_velocity(double dt_s, float load_nm) {
  const float previous = position_;
  // The joint moves at exactly the commanded velocity whatever the load, which only sets the
  // reported torque.
  position_ += static_cast<float>(commanded_velocity_ * dt_s);
  velocity_ = commanded_velocity_;
  applied_torque_ = clamp_symmetric(held_load(load_nm), torque_bound());
  if (stop_on_barriers(previous)) {
    velocity_ = 0;
    applied_torque_ = commanded_velocity_ > 0 ? torque_bound() : -torque_bound();
  }
}

float SimulatedMotor::held_load(float load_nm) const {
  // The sign is reversed because the drive must supply the torque that cancels the external and
  // load torques.
  return -(knobs_.external_torque_nm + load_nm);
}

bool SimulatedMotor::stop_on_barriers(float previous_position) {
  bool stopped = false;
  // A motor placed beyond a stop may move back but no further out.
  if (position_ > spec_.upper_stop && position_ > previous_position) {
    // If the previous position was already beyond the stop, the joint stays there. With upper stop
    // 1.0, moving from 1.2 to 1.3 ends at 1.2.
    position_ = std::max(previous_position, spec_.upper_stop);
    stopped = true;
  } else if (position_ < spec_.lower_stop && position_ < previous_position) {
    position_ = std::min(previous_position, spec_.lower_stop);
    stopped = true;
  }
  if (!knobs_.obstacle) return stopped;
  const float stop = knobs_.obstacle->position;
  // The obstacle is one-sided: it stops only a crossing in its blocking direction, and a joint
  // starting exactly on it cannot pass.
  const bool crossed = knobs_.obstacle->blocks_increasing
                           ? previous_position <= stop && position_ > stop
                           : previous_position >= stop && position_ < stop;
  if (crossed) position_ = stop;
  return stopped || crossed;
}

SimulatedMotorSnapshot SimulatedMotor::snapshot() const {
  SimulatedMotorSnapshot snapshot;
  snapshot.motor_id = spec_.motor_id;
  snapshot.feedback_id = spec_.feedback_id;
  snapshot.model = spec_.model;
  snapshot.present = knobs_.present;
  snapshot.enabled = enabled_;
  snapshot.status = status();
  snapshot.control_mode = static_cast<std::uint32_t>(mode());
  snapshot.position = position_;
  // Uses the same filtered velocity and host units as the feedback frame.
  snapshot.velocity = measured_velocity_ * spec_.velocity_factor;
  snapshot.torque = applied_torque_ * spec_.torque_factor;
  snapshot.mos_temperature_c = knobs_.mos_temperature_c;
  snapshot.rotor_temperature_c = knobs_.rotor_temperature_c;
  snapshot.store_count = store_count_;
  snapshot.set_zero_count = set_zero_count_;
  return snapshot;
}

// Teleports the joint and drops every target, so it holds at the new place.
void SimulatedMotor::set_position(float position) {
  position_ = position;
  hold_here();
}

// Leaves targets and velocities as they are, so the running mode keeps steering toward its old
// target from the shifted position.
void SimulatedMotor::jump_position(float delta) { position_ += delta; }

void SimulatedMotor::set_fault_status(std::uint8_t status) {
  // Codes 0 and 1 are excluded because status() reports them as disabled and enabled.
  if (status < 2 || status > 15) {
    throw std::invalid_argument("a drive fault status is 2 to 15, got " + std::to_string(status));
  }
  // Motion stops but the targets remain; enable is refused until the fault is cleared.
  fault_status_ = status;
  enabled_ = false;
  velocity_ = 0;
  measured_velocity_ = 0;
  free_velocity_ = 0;
}

// Drops out of the enabled state without a fault, so the joint falls freely until the next enable,
// which calls hold_here.
void SimulatedMotor::disable_self() { enabled_ = false; }

std::vector<MotorSpec> vesko_arm_motors(bool with_gripper) {
  // Output-side inertias of a light 7-joint arm: the shoulder motors carry most of it.
  struct Joint {
    const char* model;
    float inertia_kg_m2;
  };
  static constexpr Joint kJoints[] = {{"8009", 0.35F},  {"8009", 0.30F}, {"4340P", 0.12F},
                                      {"4340P", 0.10F}, {"4310", 0.03F}, {"4310", 0.02F},
                                      {"4310", 0.01F},  {"4310", 0.005F}};
  // The gripper, when included, is the eighth table entry.
  const std::uint16_t count = with_gripper ? 8 : 7;
  std::vector<MotorSpec> motors;
  for (std::uint16_t n = 1; n <= count; ++n) {
    MotorSpec motor_spec;
    motor_spec.motor_id = n;
    // Feedback ids follow the motor ids, so motor 3 answers on 0x13; other spec fields keep their
    // defaults.
    motor_spec.feedback_id = static_cast<std::uint16_t>(0x10 + n);
    motor_spec.model = kJoints[n - 1].model;
    motor_spec.physics.inertia_kg_m2 = kJoints[n - 1].inertia_kg_m2;
    motors.push_back(motor_spec);
  }
  return motors;
}

}  // namespace tessimor::test
