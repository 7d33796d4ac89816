/*
 * Builds, checks and tears down the safety runtime, and serves its pre-connect configuration and
 * diagnostic reads. The constructor validates the configuration and every motor descriptor, builds
 * one motor record per descriptor, reserves the control cycle's scratch lists and starts the
 * worker thread last. Teardown runs in two steps: `close` disables the motors when they may be
 * powered, then `stop_worker` clears every command source under the command-transaction and state
 * mutexes, joins the worker, writes the control trace and enters DISCONNECTED. Identities and
 * presence may change only in DISCONNECTED. Every getter copies its value under the state mutex.
 */
#include "runtime/runtime.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_set>

#include "runtime/function_motor_backend.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

namespace {

// Rejects NaN, both infinities and negative values; -0.0F passes because it compares equal to 0.
bool finite_non_negative(float value) { return SafetyRuntime::finite(value) && value >= 0.0F; }

// The numeric tests every descriptor must pass (arm motors carry zeros in the gripper fields).
bool descriptor_values_valid(const TessimorMotorDescriptor& d) {
  // Gains, torques, offsets, tolerances and speeds must be finite and not negative.
  for (float value :
       {d.safe_hold_kp, d.safe_hold_kd, d.gripper_contact_torque, d.gripper_relief_offset,
        d.gripper_hold_torque, d.gripper_stall_range, d.gripper_position_tolerance,
        d.gripper_squeeze_offset, d.gripper_moving_kp, d.gripper_moving_kd, d.gripper_max_speed}) {
    if (!finite_non_negative(value)) return false;
  }
  // Positions and the closing sign only need to be finite, so they may be negative.
  for (float value : {d.gripper_open_position, d.gripper_closed_position, d.gripper_closing_sign}) {
    if (!SafetyRuntime::finite(value)) return false;
  }
  // The reference bounds may be infinite, never NaN.
  if (std::isnan(d.gripper_min_position) || std::isnan(d.gripper_max_position)) return false;
  // Equal bounds pass, and so do -inf and +inf.
  return d.gripper_min_position <= d.gripper_max_position;
}

// Stricter than `descriptor_values_valid`: a zero moving kp or max speed passes there but fails
// here, and the open and closed positions must differ.
bool gripper_values_valid(const TessimorMotorDescriptor& d) {
  return d.gripper_open_position != d.gripper_closed_position && d.gripper_moving_kp > 0.0F &&
         d.gripper_max_speed > 0.0F;
}

std::shared_ptr<MotorBackend> function_backend(const TessimorMotorApi& api,
                                               int (*enable_all)(void*), int (*enable_motor)(void*),
                                               const TessimorMotorMaintenanceApi& maintenance) {
  // `enable_all`, `enable_motor` and the maintenance table are not checked here; they go to
  // `FunctionMotorBackend` as given.
  if (api.send_pos_vel == nullptr || api.send_mit == nullptr || api.disable_all == nullptr ||
      api.request_feedback == nullptr || api.get_state == nullptr ||
      api.get_feedback_stats == nullptr || api.last_error == nullptr ||
      api.disable_motor == nullptr) {
    throw std::invalid_argument("Tessimor runtime motor API is incomplete");
  }
  return std::make_shared<FunctionMotorBackend>(api, enable_all, enable_motor, maintenance);
}

}  // namespace

