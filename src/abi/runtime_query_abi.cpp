// Queries of the runtime family: they read the handle, the safety runtime or the motors' latest
// feedback, convert joint values to logical units and record nothing.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "abi/abi_call.h"
#include "abi/pose_angles.h"
#include "abi/runtime_abi.h"
#include "product/vesko_motor_backend.h"
#include "product/vesko_runtime.h"
#include "runtime/runtime.h"

namespace abi = tessimor::abi;

namespace {

/// Age and count bounds of the feedback a query used.
class FeedbackSpan {
 public:
  // Widens the span by one reading: it keeps the largest age and the smallest accepted-feedback
  // count seen so far, and sets seen_ so that min_count stops reporting 0.
  void add(TessimorFeedbackStats const& stats) {
    largest_age_ns_ = std::max(largest_age_ns_, stats.age_ns);
    smallest_count_ = std::min(smallest_count_, stats.feedback_count);
    seen_ = true;
  }
  /// Steady-clock time (ns) of the oldest feedback used: now minus the largest age, 0 when that
  /// age is not smaller than now.
  std::uint64_t oldest_time_ns() const {
    auto const now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    // The guard keeps the unsigned subtraction from wrapping. For example, now = 5000 and largest
    // age 200 give 4800, while an age of 6000 gives 0.
    return largest_age_ns_ < now ? now - largest_age_ns_ : 0;
  }
  /// Smallest accepted-feedback count, 0 when nothing was seen.
  std::uint64_t min_count() const { return seen_ ? smallest_count_ : 0; }

