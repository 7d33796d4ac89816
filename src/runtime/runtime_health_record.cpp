/*
 * Builds the TessimorRuntimeHealth snapshot. Helpers turn side status, gripper records and role
 * lists into fixed-size C records. SafetyRuntime::health fills the whole struct while holding
 * command_mutex_ then state_mutex_, the same order the command paths use. Per-motor entries come
 * from collect_motor_feedback_health with an enable-mismatch check added here, and lists longer
 * than the fixed capacities are truncated.
 */
#include "runtime/runtime_health_record.h"

#include <algorithm>
#include <mutex>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

// These sizes pin the public struct layouts, so a field change that alters them stops the build.
static_assert(sizeof(TessimorSideHealth) == 328);
static_assert(sizeof(TessimorGripperHealth) == 376);
static_assert(sizeof(TessimorRuntimeHealth) == 13544);

namespace {

// Must match kEnableMismatch in runtime_health.cpp.
constexpr std::uint32_t kEnableMismatch = 0x20;
// The motor and role tables hold 32 rows and the gripper array holds 2; anything beyond that is
// dropped.
constexpr std::size_t kHealthMotorCapacity = 32;
constexpr std::uint32_t kHealthGripperCapacity = 2;

// Nanoseconds from `since` to `now`, at least 0; -1 when `since` is unset.
std::int64_t ns_since(RuntimeTimePoint since, RuntimeTimePoint now) {
  if (!is_set(since)) return -1;
  return std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::nanoseconds>(now - since).count());
}

}  // namespace

// DEGRADED runs at a quarter of full speed and SAFE_STOP at zero; every other state reports the
// full factor.
float health_speed_factor(std::uint32_t state) {
  if (state == TESSIMOR_RUNTIME_STATE_DEGRADED) return 0.25F;
  if (state == TESSIMOR_RUNTIME_STATE_SAFE_STOP) return 0.0F;
  return 1.0F;
}

// DISCONNECTED, READY and FAULT are the only states in which a disabled motor is not flagged.
bool health_expects_enabled(std::uint32_t state) {
  return state != TESSIMOR_RUNTIME_STATE_DISCONNECTED && state != TESSIMOR_RUNTIME_STATE_READY &&
         state != TESSIMOR_RUNTIME_STATE_FAULT;
}

TessimorSideHealth side_health_record(const SideFeedbackStatus& status) {
  TessimorSideHealth record{};
  record.connected = status.connected ? 1 : 0;
  record.healthy = status.healthy ? 1 : 0;
  record.command_errors = status.command_errors;
  record.feedback_failures = status.feedback_failures;
  record.oldest_feedback_age_ns = status.oldest_feedback_age_ns;
  record.frames_sent = status.frames_sent;
  record.frames_received = status.frames_received;
  record.send_errors = status.send_errors;
  record.receive_errors = status.receive_errors;
  record.ns_since_send = status.ns_since_send;
  record.ns_since_receive = status.ns_since_receive;
  copy_text(record.last_error, sizeof(record.last_error), status.message);
  return record;
}

// The reference position prefers the grasp position, then the grasp hold position, both reported
// as valid. Otherwise it uses the plain reference, which is valid only while the gripper is
// active. A non-null live_feedback_age_ns replaces the age stored on the record.
TessimorGripperHealth gripper_health_record(const MotorRecord& gripper, float opening,
                                            const std::int64_t* live_feedback_age_ns) {
  TessimorGripperHealth record{};
  record.valid = 1;
  record.side = gripper.descriptor.side;
  record.state = gripper.gripper_state;
  record.opening = opening;
  record.position = gripper.gripper_feedback_position;
  record.torque = gripper.feedback_torque;
  record.grasp_detected = gripper.grasp_detected ? 1 : 0;
  record.grasp_holding = gripper.grasp_holding ? 1 : 0;
  record.contact_torque_reached = gripper.contact_torque_reached ? 1 : 0;
  if (gripper.grasp_position_valid) {
    record.reference_valid = 1;
    record.reference_position = gripper.grasp_position;
  } else if (gripper.grasp_hold_valid) {
    record.reference_valid = 1;
    record.reference_position = gripper.grasp_hold_position;
  } else {
    record.reference_valid = gripper.gripper_active ? 1 : 0;
    record.reference_position = gripper.reference_position;
  }
  record.feedback_age_ns =
      live_feedback_age_ns != nullptr ? *live_feedback_age_ns : gripper.feedback_age_ns;
  copy_text(record.role, sizeof(record.role), gripper.descriptor.role);
  copy_text(record.error, sizeof(record.error), gripper.gripper_error);
  return record;
}

// Copies at most 32 roles, each cut to 64 bytes, and returns how many rows were written. table
// must have room for 32 rows.
std::uint32_t copy_role_table(char (*table)[64], const std::vector<std::string>& roles) {
  const std::uint32_t count =
      static_cast<std::uint32_t>(std::min<std::size_t>(roles.size(), kHealthMotorCapacity));
  for (std::uint32_t i = 0; i < count; ++i) copy_text(table[i], 64, roles[i]);
  return count;
}