SafetyRuntime::SafetyRuntime(TessimorRuntimeConfig config, std::shared_ptr<MotorBackend> backend,
                             void* group, void* left, void* right,
                             std::vector<TessimorMotorDescriptor> descriptors,
                             bool product_grippers, unsigned control_rate)
    : config_(config),
      backend_(std::move(backend)),
      group_(group),
      left_(left),
      right_(right),
      product_grippers_(product_grippers) {
  // Stamps each report and status record with its own size before any check can throw.
  last_enable_report_.struct_size = sizeof(EnableReport);
  last_disable_report_.struct_size = sizeof(DisableReport);
  last_connect_report_.struct_size = sizeof(TessimorConnectReport);
  mit_torque_limit_stats_.struct_size = sizeof(TessimorMitTorqueLimitStats);
  // Every scale entry starts at 1.0 rather than at the zero of value-initialisation.
  std::fill(std::begin(mit_torque_limit_stats_.scale), std::end(mit_torque_limit_stats_.scale),
            1.0F);
  gravity_status_.struct_size = sizeof(TessimorGravityCompensationStatus);
  follow_status_.struct_size = sizeof(TessimorBimanualFollowStatus);

  // Every check below throws before `worker_` is started, so a refused construction leaves no
  // thread running.
  if (group_ == nullptr)
    throw std::invalid_argument("Tessimor runtime requires a controller group");
  if (!backend_) throw std::invalid_argument("Tessimor runtime requires a Motor backend");
  // Every rate, timeout, threshold and limit must be non-zero. `hold_velocity` must be finite and
  // strictly positive; `!(x > 0)` also rejects NaN.
  if (config_.command_timeout_ms == 0 || config_.enable_grace_ms == 0 ||
      config_.safe_hold_rate_hz == 0 || config_.feedback_rate_hz == 0 ||
      config_.failure_threshold == 0 || config_.max_feedback_age_ms == 0 ||
      config_.safe_hold_failure_limit == 0 || config_.feedback_timeout_ms == 0 ||
      !finite(config_.hold_velocity) || !(config_.hold_velocity > 0.0F)) {
    throw std::invalid_argument("Tessimor runtime configuration contains invalid values");
  }
  // The limit of 32 matches the largest motor batch the header names.
  if (descriptors.empty() || descriptors.size() > 32) {
    throw std::invalid_argument("Tessimor runtime requires 1..32 motors");
  }

  motors_.reserve(descriptors.size());
  std::unordered_set<void*> handles;
  // A descriptor needs a handle, side 0 or 1, and a non-empty role that is terminated inside its
  // array.
  for (const TessimorMotorDescriptor& descriptor : descriptors) {
    // A role must end within its 64 bytes; an unterminated one would be read past the record.
    const void* terminator = std::memchr(descriptor.role, '\0', sizeof(descriptor.role));
    if (descriptor.handle == nullptr || descriptor.side > 1 || terminator == nullptr ||
        descriptor.role[0] == '\0') {
      throw std::invalid_argument("invalid Tessimor motor descriptor");
    }
    // Handles must be unique. The same set is not used after the loop.
    if (!handles.insert(descriptor.handle).second) {
      throw std::invalid_argument("duplicate Tessimor motor handle");
    }
    if (!descriptor_values_valid(descriptor)) {
      throw std::invalid_argument("invalid safe-hold motor descriptor");
    }
    (descriptor.side == 0 ? left_active_ : right_active_) = true;
    const std::string role(descriptor.role);
    // `presence_` starts with every described role Present. A repeated role is refused here,
    // before `roles_` or `motors_` change.
    if (!presence_.emplace(role, TESSIMOR_PRESENCE_PRESENT).second) {
      throw std::invalid_argument("duplicate Tessimor motor role: " + role);
    }
    roles_.emplace(descriptor.handle, role);

    MotorRecord record;
    record.descriptor = descriptor;
    // A gripper with usable values gets its force profile in slot 5, the level the header names as
    // active. With product grippers an unusable descriptor is still accepted, since
    // `configure_gripper_products` copies a profile into the record before connect.
    if (descriptor.gripper != 0) {
      if (gripper_values_valid(descriptor)) {
        record.force_profiles[5] = MotorRecord::GripperForceProfile{
            descriptor.gripper_hold_torque, descriptor.gripper_contact_torque,
            descriptor.gripper_moving_kp,   descriptor.gripper_moving_kd,
            descriptor.safe_hold_kp,        descriptor.safe_hold_kd};
        record.speed_rad_s = descriptor.gripper_max_speed;
      } else if (!product_grippers_) {
        throw std::invalid_argument("invalid active gripper descriptor");
      }
    }
    motors_.push_back(std::move(record));
  }
  // A side without motors may have a null controller context.
  if (left_active_ && left_ == nullptr) {
    throw std::invalid_argument("Tessimor runtime requires a controller for every active side");
  }
  if (right_active_ && right_ == nullptr) {
    throw std::invalid_argument("Tessimor runtime requires a controller for every active side");
  }

  // A rate of 0 becomes 500 Hz, and `control_rate()` reports 500 afterwards.
  control_rate_ = control_rate == 0 ? 500 : control_rate;

  // Tracing is on only when the variable is set and non-empty. The reserve is the rate times 120,
  // for example 60000 samples at 500 Hz.
  if (const char* path = std::getenv("TESSIMOR_RUNTIME_CONTROL_TRACE");
      path != nullptr && path[0] != '\0') {
    trace_path_ = path;
    trace_samples_.reserve(static_cast<std::size_t>(control_rate_) * 120);
  }

  // Arm-only lists are sized by the arm count and gripper lists by the gripper count. `mit_batch_`
  // is reserved for every motor because one batch may carry both.
  std::size_t arm_count = 0;
  for (const MotorRecord& record : motors_) {
    if (record.descriptor.gripper == 0) ++arm_count;
  }
  const std::size_t gripper_count = motors_.size() - arm_count;
  torque_limited_mit_.reserve(arm_count);
  degraded_pv_.reserve(arm_count);
  degraded_mit_.reserve(arm_count);
  pv_send_list_.reserve(arm_count);
  mit_send_list_.reserve(arm_count);
  pv_hold_targets_.reserve(arm_count);
  mit_hold_targets_.reserve(arm_count);
  last_sent_pv_.reserve(arm_count);
  last_sent_mit_.reserve(arm_count);
  // These two lists are resized, not reserved: they hold one entry per motor record, at the
  // record's index.
  position_estimates_.resize(motors_.size());
  gripper_hold_.reserve(gripper_count);
  powered_off_.reserve(motors_.size());
  cycle_powered_off_.reserve(motors_.size());
  pv_send_joints_.reserve(arm_count);
  gripper_batch_.reserve(gripper_count);
  mit_batch_.reserve(motors_.size());
  gripper_readings_.resize(motors_.size());
  gravity_commands_.reserve(arm_count);
  gripper_hold_work_.reserve(gripper_count);
  gripper_hold_readings_.reserve(gripper_count);
  gripper_hold_side_.reserve(gripper_count);
  hold_resend_pv_.reserve(arm_count);
  hold_resend_mit_.reserve(arm_count);
  hold_side_pv_.reserve(arm_count);
  hold_side_mit_.reserve(arm_count);

  // The thread starts only after every member is ready, because `worker_loop` reads them at once.
  worker_ = std::thread([this] { worker_loop(); });
}