 private:
  std::uint64_t largest_age_ns_ = 0;
  // Starts at the largest value so that the first add's min takes that reading's count. min_count
  // hides this start value through seen_ when nothing was added.
  std::uint64_t smallest_count_ = std::numeric_limits<std::uint64_t>::max();
  bool seen_ = false;
};

/// One motor's latest feedback as the state query reads it.
struct MotorReading {
  bool valid = false;  ///< read, with a decoded state
  TessimorMotorState state{};
  TessimorFeedbackStats stats{};
};

// A reading is valid only when the read succeeds and the decoded state also flags itself valid.
// Because of the short-circuit, state.valid is not looked at when the read fails. An invalid
// reading keeps its zeroed state and stats.
MotorReading read_motor(damiao::MotorHandle* motor) {
  MotorReading reading;
  reading.valid = tessimor::read_vesko_motor_state(motor, reading.state, reading.stats) &&
                  reading.state.valid != 0;
  return reading;
}

// Temperatures are reported as a pair, so one non-finite value withholds both the MOS and the
// rotor value.
bool both_finite(TessimorMotorState const& state) {
  return tessimor::SafetyRuntime::finite(state.mos_temperature) &&
         tessimor::SafetyRuntime::finite(state.rotor_temperature);
}

/// Fills the product state from the latest feedback of every arm joint and gripper.
TessimorProductState product_state(TessimorRuntime* runtime) {
  // The handle is checked here, before runtime->runtime is dereferenced on the next line.
  tessimor::VeskoRuntimeResources& resources = abi::checked_vesko(runtime);
  tessimor::SafetyRuntime& safety = *runtime->runtime;
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  TessimorProductState result{};
  result.struct_size = sizeof(result);
  result.with_grippers = resources.with_grippers ? 1 : 0;
  // Gripper temperatures start as NaN, so a side without fresh, finite feedback reads NaN rather
  // than 0.
  for (auto& side : result.gripper_temperature) side[0] = side[1] = kNaN;
  result.motion_arrived = safety.motion_arrived() ? 1 : 0;
  // Widens to 64 bits before multiplying to convert ms to ns, so a large configured age cannot
  // overflow in 32 bits. For example, 50 ms becomes 50,000,000 ns.
  std::uint64_t const max_age_ns = std::uint64_t{safety.config().max_feedback_age_ms} * 1000000;
  // Any motor without a valid state or without feedback clears this flag. The oldest time and
  // minimum count are filled only while it stays true.
  bool complete = true;
  FeedbackSpan span;

  for (std::size_t i = 0; i < tessimor::kVeskoArmJoints; ++i) {
    auto const& joint = resources.joints[i];
    // Joint i goes to arm i / per-arm count, at slot i % per-arm count within that arm.
    TessimorProductArmState& arm = result.arms[i / tessimor::kVeskoJointsPerArm];
    std::size_t const j = i % tessimor::kVeskoJointsPerArm;
    // Temperatures are set to NaN before reading, so every early continue below leaves them NaN.
    arm.mos_temperature[j] = arm.rotor_temperature[j] = kNaN;
    MotorReading const reading = read_motor(joint.motor);
    // Without a valid state, position, velocity and torque are NaN, and no mask bit is set for
    // this joint.
    if (!reading.valid) {
      arm.position[j] = arm.velocity[j] = arm.torque[j] = kNaN;
      complete = false;
      continue;
    }
    TessimorMotorState const& state = reading.state;
    // Position only flips by the joint's direction. Velocity and torque are also scaled from
    // native to logical units.
    arm.position[j] = state.position * joint.direction;
    arm.velocity[j] = state.velocity * joint.direction * joint.logical_per_native_velocity;
    arm.torque[j] = state.torque * joint.direction * joint.logical_per_native_torque;
    // The decoded values above are still reported, but a state without feedback adds nothing to
    // the span and sets no mask bits.
    if (reading.stats.has_feedback == 0) {
      complete = false;
      continue;
    }
    span.add(reading.stats);
    // The span is widened before the age test, so stale feedback still makes the oldest time
    // older. Its fault, enabled and temperature bits stay clear.
    if (reading.stats.age_ns > max_age_ns) continue;
    std::uint32_t const bit = 1U << j;
    // A status of 0 or 1 sets the no-fault bit, and only a status of exactly 1 also sets the
    // enabled bit.
    if (state.status <= 1) arm.no_fault_mask |= bit;
    if (state.status == 1) arm.enabled_mask |= bit;
    if (both_finite(state)) {
      arm.mos_temperature[j] = state.mos_temperature;
      arm.rotor_temperature[j] = state.rotor_temperature;
      arm.temperature_valid_mask |= bit;
    }
  }

  // Without grippers, every gripper field stays zero except the NaN temperatures set above.
  if (resources.with_grippers) {
    // Health is read once and shared by both sides.
    TessimorRuntimeHealth const health = safety.health();
    for (std::uint8_t side = 0; side < 2; ++side) {
      // Marked present before the feedback check, so a side with no feedback is still reported as
      // present.
      result.gripper_present[side] = 1;
      result.gripper_force_level[side] = safety.gripper_force_level(side);
      // Scans at most two health entries and takes the opening whose side matches. A later match
      // overwrites an earlier one.
      for (std::uint32_t k = 0; k < std::min<std::uint32_t>(health.gripper_count, 2); ++k) {
        if (health.grippers[k].side == side) {
          result.gripper_opening[side] = health.grippers[k].opening;
        }
      }
      MotorReading const reading = read_motor(resources.grippers[side]);
      // A gripper without a valid state or feedback skips everything below, including the span.
      if (!reading.valid || reading.stats.has_feedback == 0) {
        complete = false;
        continue;
      }
      span.add(reading.stats);
      if (reading.stats.age_ns > max_age_ns) continue;
      result.gripper_no_fault[side] = reading.state.status <= 1 ? 1 : 0;
      result.gripper_enabled[side] = reading.state.status == 1 ? 1 : 0;
      if (both_finite(reading.state)) {
        result.gripper_temperature[side][0] = reading.state.mos_temperature;
        result.gripper_temperature[side][1] = reading.state.rotor_temperature;
        result.gripper_temperature_valid[side] = 1;
      }
    }
  }
  // When any motor was incomplete, the oldest feedback time and minimum count stay 0.
  if (complete) {
    result.oldest_feedback_time_ns = span.oldest_time_ns();
    result.min_feedback_count = span.min_count();
  }
  return result;
}

/// Copies one speed setting to `out` under the settings mutex, in the product family.
int read_speed_setting(TessimorRuntime* runtime, float* out, char const* null_text,
                       char const* mode_text, float TessimorRuntime::*setting) {
  // A null output is refused before product_call runs, with the caller's own text.
  if (out == nullptr) return abi::refuse(1, null_text);
  return abi::product_call([&] {
    abi::checked_vesko(runtime);
    abi::require_pv_mode(*runtime, mode_text);
    // The setting is read under the settings mutex, through the member pointer passed in by each
    // getter.
    std::lock_guard settings(runtime->settings_mutex);
    *out = runtime->*setting;
  });
}

}  // namespace