TessimorRuntimeHealth SafetyRuntime::health() const {
  TessimorRuntimeHealth health{};
  health.struct_size = sizeof(TessimorRuntimeHealth);
  const TimePoint now = Clock::now();
  // The command lock is taken first, matching the order on every command path.
  std::lock_guard command(command_mutex_);
  std::lock_guard lock(state_mutex_);

  const std::uint32_t state = state_;
  health.state = state;
  // SAFE_HOLD and SAFE_STOP always report a protective hold, FAULT reports the stored flag, and
  // any other state leaves 0.
  if (state == TESSIMOR_RUNTIME_STATE_SAFE_HOLD || state == TESSIMOR_RUNTIME_STATE_SAFE_STOP) {
    health.protective_hold_active = 1;
  } else if (state == TESSIMOR_RUNTIME_STATE_FAULT) {
    health.protective_hold_active = protective_hold_active_ ? 1 : 0;
  }
  health.motors_disable_confirmed = disable_confirmed_ ? 1 : 0;
  // -1 when no command has been sent or the time is unset.
  health.ns_since_command = command_sent_ ? ns_since(last_command_time_, now) : -1;
  health.ns_since_fresh_feedback = ns_since(last_fresh_feedback_time_, now);
  health.send_failures = send_failure_count_;
  health.feedback_misses = feedback_miss_count_;
  for (std::uint8_t side = 0; side < 2; ++side) {
    health.sides[side] = side_health_record(side_status_[side]);
  }

  std::vector<TessimorMotorFeedbackHealth> entries = collect_motor_feedback_health();
  // entries may hold more than 32 motors. Only the first 32 are copied and counted in
  // motors_with_issues, but the scope below is classified from all of them.
  health.motor_count = static_cast<std::uint32_t>(std::min(entries.size(), kHealthMotorCapacity));
  const bool expects_enabled = health_expects_enabled(state);
  for (std::uint32_t i = 0; i < health.motor_count; ++i) {
    TessimorMotorFeedbackHealth& entry = entries[i];
    // This repeats the enabled-state check from refresh_feedback_health, because collected entries
    // never carry kEnableMismatch. powered_off_ is read directly since state_mutex_ is held.
    if (expects_enabled && entry.state_valid != 0 && entry.status == 0 &&
        !powered_off(motors_[i].descriptor.handle, powered_off_)) {
      entry.issues |= kEnableMismatch;
    }
    if (entry.issues != 0) ++health.motors_with_issues;
    health.motors[i] = entry;
  }
  health.feedback_issue_scope = static_cast<std::uint32_t>(classify_feedback_issue_scope(entries));

  for (const MotorRecord& record : motors_) {
    if (health.gripper_count >= kHealthGripperCapacity) break;
    if (record.descriptor.gripper == 0) continue;
    std::int64_t live_age = 0;
    bool live = false;
    // While disconnected, no backend query is made; then, or when the query fails, the age stored
    // on the record is reported.
    if (state != TESSIMOR_RUNTIME_STATE_DISCONNECTED) {
      TessimorFeedbackStats stats{};
      live = backend_->get_feedback_stats(record.descriptor.handle, &stats) == 0 &&
             stats.has_feedback != 0;
      live_age = static_cast<std::int64_t>(stats.age_ns);
    }
    // The opening comes from the feedback position when that is valid, and from the target opening
    // otherwise.
    const float opening = record.gripper_feedback_valid
                              ? position_to_opening(record, record.gripper_feedback_position)
                              : record.target_opening;
    health.grippers[health.gripper_count++] =
        gripper_health_record(record, opening, live ? &live_age : nullptr);
  }

  health.faulted_role_count = copy_role_table(health.faulted_roles, faulted_roles_);
  health.unconfirmed_role_count =
      copy_role_table(health.unconfirmed_roles, unconfirmed_disable_roles_);
  copy_text(health.fault_reason, sizeof(health.fault_reason), fault_reason_);
  health.last_operation = last_operation_.operation;
  health.last_result_code = last_operation_.code;
  health.last_result_detail_count =
      copy_role_table(health.last_result_details, last_operation_.details);
  copy_text(health.last_result_message, sizeof(health.last_result_message),
            last_operation_.message);
  health.degraded = state == TESSIMOR_RUNTIME_STATE_DEGRADED ? 1 : 0;
  health.safe_stop = state == TESSIMOR_RUNTIME_STATE_SAFE_STOP ? 1 : 0;
  // Both flags are 0 or 1, so the OR is 1 only in DEGRADED or SAFE_STOP.
  health.speed_limited = health.degraded | health.safe_stop;
  health.speed_factor = health_speed_factor(state);
  copy_text(health.safety_reason, sizeof(health.safety_reason), safety_reason_);
  return health;
}

}  // namespace tessimor
