#pragma once

// One simulated Damiao motor: its drive state, register file, motion and the reply it sends
// to each host frame. Not thread-safe on its own; SimulatedMotorBus serialises every call.

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "motor_drive_layer/can_bus.h"
#include "simulation/simulated_motor_frames.h"

namespace tessimor::test {

/// Count meaning "every time from now on" for the knobs that act a number of times.
inline constexpr std::uint64_t kEveryTime = std::numeric_limits<std::uint64_t>::max();

/// Mechanics of one joint as seen at the motor's output.
struct MotorPhysics {
  float inertia_kg_m2 = 0.05F;         ///< > 0
  float viscous_friction_nm_s = 0.2F;  ///< N·m per rad/s, ≥ 0
  float max_speed_rad_s = 0;           ///< speed bound; 0 or above the model's: the model's
  /// N·m, ≥ 0: dry friction of the gearbox; a joint that stands stays standing under any smaller
  /// torque. A PV or velocity drive overcomes it unseen.
  float dry_friction_nm = 0;
};

/// Throws std::invalid_argument unless the inertia is positive and the frictions and speed
/// bound are at least 0, all finite.
void check_motor_physics(const MotorPhysics& physics);

/// One motor of a channel.
struct MotorSpec {
  std::uint16_t motor_id = 0;
  std::uint16_t feedback_id = 0;
  std::string model;  ///< "4310", "4340P" or "8009"
  MotorPhysics physics{};
  /// The drive's native units per unit of its own speed and torque: the velocity and torque
  /// fields of MIT commands and of feedback carry its speed (rad/s) and torque (N·m) times
  /// these. Plain-float fields (PV, velocity and force-position commands) are its own units.
  float velocity_factor = 1.0F;
  float torque_factor = 1.0F;
  /// The mechanism's hard stops (rad): no drive, load or fall moves the motor past them.
  float lower_stop = -std::numeric_limits<float>::infinity();
  float upper_stop = std::numeric_limits<float>::infinity();
};

/// A one-sided stop in the motor's path, such as an object between the gripper's jaws: the
/// position cannot cross `position` moving in the blocked direction. A motor already past it
/// moves freely.
struct Obstacle {
  float position = 0;             ///< rad
  bool blocks_increasing = true;  ///< true: cannot pass it going up; false: going down
};

/// How a motor's replies leave it. Every form but kNormal is a fault a host must cope with.
enum class ReplyForm : std::uint8_t {
  kNormal,
  kShort,          ///< 6 bytes instead of 8
  kWrongIdNibble,  ///< byte 0's low nibble names another motor
  kExtendedId,     ///< the feedback ID as a 29-bit identifier
  kAlternativeId,  ///< on 0x200 | (motor ID & 0x0F) instead of the feedback ID
};

/// How a register answers writes.
enum class RegisterWriteFault : std::uint8_t {
  kNone,     ///< takes the value (register 10 only a mode 1…4) and acknowledges what it holds
  kNotKept,  ///< acknowledges the written value but keeps the old one
  kRefused,  ///< keeps the old value and acknowledges it
};

struct RegisterFault {
  bool read_unanswered = false;  ///< reads of the register get no reply
  RegisterWriteFault write = RegisterWriteFault::kNone;
};

/// Test knobs of one motor, changed through SimulatedMotorBus::update_knobs.
struct MotorKnobs {
  bool present = true;                  ///< an absent motor neither acts nor replies
  bool refuses_enable = false;          ///< enable frames leave it disabled (status 0)
  bool refuses_disable = false;         ///< disable frames leave it enabled (status 1)
  bool fault_survives_disable = false;  ///< a drive fault stays after disable, until clear error
  float drift_rad_s = 0;                ///< motion while not enabled
  float zero_residual_rad = 0;          ///< position reported right after set zero
  float external_torque_nm = 0;         ///< a hand pushing the joint; acts while enabled
  std::optional<Obstacle> obstacle;
  float mos_temperature_c = 30;
  float rotor_temperature_c = 32;
  ReplyForm reply_form = ReplyForm::kNormal;
  std::uint64_t reply_form_count = kEveryTime;  ///< replies left in that form, then kNormal
  std::map<std::uint8_t, RegisterFault> register_faults;
  MotorPhysics physics{};
};

/// A motor's state as a test sees it. Position, velocity and torque are the values the
/// motor reports (position relative to its zero; velocity and torque in its native units,
/// torque the one its drive applies).
struct SimulatedMotorSnapshot {
  std::uint16_t motor_id = 0;
  std::uint16_t feedback_id = 0;
  std::string model;
  bool present = true;
  bool enabled = false;
  std::uint8_t status = 0;         ///< 0 disabled, 1 enabled, 2…15 drive fault
  std::uint32_t control_mode = 0;  ///< register 10
  float position = 0;              ///< rad
  float velocity = 0;              ///< rad/s
  float torque = 0;                ///< N·m
  float mos_temperature_c = 0;
  float rotor_temperature_c = 0;
  std::uint64_t store_count = 0;  ///< store-parameters frames received
  std::uint64_t set_zero_count = 0;
};

class SimulatedMotor {
 public:
  /// Throws std::invalid_argument for a model that is not in the model table, bad physics,
  /// factors that are not finite and positive, or stops that leave no room between them.
  SimulatedMotor(const MotorSpec& motor_spec, ControlMode initial_mode,
                 bool fault_survives_disable);