extern "C" {

// Unlike the speed getters, a null output here is thrown inside status_call, so that call's
// handling decides the returned code.
int tessimor_runtime_get_control_mode(TessimorRuntime* runtime, int32_t* mode) {
  return abi::status_call([&] {
    if (mode == nullptr) throw std::invalid_argument("control mode output is null");
    abi::checked_runtime(runtime);
    *mode = static_cast<int32_t>(runtime->control_mode.load());
  });
}

int tessimor_runtime_get_speed_percent(TessimorRuntime* runtime, float* speed_percent) {
  return read_speed_setting(runtime, speed_percent, "speed_percent output is null",
                            abi::kSpeedPercentModeText, &TessimorRuntime::speed_percent);
}

int tessimor_runtime_get_max_speed(TessimorRuntime* runtime, float* max_speed_rad_s) {
  return read_speed_setting(runtime, max_speed_rad_s, "max_speed_rad_s output is null",
                            abi::kMaxSpeedModeText, &TessimorRuntime::max_speed);
}

int tessimor_runtime_get_max_acceleration(TessimorRuntime* runtime,
                                          float* max_acceleration_rad_s2) {
  return read_speed_setting(runtime, max_acceleration_rad_s2,
                            "max_acceleration_rad_s2 output is null", abi::kMaxAccelerationModeText,
                            &TessimorRuntime::max_acceleration);
}

int tessimor_runtime_get_motion_status(TessimorRuntime* runtime, uint64_t motion_id,
                                       TessimorMotionStatus* status) {
  // A zero id is refused up front, together with an output record that fails the exact-size check.
  if (!abi::exact_record(status) || motion_id == 0) {
    return abi::refuse(1, "motion status requires a non-zero id and exact output");
  }
  return abi::product_call([&] {
    TessimorMotionStatus found = abi::checked_runtime(runtime).motion_status(motion_id);
    // An id the runtime reports as NONE becomes an invalid_argument carrying the runtime's own
    // message.
    if (found.state == TESSIMOR_MOTION_STATE_NONE) throw std::invalid_argument(found.message);
    found.struct_size = sizeof(found);
    *status = found;
  });
}

int tessimor_runtime_get_state(TessimorRuntime* runtime, TessimorProductState* state) {
  return abi::status_call([&] {
    abi::require_exact_record(state, "product state output is null or too small");
    *state = product_state(runtime);
  });
}

int tessimor_runtime_get_joint_angle_vel_limits(TessimorRuntime* runtime,
                                                TessimorJointLimits* limits) {
  return abi::status_call([&] {
    abi::require_exact_record(limits, "joint angle/velocity limits output is null or too small");
    tessimor::VeskoRuntimeResources const& resources = abi::checked_vesko(runtime);
    TessimorJointLimits result{};
    result.struct_size = sizeof(result);
    // The count is always the full arm-joint count, and entries are filled in joint order.
    result.joint_count = tessimor::kVeskoArmJoints;
    for (std::size_t i = 0; i < tessimor::kVeskoArmJoints; ++i) {
      result.lower[i] = resources.joints[i].lower_limit;
      result.upper[i] = resources.joints[i].upper_limit;
      result.velocity_limit[i] = resources.joints[i].velocity_limit;
    }
    *limits = result;
  });
}

int tessimor_runtime_get_tcp_offset(TessimorRuntime* runtime, uint32_t side,
                                    TessimorTcpOffset* offset) {
  // The record and side are refused before product_code_two_call runs.
  if (!abi::exact_record(offset)) return abi::refuse(1, "TCP offset output is null or too small");
  if (side > TESSIMOR_ROBOT_SIDE_RIGHT) {
    return abi::refuse(1, "TCP offset side must be LEFT(0) or RIGHT(1)");
  }
  return abi::product_code_two_call([&] {
    tessimor::VeskoRuntimeResources& resources = abi::checked_vesko(runtime);
    std::array<float, 6> values{};
    {
      // Copies that side's tool offsets under its model mutex, and builds the record after the
      // lock is released.
      std::lock_guard model(resources.model_mutexes[side]);
      values = resources.tool_offsets[side];
    }
    *offset = abi::tcp_offset_record(side, values);
  });
}

int tessimor_runtime_get_health(TessimorRuntime* runtime, TessimorRuntimeHealth* health) {
  return abi::status_call([&] {
    abi::require_exact_record(health, "health output is null or too small");
    TessimorRuntimeHealth const result = abi::checked_runtime(runtime).health();
    *health = result;
    // struct_size is written after the copy, so the record carries this build's size whatever the
    // runtime put there.
    health->struct_size = sizeof(TessimorRuntimeHealth);
  });
}

int tessimor_runtime_has_grippers(TessimorRuntime* runtime, int32_t* has_grippers) {
  return abi::status_call([&] {
    if (has_grippers == nullptr) throw std::invalid_argument("has_grippers is null");
    *has_grippers = abi::checked_vesko(runtime).with_grippers ? 1 : 0;
  });
}

int tessimor_runtime_get_gravity_compensation_status(TessimorRuntime* runtime,
                                                     TessimorGravityCompensationStatus* status) {
  return abi::status_call([&] {
    abi::require_exact_record(status, "gravity compensation status is null or too small");
    TessimorGravityCompensationStatus result =
        abi::checked_runtime(runtime).gravity_compensation_status();
    result.struct_size = sizeof(result);
    *status = result;
  });
}

int tessimor_runtime_get_bimanual_follow_status(TessimorRuntime* runtime,
                                                TessimorBimanualFollowStatus* status) {
  return abi::status_call([&] {
    abi::require_exact_record(status, "bimanual follow status is null or too small");
    TessimorBimanualFollowStatus result = abi::checked_runtime(runtime).bimanual_follow_status();
    result.struct_size = sizeof(result);
    *status = result;
  });
}

int tessimor_runtime_get_mit_torque_limit_stats(TessimorRuntime* runtime,
                                                TessimorMitTorqueLimitStats* stats) {
  return abi::status_call([&] {
    // Checks for null and then for an exact struct_size match on the caller's record, before any
    // runtime call.
    if (stats == nullptr) throw std::invalid_argument("MIT torque limit stats are null");
    if (stats->struct_size != sizeof(TessimorMitTorqueLimitStats)) {
      throw std::invalid_argument("MIT torque limit stats struct_size does not match");
    }
    TessimorMitTorqueLimitStats result = abi::checked_runtime(runtime).mit_torque_limit_stats();
    result.struct_size = sizeof(result);
    *stats = result;
  });
}

int tessimor_runtime_get_pose(TessimorRuntime* runtime, int32_t side, TessimorProductPose* pose) {
  return abi::status_call([&] {
    abi::require_exact_record(pose, "product pose output is null or too small");
    // The signed side is cast to unsigned, so a negative side becomes huge and fails the range
    // check. For example, -1 becomes 4294967295.
    auto const arm = static_cast<uint32_t>(side);
    if (arm > TESSIMOR_ROBOT_SIDE_RIGHT) {
      throw std::invalid_argument("product pose side must be LEFT(0) or RIGHT(1)");
    }
    tessimor::VeskoRuntimeResources& resources = abi::checked_vesko(runtime);
    std::array<double, tessimor::kVeskoJointsPerArm> q{};
    FeedbackSpan span;
    for (std::size_t j = 0; j < q.size(); ++j) {
      // Joints of the chosen arm sit in one contiguous block of resources.joints, starting at arm
      // × per-arm count.
      auto const& joint = resources.joints[tessimor::kVeskoJointsPerArm * arm + j];
      TessimorMotorState state{};
      TessimorFeedbackStats stats{};
      // A single joint without a valid state or feedback aborts the whole pose, so no partial pose
      // is returned. The message names the joint with a 1-based index.
      if (!tessimor::read_vesko_motor_state(joint.motor, state, stats) || state.valid == 0 ||
          stats.has_feedback == 0) {
        throw std::runtime_error(std::string("complete pose feedback is unavailable for ") +
                                 (arm == 0 ? "left/joint" : "right/joint") + std::to_string(j + 1));
      }
      // Only the direction sign is applied, and non-finite positions are rejected before FK.
      float const position = state.position * joint.direction;
      if (!tessimor::SafetyRuntime::finite(position)) {
        throw std::runtime_error("pose feedback contains NaN or Inf");
      }
      q[j] = position;
      span.add(stats);
    }
    TessimorRobotPose tool{};
    tool.struct_size = sizeof(tool);
    {
      // Forward kinematics runs under the same per-side model mutex that guards the tool offsets.
      std::lock_guard model(resources.model_mutexes[arm]);
      resources.models[arm]->fk(q.data(), q.size(), &tool);
    }
    // The pose carries the roll, pitch and yaw derived from the tool rotation, plus the span of
    // the joint feedback used.
    auto const [roll, pitch, yaw] = abi::roll_pitch_yaw(tool.rotation);
    *pose = TessimorProductPose{sizeof(TessimorProductPose),
                                arm,
                                static_cast<float>(tool.position[0]),
                                static_cast<float>(tool.position[1]),
                                static_cast<float>(tool.position[2]),
                                static_cast<float>(roll),
                                static_cast<float>(pitch),
                                static_cast<float>(yaw),
                                span.oldest_time_ns(),
                                span.min_count()};
  });
}

}  // extern "C"