// `function_backend` throws for an incomplete table before the main constructor runs.
SafetyRuntime::SafetyRuntime(TessimorRuntimeConfig config, TessimorMotorApi api, void* group,
                             void* left, void* right,
                             std::vector<TessimorMotorDescriptor> descriptors,
                             int (*enable_all)(void*), int (*enable_motor)(void*),
                             bool product_grippers, TessimorMotorMaintenanceApi maintenance,
                             unsigned control_rate)
    : SafetyRuntime(config, function_backend(api, enable_all, enable_motor, maintenance), group,
                    left, right, std::move(descriptors), product_grippers, control_rate) {}

// `close` rethrows a failed disable only after `stop_worker` has run, so the second call then
// returns at once because `stop_` is set. It also covers a throw from anywhere earlier in `close`.
SafetyRuntime::~SafetyRuntime() {
  try {
    close();
  } catch (...) {
    try {
      stop_worker();
    } catch (...) {
      // Nothing more can be done in a destructor; the worker was asked to stop.
    }
  }
}

// The float is widened to double before the test: NaN fails every comparison and an infinity
// exceeds DBL_MAX, while FLT_MAX (about 3.4e38) passes.
bool SafetyRuntime::finite(float value) { return std::fabs(static_cast<double>(value)) <= DBL_MAX; }

const char* SafetyRuntime::state_name(std::uint32_t state) {
  switch (state) {
    case TESSIMOR_RUNTIME_STATE_DISCONNECTED:
      return "DISCONNECTED";
    case TESSIMOR_RUNTIME_STATE_READY:
      return "READY";
    case TESSIMOR_RUNTIME_STATE_ENABLED:
      return "ENABLED";
    case TESSIMOR_RUNTIME_STATE_RUNNING:
      return "RUNNING";
    case TESSIMOR_RUNTIME_STATE_SAFE_HOLD:
      return "SAFE_HOLD";
    case TESSIMOR_RUNTIME_STATE_FAULT:
      return "FAULT";
    case TESSIMOR_RUNTIME_STATE_DEGRADED:
      return "DEGRADED";
    case TESSIMOR_RUNTIME_STATE_SAFE_STOP:
      return "SAFE_STOP";
    case TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED:
      return "PARTIALLY_ENABLED";
    default:
      return "UNKNOWN";
  }
}

