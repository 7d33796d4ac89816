#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tessimor_runtime.h"

namespace tessimor {

class RobotModel;

/// Thrown by enable when the runtime is not in a state that can be enabled.
class InvalidRuntimeState : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// Steady-clock time point of the runtime; the epoch means "not set".
using RuntimeTimePoint = std::chrono::steady_clock::time_point;

/// Timed position samples of a gripper's stall window, oldest first. A ring whose storage only
/// grows, to the most samples one window has held, so that a steady gripper cycle allocates
/// nothing.
class PositionHistory {
 public:
  using Sample = std::pair<RuntimeTimePoint, float>;  ///< time, rad

  void push_back(const Sample& sample) {
    if (size_ == storage_.size()) grow();
    storage_[(head_ + size_) % storage_.size()] = sample;
    ++size_;
  }
  /// Drops the oldest sample; the history must not be empty.
  void pop_front() {
    head_ = (head_ + 1) % storage_.size();
    --size_;
  }
  void clear() {
    head_ = 0;
    size_ = 0;
  }
  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  /// Sample `index` counted from the oldest.
  const Sample& operator[](std::size_t index) const {
    return storage_[(head_ + index) % storage_.size()];
  }
  const Sample& front() const { return (*this)[0]; }
  const Sample& back() const { return (*this)[size_ - 1]; }

 private:
  void grow() {
    std::vector<Sample> larger(std::max<std::size_t>(8, 2 * storage_.size()));
    for (std::size_t i = 0; i < size_; ++i) larger[i] = (*this)[i];
    storage_.swap(larger);
    head_ = 0;
  }

  std::vector<Sample> storage_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

/// One motor of the runtime: its descriptor, channel identity and gripper state. The descriptor and
/// the identity are fixed from connect on; the gripper state is guarded by the state mutex.
struct MotorRecord {
  /// Gains and torques of one gripper force level.
  struct GripperForceProfile {
    float hold_torque = 0.0F;     ///< N*m
    float contact_torque = 0.0F;  ///< N*m
    float moving_kp = 0.0F;
    float moving_kd = 0.0F;
    float hold_kp = 0.0F;
    float hold_kd = 0.0F;
  };

  TessimorMotorDescriptor descriptor{};
  std::uint32_t channel_id = 0;  ///< configured CAN ID
  bool has_identity = false;     ///< `channel_id` was configured