  std::uint16_t motor_id() const { return spec_.motor_id; }
  /// rad, relative to its zero.
  float position() const { return position_; }
  const MotorModelRanges& ranges() const { return ranges_; }

  /// Acts on one host frame addressed to this motor and returns its reply, if it sends one.
  /// Presence is the caller's business; the reply form is applied here.
  std::optional<damiao::CanFrame> handle(const HostCommand& command);

  /// Advances the motion by `dt_s` seconds (one fixed sub-step) under `load_nm`, the torque
  /// (N·m, its own units) the mechanism puts on the motor, such as the arm's weight.
  void step(double dt_s, float load_nm = 0.0F);

  MotorKnobs& knobs() { return knobs_; }
  SimulatedMotorSnapshot snapshot() const;

  /// Places the motor at `position` (rad) at rest, holding there when enabled.
  void set_position(float position);
  /// Shifts the reported position by `delta` (rad) at once, leaving every target as it was.
  void jump_position(float delta);
  /// Enters drive fault `status` (2…15): the drive stops and reports it. Throws
  /// std::invalid_argument for another value.
  void set_fault_status(std::uint8_t status);
  /// The drive switches itself off: status 0 from now on, until enabled again.
  void disable_self();

  std::array<std::uint8_t, 4> register_value(std::uint8_t number) const;
  /// Overwrites a register as a configuration tool would (any known register, no checks of
  /// access or range; a control mode outside 1…4 leaves the enabled motor standing still).
  /// Throws std::invalid_argument for an unknown register.
  void set_register(std::uint8_t number, const std::array<std::uint8_t, 4>& value);

 private:
  // In the drive's own units: rad, rad/s, N·m.
  struct MitSetpoint {
    float position = 0, velocity = 0, kp = 0, kd = 0, torque = 0;
  };
  struct KinematicTarget {
    float position = 0;
    float speed = 0;         // rad/s, ≥ 0
    float torque_limit = 0;  // N·m, ≥ 0
  };

  std::uint8_t status() const;
  ControlMode mode() const;
  // The largest speed (rad/s) and torque (N·m) of the drive, in its own units.
  float speed_bound() const;
  float torque_bound() const;
  void hold_here();
  void accept_motion_command(const HostCommand& command);
  std::array<std::uint8_t, 4> write_register(std::uint8_t number,
                                             const std::array<std::uint8_t, 4>& value);
  damiao::CanFrame feedback_frame();
  damiao::CanFrame reply_frame(const std::array<std::uint8_t, 8>& payload);
  // The motion of one sub-step under the drive's mode, or without it while disabled.
  void step_drive(double dt_s, float load_nm);
  void step_free(double dt_s, float load_nm);
  void step_mit(double dt_s, float load_nm);
  // `velocity` (rad/s), the step's new velocity without dry friction, less what the dry friction
  // takes over the step; `impulse_per_nm` is the velocity one N·m changes over it.
  double with_dry_friction(double velocity, double impulse_per_nm) const;
  // The MIT torque the drive applies at the present position moving at `velocity`, saturated.
  float mit_torque(float velocity) const;
  void step_pos_vel(double dt_s, float load_nm);
  void step_toward(const KinematicTarget& target, double dt_s, float load_nm);
  void step_velocity(double dt_s, float load_nm);
  // The torque (N·m) a drive applies to hold its motion against `load_nm` and the hand.
  float held_load(float load_nm) const;
  // Stops the motion on a mechanical stop or the obstacle; true when one held it this step.
  bool stop_on_barriers(float previous_position);

  MotorSpec spec_;
  MotorModelRanges ranges_;
  MotorKnobs knobs_;
  std::map<std::uint8_t, std::array<std::uint8_t, 4>> registers_;
  bool enabled_ = false;
  std::uint8_t fault_status_ = 0;  // 0: no drive fault
  float position_ = 0;
  float velocity_ = 0;
  float measured_velocity_ = 0;  // rad/s: the speed the drive reports, filtered
  float applied_torque_ = 0;     // N·m, own units
  // rad/s: the motion a disabled motor's load and friction give it, on top of its drift.
  float free_velocity_ = 0;
  MitSetpoint mit_;
  KinematicTarget pos_vel_;
  float commanded_velocity_ = 0;
  KinematicTarget force_pos_;
  std::uint64_t store_count_ = 0;
  std::uint64_t set_zero_count_ = 0;
};

/// The product's motors of one arm's channel: motor n (1…7, and 8 for the gripper when
/// `with_gripper`) with feedback ID 0x10 + n, models 8009, 8009, 4340P, 4340P, 4310, 4310,
/// 4310 and 4310, and an inertia per joint.
std::vector<MotorSpec> vesko_arm_motors(bool with_gripper);

}  // namespace tessimor::test