// Every code not listed here prints as "maintenance", and `record_operation_result` builds its
// fault reason from this text.
const char* SafetyRuntime::operation_name(std::uint32_t operation) {
  switch (operation) {
    case TESSIMOR_OPERATION_CONNECT:
      return "connect";
    case TESSIMOR_OPERATION_ENABLE:
      return "enable";
    case TESSIMOR_OPERATION_DISABLE:
      return "disable";
    case TESSIMOR_OPERATION_CONFIGURE_MODE:
      return "configure mode";
    case TESSIMOR_OPERATION_CLEAR_FAULTS:
      return "clear faults";
    case TESSIMOR_OPERATION_SET_ZERO:
      return "set zero";
    case TESSIMOR_OPERATION_DISCONNECT:
      return "disconnect";
    case TESSIMOR_OPERATION_COMMAND:
      return "command";
    case TESSIMOR_OPERATION_RECOVER:
      return "recover";
    case TESSIMOR_OPERATION_CANCEL_MOTION:
      return "cancel motion";
    case TESSIMOR_OPERATION_MOVE_POSE:
      return "move pose";
    case TESSIMOR_OPERATION_STOP_MOTION:
      return "stop motion";
    case TESSIMOR_OPERATION_MOVE_LINEAR:
      return "move linear";
    case TESSIMOR_OPERATION_MOVE_CIRCULAR:
      return "move circular";
    case TESSIMOR_OPERATION_START_BIMANUAL_FOLLOW:
      return "start bimanual follow";
    case TESSIMOR_OPERATION_STOP_BIMANUAL_FOLLOW:
      return "stop bimanual follow";
    case TESSIMOR_OPERATION_SET_TCP_OFFSET:
      return "set TCP offset";
    default:
      return "maintenance";
  }
}

std::uint32_t SafetyRuntime::control_mode() const {
  std::lock_guard lock(state_mutex_);
  return control_mode_;
}

std::uint32_t SafetyRuntime::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

// Takes the hardware-transaction mutex before the state mutex, as the lock order requires. It also
// refuses while a hardware transition runs.
void SafetyRuntime::configure_motor_identities(const TessimorMotorIdentity* identities,
                                               std::uint32_t count) {
  std::lock_guard hardware(hardware_mutex_);
  std::lock_guard lock(state_mutex_);
  if (state_ != TESSIMOR_RUNTIME_STATE_DISCONNECTED || hardware_transition_) {
    throw std::runtime_error("motor identities can only be configured before connect");
  }
  if (identities == nullptr || count != motors_.size()) {
    throw std::invalid_argument("motor identities must cover the complete active motor set");
  }
  // Results collect in local vectors, so a throw part-way stores nothing.
  std::vector<std::uint32_t> channels(motors_.size(), 0);
  std::vector<bool> given(motors_.size(), false);
  for (std::uint32_t i = 0; i < count; ++i) {
    const TessimorMotorIdentity& identity = identities[i];
    if (identity.struct_size != sizeof(TessimorMotorIdentity) || identity.handle == nullptr ||
        identity.channel_id > 255) {
      throw std::invalid_argument("invalid motor identity");
    }
    // `motors_.size()` marks a handle not found.
    std::size_t index = motors_.size();
    for (std::size_t m = 0; m < motors_.size(); ++m) {
      if (motors_[m].descriptor.handle == identity.handle) index = m;
    }
    // A channel may repeat across sides but not within one side. For example, channel 3 on the
    // left and channel 3 on the right is accepted.
    bool duplicate_channel = false;
    if (index < motors_.size()) {
      for (std::size_t m = 0; m < motors_.size(); ++m) {
        if (given[m] && channels[m] == identity.channel_id &&
            motors_[m].descriptor.side == motors_[index].descriptor.side) {
          duplicate_channel = true;
        }
      }
    }
    // `count` equals the motor count and each motor may be given only once, so passing this check
    // for every entry means every motor was covered.
    if (index == motors_.size() || given[index] || duplicate_channel) {
      throw std::invalid_argument(
          "motor identities contain an unknown handle or duplicate channel ID");
    }
    given[index] = true;
    channels[index] = identity.channel_id;
  }
  // Committed only after every entry passed.
  for (std::size_t m = 0; m < motors_.size(); ++m) {
    motors_[m].channel_id = channels[m];
    motors_[m].has_identity = true;
  }
}