  float gripper_feedback_position = 0.0F;  ///< rad
  bool gripper_feedback_valid = false;
  float grasp_position = 0.0F;
  bool grasp_position_valid = false;
  float grasp_hold_position = 0.0F;
  bool grasp_hold_valid = false;
  RuntimeTimePoint stall_since{};
  RuntimeTimePoint contact_since{};
  RuntimeTimePoint relief_started_at{};
  PositionHistory position_history;
  std::uint32_t gripper_state = 0;  ///< GripperState: 0 IDLE ... 6 FAULTED
  float target_opening = 0.0F;
  float target_position = 0.0F;
  float speed = 1000.0F;     ///< per mille of `gripper_max_speed`
  float speed_rad_s = 0.0F;  ///< rad/s
  std::int32_t force_level = 5;
  std::int32_t gripper_mode = 0;  ///< TessimorGripperMode
  std::map<std::int32_t, GripperForceProfile> force_profiles;
  std::string product_profile_id;
  bool product_bound = false;
  float reference_position = 0.0F;
  bool gripper_active = false;
  bool grasp_detected = false;
  bool grasp_holding = false;
  bool contact_torque_reached = false;
  std::int64_t feedback_age_ns = 0;
  std::uint32_t missed_feedback_count = 0;
  float feedback_torque = 0.0F;  ///< N*m
  std::string gripper_error;
  RuntimeTimePoint last_gripper_cycle{};
};

/// Gripper states.
enum GripperState : std::uint32_t {
  kGripperIdle = 0,
  kGripperReached = 1,
  kGripperMoving = 2,
  kGripperStalled = 3,
  kGripperHolding = 4,
  kGripperRelief = 5,
  kGripperFaulted = 6,
};

/// One complete arm command set. Moved member by member; a move empties the source's lists.
struct ArmMailbox {
  bool valid = false;
  bool promote = false;  ///< sending it counts as a command (first command, RUNNING, watchdog)
  std::uint32_t lifetime = TESSIMOR_COMMAND_LIFETIME_WATCHDOG;
  std::uint64_t generation = 0;
  std::uint64_t transmitted_generation = 0;  ///< highest generation of this set sent successfully
  RuntimeTimePoint submitted_at{};
  bool ordinary = false;  ///< ordinary joint position: the cycle steps toward `targets`
  bool direct_mit = false;
  bool per_joint_limits = false;
  float max_reference_velocity = 0.0F;      ///< rad/s
  float max_reference_acceleration = 0.0F;  ///< rad/s^2
  float pv_velocity_limit = 0.0F;           ///< rad/s
  std::vector<TessimorPosVelCommand> pv_commands;
  std::vector<TessimorMitCommand> mit_commands;
  std::vector<float> targets;
  std::vector<float> reference_positions;
  std::vector<float> reference_velocities;
  std::vector<float> joint_velocity_limits;
  std::vector<float> joint_acceleration_limits;
  std::vector<float> pv_reference_velocities;
  std::vector<std::uint16_t> settle_counters;
  std::vector<std::uint8_t> settled;
  std::vector<float> last_targets;
};

/// Joint limits and gains of one arm motor (motor sign and units).
struct JointControlConfig {
  float hard_lower = 0.0F;  ///< rad, outer range
  float hard_upper = 0.0F;
  float lower = 0.0F;  ///< rad, commanded range
  float upper = 0.0F;
  float velocity_limit = 0.0F;  ///< rad/s
  float torque_limit = 0.0F;    ///< N*m
  float direct_kp = 0.0F;
  float direct_kd = 0.0F;
  float hold_torque = 0.0F;  ///< N*m
  float follow_kp = 0.0F;
  float follow_kd = 0.0F;
  float velocity_scale = 1.0F;  ///< rad/s per unit of the drive's MIT and feedback velocity
};

/// A motor that gave no fresh feedback (or stayed unconfirmed).
/// One motor's latest feedback as the backend reports it.
struct FeedbackReading {
  TessimorFeedbackStats stats{};
  TessimorMotorState state{};
  bool has_stats = false;  ///< the backend answered and the motor has had feedback
  bool has_state = false;  ///< the backend answered with a valid state
  bool fresh = false;      ///< has_stats, and no older than the maximum feedback age
};

struct MissingMotor {
  std::uint8_t side = 0;
  std::uint32_t can_id = 0;
};

/// Outcome of one side's feedback request.
struct FeedbackSideResult {
  bool requested = false;
  int code = 0;
  TessimorFeedbackReport report{};
  std::vector<std::uint32_t> missing_ids;
  std::string error;
};

/// Feedback and transport status of one side.
struct SideFeedbackStatus {
  bool connected = false;
  bool healthy = false;
  std::uint32_t command_errors = 0;
  std::uint32_t feedback_failures = 0;
  std::int64_t oldest_feedback_age_ns = -1;
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_received = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t receive_errors = 0;
  std::int64_t ns_since_send = -1;
  std::int64_t ns_since_receive = -1;
  bool transport_healthy = true;
  std::string message;
};

/// Outcome of the last recorded operation.
struct OperationResult {
  std::uint32_t operation = 0;  ///< TessimorRuntimeOperation
  std::int32_t code = 0;
  std::string message;
  std::vector<std::string> details;  ///< roles of the motors that failed
};

/// One motor of the enable report (70 bytes).
struct EnableReportMotor {
  std::uint8_t side;
  std::uint8_t can_id;
  std::uint8_t status;
  std::uint8_t feedback_valid;
  std::uint8_t feedback_fresh;
  std::uint8_t enabled;
  char role[64];
};

/// Report of the last enable (2944 bytes).
struct EnableReport {
  std::uint32_t struct_size;
  std::uint32_t succeeded;
  std::uint32_t rollback_confirmed;
  std::uint32_t motor_count;
  std::uint32_t enabled_count;
  std::uint32_t missing_count;
  std::uint32_t unconfirmed_count;
  std::uint8_t missing_sides[32];
  std::uint32_t missing_motor_ids[32];
  std::uint32_t entry_count;
  EnableReportMotor motors[32];
  char message[512];
};

/// One motor of the disable report (72 bytes).
struct DisableReportMotor {
  std::uint8_t side;
  std::uint8_t can_id;
  std::uint8_t status;
  std::uint8_t feedback_valid;
  std::uint8_t feedback_fresh;
  std::uint8_t confirmed_disabled;
  std::uint8_t disable_sent;
  std::uint8_t retry_sent;
  char role[64];
};

/// Report of the last disable core run (3012 bytes).
struct DisableReport {
  std::uint32_t struct_size;
  std::uint32_t confirmed;
  std::uint32_t barrier_established;
  std::uint32_t targeted_motor_count;
  std::uint32_t confirmed_motor_count;
  std::uint32_t unconfirmed_count;
  std::uint32_t not_confirmed_motor_count;
  std::uint32_t retried;
  std::uint8_t unconfirmed_sides[32];
  std::uint32_t unconfirmed_can_ids[32];
  std::uint32_t motor_count;
  DisableReportMotor motors[32];
  char message[512];
};

static_assert(sizeof(EnableReportMotor) == 70);
static_assert(sizeof(EnableReport) == 2944);
static_assert(sizeof(DisableReportMotor) == 72);
static_assert(sizeof(DisableReport) == 3012);

/// One arm bound for gravity compensation. The model is owned alone; it is held by a shared
/// pointer only so that this record can be destroyed where the model's definition is not visible.
struct GravityArm {
  std::uint32_t side = 0;
  std::uint32_t model_side = 0;
  std::string product_id;
  std::shared_ptr<RobotModel> model;
  std::array<void*, 7> motors{};
  std::array<float, 7> directions{};
  std::array<float, 7> torque_scales{};
};

/// One sent control cycle kept for the control trace. Joint columns follow the joint order of the
/// active motion; an entry without a value is NaN and its mask bit clear.
struct ControlTraceSample {
  static constexpr std::size_t kJoints = 14;
  using Column = std::array<float, kJoints>;

  std::uint64_t sequence = 0;      ///< 1 for the first sample
  std::int64_t timestamp_ns = 0;   ///< steady clock of the control cycle
  std::uint32_t runtime_state = 0;  ///< TessimorRuntimeState
  std::uint32_t motion_state = 0;   ///< TessimorMotionState of the active motion
  std::uint64_t motion_id = 0;
  float progress = 0.0F;                 ///< 0..1
  float tracking_time_scale = 1.0F;
  float tracking_position_error = 0.0F;  ///< rad
  std::uint8_t command_transmitted = 0;
  Column planned_q;          ///< rad, logical
  Column planned_dq;         ///< rad/s, logical
  Column command_q;          ///< rad, joint sign
  Column pv_velocity_limit;  ///< rad/s, as sent
  Column actual_q;           ///< rad, joint sign
  Column actual_dq;          ///< rad/s, joint sign and units
  std::uint32_t planned_valid_mask = 0;
  std::uint32_t command_valid_mask = 0;
  std::uint32_t actual_valid_mask = 0;
};

}  // namespace tessimor