// Arguments are checked before the lock is taken.
void SafetyRuntime::declare_motor_presence(const std::string& role, TessimorPresenceState state) {
  if (role.empty()) throw std::invalid_argument("motor role is empty");
  if (state != TESSIMOR_PRESENCE_NOT_INSTALLED && state != TESSIMOR_PRESENCE_PRESENT) {
    throw std::invalid_argument("only NotInstalled or Present may be declared before connect");
  }
  std::lock_guard lock(state_mutex_);
  if (state_ != TESSIMOR_RUNTIME_STATE_DISCONNECTED) {
    throw std::runtime_error("motor presence is fixed after the runtime connects");
  }
  // A role with a descriptor can never become NotInstalled, while redeclaring a role its current
  // state changes nothing.
  auto found = presence_.find(role);
  if (found != presence_.end()) {
    if (found->second == TESSIMOR_PRESENCE_PRESENT && state == TESSIMOR_PRESENCE_NOT_INSTALLED) {
      throw std::invalid_argument("an active motor descriptor cannot be declared NotInstalled: " +
                                  role);
    }
    found->second = state;
    return;
  }
  // A role without a descriptor may only be added as NotInstalled.
  if (state == TESSIMOR_PRESENCE_PRESENT) {
    throw std::invalid_argument("Present motor role requires an active motor descriptor: " + role);
  }
  presence_.emplace(role, state);
}

TessimorPresenceState SafetyRuntime::motor_presence(const std::string& role) const {
  std::lock_guard lock(state_mutex_);
  auto found = presence_.find(role);
  if (found == presence_.end()) throw std::invalid_argument("unknown motor role: " + role);
  return found->second;
}

void SafetyRuntime::mark_motor_faulted(void* handle) {
  std::lock_guard lock(state_mutex_);
  mark_role_faulted_locked(handle);
}

// Every handle in `roles_` has its role in `presence_` from construction, so `operator[]` finds an
// existing entry here.
void SafetyRuntime::mark_role_faulted_locked(void* handle) {
  auto role = roles_.find(handle);
  if (role == roles_.end()) return;
  presence_[role->second] = TESSIMOR_PRESENCE_FAULTED;
}

// Clears the command sources under the command-transaction mutex first, so the worker's running
// cycle finishes before its mailbox goes.
void SafetyRuntime::stop_worker() {
  {
    // The active mailbox belongs to the command-transaction mutex, so a control cycle in progress
    // finishes before the command sources are cleared.
    std::lock_guard command(command_mutex_);
    std::lock_guard lock(state_mutex_);
    // `stop_` is set only here and never cleared, so every later call returns at once.
    if (stop_) return;
    stop_ = true;
    terminate_trajectory_locked(TESSIMOR_MOTION_STATE_CANCELLED,
                                "trajectory cancelled by Runtime disconnect");
    clear_pending_arm_mailbox();
    active_mailbox_ = ArmMailbox{};
    active_planning_token_ = 0;
    ordinary_install_pending_ = false;
    grace_expired_ = false;
    stop_gravity_locked();
    gravity_phase_start_ = TimePoint{};
    reset_bimanual_follow_locked();
    protective_hold_active_ = false;
  }
  // The wake and the join come after the locks are released, so the worker can still take them
  // while it finishes.
  worker_wake_.notify_all();
  if (worker_.joinable()) worker_.join();
  // The trace is written only after the join, so no worker period appends to it meanwhile.
  write_control_trace();
  std::lock_guard lock(state_mutex_);
  state_ = TESSIMOR_RUNTIME_STATE_DISCONNECTED;
  safety_reason_.clear();
  for (SideFeedbackStatus& side : side_status_) {
    side.connected = false;
    side.healthy = false;
  }
}

// The hardware-transaction mutex stays held through the disable and the worker stop, so no host
// transaction can start in between.
void SafetyRuntime::close() {
  std::lock_guard hardware(hardware_mutex_);
  bool disable_first = false;
  {
    std::lock_guard lock(state_mutex_);
    if (stop_) return;
    if (state_ != TESSIMOR_RUNTIME_STATE_DISCONNECTED) {
      // FAULT and READY are not listed, so in them a disable runs only when none has been
      // confirmed yet.
      const bool may_be_powered =
          state_ == TESSIMOR_RUNTIME_STATE_ENABLED || state_ == TESSIMOR_RUNTIME_STATE_RUNNING ||
          state_ == TESSIMOR_RUNTIME_STATE_SAFE_HOLD || state_ == TESSIMOR_RUNTIME_STATE_DEGRADED ||
          state_ == TESSIMOR_RUNTIME_STATE_SAFE_STOP ||
          state_ == TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED;
      disable_first = !disable_confirmed_ || may_be_powered;
    }
  }
  std::string failure;
  bool failed = false;
  // Runs outside the state lock because `disable` takes its own locks. The hardware mutex is
  // recursive, so `disable` can take it again.
  if (disable_first) {
    try {
      disable();
    } catch (const std::exception& error) {
      failed = true;
      failure = error.what();
    }
  }
  // The worker stops even after a failed disable, and the disable's text is thrown afterwards.
  stop_worker();
  if (failed) throw std::runtime_error(failure);
}

void SafetyRuntime::record_operation_result(std::uint32_t operation, int code,
                                            const std::string& message,
                                            const std::vector<std::string>& details) {
  std::lock_guard lock(state_mutex_);
  last_operation_.operation = operation;
  last_operation_.code = code;
  last_operation_.message = message;
  last_operation_.details = details;
  // Motion commands, cancels and stops never become the fault reason.
  const bool motion_command = operation == TESSIMOR_OPERATION_COMMAND ||
                              operation == TESSIMOR_OPERATION_CANCEL_MOTION ||
                              operation == TESSIMOR_OPERATION_STOP_MOTION;
  // The reason is set only when a non-empty failure occurs without an emergency stop, and not for
  // code 2 while a fault is latched. For example, operation 6 with code 7 and message "x" gives
  // "set zero failed: x".
  if (!estop_ && !motion_command && code != 0 && !message.empty() &&
      !(fault_latched_ && code == 2)) {
    fault_reason_ = std::string(operation_name(operation)) + " failed: " + message;
  }
}

OperationResult SafetyRuntime::last_operation_result() const {
  std::lock_guard lock(state_mutex_);
  return last_operation_;
}

std::string SafetyRuntime::fault_reason() const {
  std::lock_guard lock(state_mutex_);
  return fault_reason_;
}

std::string SafetyRuntime::safety_reason() const {
  std::lock_guard lock(state_mutex_);
  return safety_reason_;
}

bool SafetyRuntime::fault_latched() const {
  std::lock_guard lock(state_mutex_);
  return fault_latched_;
}

bool SafetyRuntime::emergency_stop_latched() const {
  std::lock_guard lock(state_mutex_);
  return estop_;
}

bool SafetyRuntime::disable_confirmed() const {
  std::lock_guard lock(state_mutex_);
  return disable_confirmed_;
}

bool SafetyRuntime::protective_hold_active() const {
  std::lock_guard lock(state_mutex_);
  return protective_hold_active_;
}

std::vector<std::string> SafetyRuntime::faulted_roles() const {
  std::lock_guard lock(state_mutex_);
  return faulted_roles_;
}

std::vector<std::string> SafetyRuntime::unconfirmed_disable_roles() const {
  std::lock_guard lock(state_mutex_);
  return unconfirmed_disable_roles_;
}

SideFeedbackStatus SafetyRuntime::side_status(std::uint8_t side) const {
  std::lock_guard lock(state_mutex_);
  return side_status_.at(side);
}

std::uint32_t SafetyRuntime::feedback_miss_count() const {
  std::lock_guard lock(state_mutex_);
  return feedback_miss_count_;
}

std::uint32_t SafetyRuntime::send_failure_count() const {
  std::lock_guard lock(state_mutex_);
  return send_failure_count_;
}

void SafetyRuntime::notify_worker() { worker_wake_.notify_all(); }

// A linear scan over at most 32 records; null for an unknown handle.
const MotorRecord* SafetyRuntime::find_motor(void* motor) const {
  for (const MotorRecord& record : motors_) {
    if (record.descriptor.handle == motor) return &record;
  }
  return nullptr;
}

const std::string& SafetyRuntime::role_of(void* motor) const {
  // A function-local static, so the reference returned for an unknown handle stays valid.
  static const std::string kUnknown = "unknown arm motor";
  auto found = roles_.find(motor);
  return found == roles_.end() ? kUnknown : found->second;
}

}  // namespace tessimor
