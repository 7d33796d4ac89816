#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/motor_backend.h"
#include "runtime/motor_position_estimate.h"
#include "runtime/native_trajectory.h"
#include "runtime/runtime_types.h"
#include "runtime/trajectory_control.h"
#include "tessimor_runtime.h"

namespace tessimor {

/// The safety runtime: every motor command of the system passes through it. It owns the
/// configuration, the motor records, the state machine, the worker thread with its watchdogs and
/// feedback-health checks, and the command and motion state of motion control.
///
/// Locks, always taken in this order: hardware-transaction mutex (recursive; whole hardware
/// transactions), command-transaction mutex (a worker control cycle, READY poll or health check; a
/// command transaction; the active mailbox), state mutex (state, flags, deadlines, counters, texts,
/// reports, motions, presence), mailbox mutex (the pending mailbox). No thread takes an earlier
/// lock while holding a later one.
///
/// Public operations throw `std::invalid_argument` for bad arguments, `std::runtime_error` for
/// refusals and failed transactions and `std::logic_error` for misuse of the command-transaction
/// protocol. Operations run on the worker thread return false and fill an error text instead.
class SafetyRuntime {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = RuntimeTimePoint;
  using MotorRecord = tessimor::MotorRecord;
  using ArmMailbox = tessimor::ArmMailbox;
  using JointControlConfig = tessimor::JointControlConfig;
  using MissingMotor = tessimor::MissingMotor;
  using FeedbackSideResult = tessimor::FeedbackSideResult;
  using TrajectoryControl = tessimor::TrajectoryControl;
  using TrajectorySegment = tessimor::TrajectorySegment;
  using GravityArm = tessimor::GravityArm;

  /// Largest number of finished motions whose status stays available.
  static constexpr std::size_t kMotionArchiveCapacity = 128;

  /// Builds a runtime in DISCONNECTED and starts its worker thread; nothing is sent to a motor.
  /// `control_rate` in Hz, 0 meaning 500. Throws `std::invalid_argument` with the reason for a
  /// null group context or backend, an invalid configuration or motor set, or a missing side
  /// context of an active side.
  SafetyRuntime(TessimorRuntimeConfig config, std::shared_ptr<MotorBackend> backend, void* group,
                void* left, void* right, std::vector<TessimorMotorDescriptor> descriptors,
                bool product_grippers, unsigned control_rate);

  /// Builds the runtime over a driver's C function tables (see `FunctionMotorBackend`). Throws
  /// `std::invalid_argument` "Tessimor runtime motor API is incomplete" when a table entry other
  /// than `get_transport_health` is null, then as the main constructor.
  SafetyRuntime(TessimorRuntimeConfig config, TessimorMotorApi api, void* group, void* left,
                void* right, std::vector<TessimorMotorDescriptor> descriptors,
                int (*enable_all)(void*), int (*enable_motor)(void*), bool product_grippers,
                TessimorMotorMaintenanceApi maintenance, unsigned control_rate);

  /// Closes the runtime; when closing fails the worker is stopped anyway. Never throws.
  ~SafetyRuntime();

  SafetyRuntime(const SafetyRuntime&) = delete;
  SafetyRuntime& operator=(const SafetyRuntime&) = delete;

  // ---- Object, configuration and teardown ----------------------------------------------------

  /// The one finiteness test: false for NaN and both infinities.
  static bool finite(float value);
  /// Printed name of a `TessimorRuntimeState`; "UNKNOWN" for other values.
  static const char* state_name(std::uint32_t state);
  /// Name of a `TessimorRuntimeOperation`; "maintenance" for other values.
  static const char* operation_name(std::uint32_t operation);

  /// Control mode (`TessimorControlMode`), under the state mutex.
  std::uint32_t control_mode() const;
  /// Runtime state (`TessimorRuntimeState`), under the state mutex.
  std::uint32_t state() const;
  /// Control rate in Hz after construction (0 became 500).
  unsigned control_rate() const { return control_rate_; }
  /// The configuration as constructed; fixed for the runtime's life, so read without a lock.
  const TessimorRuntimeConfig& config() const { return config_; }

  /// Stores one CAN channel identity per motor; only before connect. Takes the hardware-transaction
  /// and state mutexes. Throws `std::runtime_error` after connect, `std::invalid_argument` for an
  /// incomplete, malformed or duplicate list (nothing is stored then).
  void configure_motor_identities(const TessimorMotorIdentity* identities, std::uint32_t count);
  /// Declares a role NotInstalled or Present before connect.
  void declare_motor_presence(const std::string& role, TessimorPresenceState state);
  /// Presence of a role; throws `std::invalid_argument` for an unknown role.
  TessimorPresenceState motor_presence(const std::string& role) const;
  /// Marks the role of a motor faulted; an unknown handle changes nothing. Takes the state mutex.
  void mark_motor_faulted(void* handle);

  /// Stops the worker for good: ends the motions, clears every command source, joins the worker,
  /// writes the control trace and enters DISCONNECTED. Called without any runtime lock held.
  void stop_worker();
  /// Disables the motors when they may be powered, then stops the worker; a failed disable is
  /// thrown as `std::runtime_error` after the worker has stopped. A second call returns at once.
  void close();
  /// Same as `close()`.
  void disconnect() { close(); }

  // ---- Operation results -----------------------------------------------------------------------

  /// Records an operation's outcome; a failure may become the fault reason. Takes the state mutex.
  void record_operation_result(std::uint32_t operation, int code, const std::string& message,
                               const std::vector<std::string>& details);
  /// Copy of the last operation result, under the state mutex.
  OperationResult last_operation_result() const;

  // ---- Diagnostics read under the state mutex ---------------------------------------------------

  std::string fault_reason() const;
  std::string safety_reason() const;
  bool fault_latched() const;
  bool emergency_stop_latched() const;
  bool disable_confirmed() const;
  bool protective_hold_active() const;
  std::vector<std::string> faulted_roles() const;
  std::vector<std::string> unconfirmed_disable_roles() const;
  /// Copy of one side's feedback status (side 0 or 1).
  SideFeedbackStatus side_status(std::uint8_t side) const;
  /// Consecutive failed feedback checks counted by the worker.
  std::uint32_t feedback_miss_count() const;
  /// Consecutive failed arm or hold sends.
  std::uint32_t send_failure_count() const;

  // ---- Connect and fresh feedback ---------------------------------------------------------------

  /// Reads fresh feedback from every motor and enters READY, or FAULT on a motor fault status or a
  /// latched emergency stop; does nothing outside DISCONNECTED. Holds the hardware-transaction
  /// mutex. Throws `std::runtime_error` when the feedback transaction fails (state unchanged) or
  /// the runtime was closed.
  void connect();
  /// Copy of the last connect report, under the state mutex.
  TessimorConnectReport last_connect_report() const;
  /// One feedback request per active side on its own thread, merged left first into `missing` and
  /// `error` (appended). True when every active side returned 0. Takes no runtime mutex.
  bool request_feedback_parallel(std::uint32_t timeout_ms, std::vector<MissingMotor>& missing,
                                 std::string& error, std::array<FeedbackSideResult, 2>* results);
  /// Checks that the latest feedback of every motor is complete, fresh, from the configured motor
  /// and finite, and records each side's feedback status. Takes the state mutex for its updates.
  bool validate_fresh_feedback_snapshot(const std::vector<MissingMotor>& missing,
                                        std::string& error, TessimorConnectReport* report);
  /// `request_feedback_parallel` with the feedback timeout, then
  /// `validate_fresh_feedback_snapshot`, both writing into `error`; true when both passed.
  bool request_fresh_snapshot(std::vector<MissingMotor>& missing, std::string& error);

  // ---- Enable, disable and emergency stop -------------------------------------------------------

  /// Powers the motors in `mode` (1 PV, 2 MIT), holds them where they are and confirms them enabled
  /// within the enable grace. Holds the hardware-transaction mutex. Throws `std::invalid_argument`
  /// for another mode, `InvalidRuntimeState` outside READY and PARTIALLY_ENABLED, with a latched
  /// fault or during a hardware transaction, and `std::runtime_error` when the enable failed (the
  /// runtime is then in FAULT and the motors were disabled again).
  void enable(std::uint32_t mode);
  /// Copy of the last enable report, under the state mutex.
  EnableReport last_enable_report() const;

  /// Cancels all motion, disables every motor, confirms it from feedback and clears every command
  /// source; READY, or FAULT when a fault was latched before or the confirmation failed. Holds the
  /// hardware-transaction mutex. Throws `std::runtime_error` in DISCONNECTED and when not every
  /// motor was confirmed disabled.
  void disable();
  /// Disable core shared by every disabling path: optional gripper hold, barrier, disable passes on
  /// one thread per side, confirmation with one retry, report. The caller has set the
  /// hardware-transition flag and holds neither the command-transaction nor the state mutex.
  bool disable_hardware(bool keep_grippers_held, std::string& error);
  /// Drains the controller group and needs one complete feedback answer from every active side.
  /// The caller holds the command-transaction mutex.
  bool establish_disable_barrier(std::string& error);
  /// Copy of the last disable report, under the state mutex.
  DisableReport last_disable_report() const;

  /// Latches an emergency-stop fault and holds the arms at their current positions; never disables
  /// the motors. A stop called during an enable confirmation ends that enable at once through its
  /// rollback, which disables the motors it was powering, and then runs. Throws
  /// `std::runtime_error` when the hold is unavailable or its first send fails (the fault stays
  /// latched).
  void estop();

  // ---- Faults, protective hold and feedback health ----------------------------------------------

  /// Enters FAULT with a latched fault, ends the motions as faulted, drops every command source
  /// and, as asked, prepares the protective hold and/or disables the motors. With `yield_to_host`
  /// (the worker's escalations of its own earlier decisions) nothing happens once a host
  /// transaction has taken over (`host_took_over_locked`). Called with no runtime mutex held; never
  /// throws for hardware problems.
  void enter_fault(const std::string& reason, bool disable_hardware, bool protective_hold,
                   bool yield_to_host = false);
  /// True while a host transaction runs (hardware-transition flag) or once one has moved the
  /// runtime to READY or DISCONNECTED; the worker then drops what it decided before. State mutex
  /// held.
  bool host_took_over_locked() const;
  /// Builds the hold lists at the positions where the motors stand now (each motor's
  /// `MotorPositionEstimate`; a motor never heard from at its last command); true when the current
  /// mode's list is not empty. `error` receives the reasons of motors left out. Takes the
  /// command-transaction mutex.
  bool prepare_protective_hold(std::string& error);
  /// `prepare_protective_hold` for a caller that holds the command-transaction mutex.
  bool prepare_protective_hold_locked(std::string& error);
  /// Records an arm batch that was just sent successfully as the last one and carries each of its
  /// motors' position estimate through the motor's latest feedback to the batch. Reads the backend
  /// with the command-transaction mutex held, then takes the state mutex.
  void remember_sent_batch(const std::vector<TessimorPosVelCommand>& batch);
  void remember_sent_batch(const std::vector<TessimorMitCommand>& batch);
  /// Sends the prepared hold once (true when nothing had to be sent in the present state). Called
  /// with no runtime mutex held.
  bool send_safe_hold_once(std::string& error);
  /// The backend's error text of this thread, or `fallback` when it has none.
  std::string motor_error(const std::string& fallback) const;

  /// Asks the backend for each active side's transport health and records it.
  bool refresh_transport_health(std::string& error);
  /// One snapshot entry per motor record; reads the backend only and takes no mutex.
  std::vector<TessimorMotorFeedbackHealth> collect_motor_feedback_health() const;
  /// The feedback-health check: true when every motor is healthy; `error` (empty on entry) holds
  /// the reasons otherwise. Never changes the runtime state.
  bool refresh_feedback_health(bool expect_disabled, bool allow_enabled_grippers,
                               std::string& error, bool* delay_only);
  /// Scope of the entries' issues: 0 none, 1 one motor, 2 several, 3 left, 4 right, 5 both sides.
  /// The caller holds the state mutex.
  int classify_feedback_issue_scope(const std::vector<TessimorMotorFeedbackHealth>& entries) const;
  /// Records a failed feedback exchange of one active side.
  void report_feedback_failure(std::uint8_t side, const std::string& message);

  // ---- Health record -------------------------------------------------------------------------

  /// One consistent snapshot of the runtime's condition for the host. Takes the command-transaction
  /// mutex, then the state mutex, for the whole snapshot; reads the backend, changes nothing.
  TessimorRuntimeHealth health() const;

  // ---- Maintenance operations ------------------------------------------------------------------

  // Each maintenance operation also hands its own result message (empty on success) to
  // `message` when given: the recorded last operation may already be another thread's.

  /// Configures native control mode `mode` (1 PV, 2 MIT) on every motor while all motors stand
  /// still; only in READY. Returns the maintenance result code (0 success, see
  /// `run_motor_maintenance`) and records it as operation 4. Holds the hardware-transaction and
  /// command-transaction mutexes; throws nothing of its own.
  int configure_mode(int mode, std::string* message = nullptr);
  /// `configure_mode` right after connect: no stationary check; a failure that faults the runtime
  /// makes the fault reason "connect detected mode configuration failure[: <message>]".
  int configure_mode_for_connect(int mode, std::string* message = nullptr);
  /// Clears every motor's drive fault (accepted in READY, and in FAULT without an emergency stop),
  /// then configures the current control mode again; operation 5.
  int clear_faults(std::string* message = nullptr);
  /// Sets every motor's zero at its present position while the motors stand still; operation 6.
  int set_zero(std::string* message = nullptr);
  /// Sets the native mode of `mode` on every motor, one thread per active side, then the
  /// communication timeout when the backend offers one. 0, 7 (failed motors appended to `error` and
  /// `details`) or 9 (no mode configuration). The caller holds the hardware-transaction mutex.
  int configure_hardware_mode(std::uint32_t mode, std::string& error,
                              std::vector<std::string>& details);

  // ---- Motor power by role ---------------------------------------------------------------------

  /// The name under which motor power batches know a motor: its descriptor role without a leading
  /// "left/" or "right/" of its side, with "l-" or "r-" in front unless it is already there.
  std::string stable_motor_role(const MotorRecord& record) const;
  /// The first motor whose stable role is `role`; null for an empty role (all motors). Throws
  /// `std::invalid_argument` "unknown motor role: <role>".
  const MotorRecord* resolve_motor_role(const std::string& role) const;
  /// From the backend's cached states: 0 undetermined, 1 all disabled, 2 all enabled, 3 mixed; of
  /// one record or, for null, of every motor. Takes no lock.
  unsigned cached_motor_power_state(const MotorRecord* record) const;
  /// Enables (held where they stand) or disables 1..32 motors named by stable role as one hardware
  /// transaction; never leads to ENABLED. Argument and state refusals throw
  /// (`std::invalid_argument`, `std::runtime_error`) before anything changes; every later failure
  /// is reported in the returned record.
  TessimorMotorPowerReport set_motor_power_batch(const std::vector<std::string>& roles,
                                                 bool enable);
  /// One-role batch: 2 (enabled) or 1 (disabled); throws `std::runtime_error` with the report's
  /// message when the batch failed.
  unsigned set_motor_power(const std::string& role, bool enable);
  /// Power state of one role (empty: all motors) after a fresh feedback check in READY and
  /// PARTIALLY_ENABLED; READY or PARTIALLY_ENABLED follows the motors then.
  unsigned motor_power_state(const std::string& role);

  // ---- Recover ---------------------------------------------------------------------------------

  /// Brings the product from any condition back to READY with every motor disabled and fault-free,
  /// after driving every arm joint to its calibrated zero. Holds the hardware-transaction mutex
  /// throughout. Throws `std::runtime_error` on refusal (state unchanged) or failure (FAULT with a
  /// latched fault, motors disabled as far as possible). Records operation 9.
  void recover();

  // ---- Arm commands
  // -------------------------------------------------------------------------------

  /// Installs one joint configuration per arm motor; only before connect.
  void configure_joints(const TessimorJointControlConfig* configs, std::uint32_t count);
  /// Separates the outer and the commanded position range of every configured joint; only before
  /// connect.
  void configure_joint_safety_limits(const TessimorJointSafetyLimits* limits, std::uint32_t count);
  /// Configuration of an arm motor; throws `std::runtime_error` when it has none.
  const JointControlConfig& joint_config(void* motor) const;

  /// Raw PV set of every arm motor into the pending mailbox; `lifetime` 1 or 2.
  void submit_pos_vel_ex(const TessimorPosVelCommand* commands, std::uint32_t count,
                         std::uint32_t lifetime);
  /// Watchdog-supervised raw PV set.
  void submit_pos_vel(const TessimorPosVelCommand* commands, std::uint32_t count) {
    submit_pos_vel_ex(commands, count, TESSIMOR_COMMAND_LIFETIME_WATCHDOG);
  }
  /// Raw MIT set of every arm motor into the pending mailbox; `lifetime` 1 or 2.
  void submit_mit_ex(const TessimorMitCommand* commands, std::uint32_t count,
                     std::uint32_t lifetime);
  /// Watchdog-supervised raw MIT set.
  void submit_mit(const TessimorMitCommand* commands, std::uint32_t count) {
    submit_mit_ex(commands, count, TESSIMOR_COMMAND_LIFETIME_WATCHDOG);
  }

  /// Draws the next arm command generation (atomic; the first is 1).
  std::uint64_t next_arm_generation();
  /// A promoting raw command set of `lifetime` with a new generation and no commands yet.
  ArmMailbox new_raw_mailbox(std::uint32_t lifetime);
  /// Makes `mailbox` the pending set once the runtime accepts raw commands in `mode`, ending a
  /// completed motion as cancelled first; throws std::runtime_error with `follow_refusal` while
  /// bimanual follow runs and with `mode_refusal` in the other mode. Takes the command-transaction,
  /// state and mailbox mutexes, then wakes the worker.
  void install_raw_mailbox(ArmMailbox mailbox, std::uint32_t mode, const char* follow_refusal,
                           const char* mode_refusal);

  /// Checks a command value against the motor's joint configuration (or gripper bounds).
  void validate_position_velocity_torque(void* motor, float position, float velocity,
                                         float torque) const;
  /// Refuses a motion command in the present state; the caller holds the state mutex.
  void require_state_for_command(bool allow_gravity, bool allow_trajectory,
                                 std::uint64_t planning_token) const;
  /// Checks that a command set names exactly the expected arm (or gripper) motors.
  void validate_motor_set(const TessimorPosVelCommand* commands, std::uint32_t count,
                          bool gripper) const;
  void validate_motor_set(const TessimorMitCommand* commands, std::uint32_t count,
                          bool gripper) const;

  /// MIT torque limiter: scales kp, kd and feedforward torque of commands whose predicted torque
  /// exceeds `limit_scale` x the joint's torque limit. Every motor must report enabled, except
  /// that `accept_disabled` (the enable confirmation) lets a motor that is not enabled yet (status
  /// 0) be limited from its feedback too. Worker thread, command-transaction mutex.
  bool prepare_mit_torque_limited_commands(const std::vector<TessimorMitCommand>& commands,
                                           std::vector<TessimorMitCommand>& limited,
                                           TessimorMitTorqueLimitStats& stats, std::string& error,
                                           float limit_scale, bool accept_disabled) const;
  /// Copy of the statistics of the last sent MIT batch, under the state mutex.
  TessimorMitTorqueLimitStats mit_torque_limit_stats() const;

  /// One control period (worker thread). True when the period is done; false with `error` when it
  /// failed. Throws `std::runtime_error` for an internally inconsistent ordinary command.
  bool run_arm_control_cycle(TimePoint now, bool with_grippers, std::string& error);
  /// RUNNING -> DEGRADED with `reason` as safety reason.
  void enter_degraded(const std::string& reason);
  /// Protective hold and SAFE_STOP; false with `error` when no hold could be prepared or the state
  /// no longer allows a safe stop (READY, DISCONNECTED, FAULT, or a hardware transaction running).
  /// Called with no runtime mutex held.
  bool enter_safe_stop(const std::string& reason, std::string& error);

  // ---- Command transactions, planning tokens and motion status ---------------------------------

  /// Locks the command-transaction mutex and returns the owning lock.
  std::unique_lock<std::mutex> begin_command_transaction();
  /// Hands out a planning token inside a command transaction; throws `std::logic_error` when the
  /// lock does not own this runtime's command-transaction mutex, and the admission refusals.
  std::uint64_t begin_command_planning(const std::unique_lock<std::mutex>& transaction,
                                       bool allow_running_motion);
  /// Returns a planning token; a stale or zero token does nothing. Never throws.
  void cancel_command_planning(std::uint64_t token) noexcept;
  /// Status record of a motion; the caller holds the state mutex.
  static TessimorMotionStatus motion_status_locked(const TrajectoryControl& control);
  /// Status of the active, a queued or an archived motion; "motion id is not available" otherwise.
  TessimorMotionStatus motion_status(std::uint64_t motion_id) const;
  /// Status of the active motion.
  TessimorMotionStatus motion_status() const;
  /// True when no motion is queued and the active one is none or completed.
  bool motion_arrived() const;

  // ---- Motion queue operations used by the core -------------------------------------------------

  /// Appends a finished motion's status to the archive (id 0 is never archived). State mutex held.
  void archive_trajectory_locked(const TrajectoryControl& control);
  /// Ends the active motion with `motion_state` (3 or 4) and cancels every queued one; the arm
  /// keeps its last command, or the motion's start when no period of it ran, as a persistent hold.
  /// Command-transaction and state mutexes held.
  void terminate_trajectory_locked(std::uint32_t motion_state, const std::string& reason);
  /// Ends a completed motion (holding its last sample) as cancelled with `reason`, so that its
  /// arrival check cannot reopen it over whatever takes over the arm next; does nothing otherwise.
  /// Caller holds the command-transaction and state mutexes (it rewrites the active mailbox).
  void end_completed_motion_locked(const std::string& reason);
  /// Terminates as faulted and records the last operation result with code 7. Takes the state
  /// mutex.
  void fault_trajectory(const std::string& reason);
  /// Makes `control` the active motion at `now`. State mutex held.
  void activate_trajectory_locked(TrajectoryControl control, TimePoint now);

  // ---- Motions: start, planned reference and cancellation ---------------------------------------

  /// Validates `request` (logical joint values), builds its segments and starts it as the active
  /// motion, or, when `queued` and a motion runs, appends it to the motion queue (at most 64).
  /// `transaction` must own this runtime's command-transaction mutex and `planning_token` must be
  /// the runtime's current token (0 when none is out); it is released on success. Takes the state
  /// mutex and reads every joint's feedback. Returns the new motion id. Throws
  /// `std::invalid_argument` for the request's content, `std::logic_error` for a foreign
  /// transaction and `std::runtime_error` for the runtime's state, a full queue and feedback.
  std::uint64_t start_trajectory(NativeTrajectoryRequest request,
                                 const std::unique_lock<std::mutex>& transaction, bool queued,
                                 std::uint64_t planning_token);
  /// End point of `motion`: the end of its last segment with zero velocities and accelerations, or
  /// an empty sample (not `from_motion`) when its plan is empty or inconsistent. State mutex held.
  static NativeTrajectorySample trajectory_final_sample_locked(const TrajectoryControl& motion);
  /// Reference of the running motion at `now` (logical, the motion's joint order); an empty sample
  /// (not `from_motion`) when no motion runs. State mutex held.
  NativeTrajectorySample trajectory_sample_locked(TimePoint now) const;
  /// `trajectory_sample_locked` at the current time; takes the state mutex.
  NativeTrajectorySample trajectory_sample() const;
  /// Where the arms are supposed to be: the running motion's reference now, else the arm command
  /// the worker executes, mapped to the logical values of `joints`. Inside a command transaction;
  /// takes the state mutex. Throws `std::logic_error` for a foreign transaction,
  /// `std::invalid_argument` for no joints or an invalid joint, `std::runtime_error` when the arm
  /// command is missing or does not cover the joints.
  NativeTrajectorySample planned_arm_sample(const std::vector<NativeTrajectoryJoint>& joints,
                                            const std::unique_lock<std::mutex>& transaction) const;
  /// Where the queue ends: the end point of the last queued motion, else of the running or
  /// completed one, else `planned_arm_sample`. Inside a command transaction; throws as that.
  NativeTrajectorySample planned_trajectory_tail_sample(
      const std::vector<NativeTrajectoryJoint>& joints,
      const std::unique_lock<std::mutex>& transaction) const;
  /// Cancels the running motion and every queued one ("all motions cancelled"). Takes the
  /// command-transaction and the state mutex.
  void cancel_all_motions();
  /// Cancels the running motion (and with it the queue) or one queued motion, whose successor then
  /// starts with a bridge from the predecessor's end. A finished or archived motion is left as it
  /// is. Takes the command-transaction and the state mutex. Throws `std::invalid_argument` for id
  /// 0, an unknown id or a bridge outside the joints' limits, `std::runtime_error` when the
  /// successor cannot be bridged; nothing changes then.
  void cancel_motion(std::uint64_t motion_id);

  // ---- Ordinary joint position commands -----------------------------------------------------

  /// Targets of an ordinary command: (motor handle, position in rad, motor sign), in command order.
  using JointTargets = std::vector<std::pair<void*, float>>;

  /// Reference velocity (rad/s) for a speed percent 0..100: the percent of the slowest joint's
  /// velocity limit, capped at 200 deg/s in MIT. Throws `std::invalid_argument` for another
  /// percent, `std::runtime_error` without joint configurations.
  float ordinary_velocity_from_percent(std::uint32_t mode, float percent) const;
  /// Installs an ordinary command toward `targets` as the persistent active arm command, continuing
  /// the reference of a running ordinary command. `transaction` is the caller's command
  /// transaction or null (one is opened then, waiting for the worker's cycle); a non-zero
  /// `planning_token` needs the caller's transaction and is used up. The per-joint limits are both
  /// given or both null (PV only). Takes the state mutex and reads every joint's feedback. Throws
  /// `std::invalid_argument` for bad arguments, `std::logic_error` for transaction misuse and
  /// `std::runtime_error` for refusals; nothing is installed then.
  void install_joint_position(std::uint32_t mode, const JointTargets& targets,
                              float max_reference_velocity, float max_reference_acceleration,
                              float pv_velocity_limit,
                              const std::unique_lock<std::mutex>* transaction,
                              std::uint64_t planning_token,
                              const std::vector<float>* joint_velocity_limits,
                              const std::vector<float>* joint_acceleration_limits, bool direct);
  /// Ordinary MIT move whose reference steps at `velocity` rad/s.
  void set_joint_mit(const TessimorJointMitTarget* targets, std::uint32_t count, float velocity);
  /// MIT targets sent at once with the direct gains.
  void set_joint_mit_direct(const TessimorJointMitTarget* targets, std::uint32_t count);
  /// `set_joint_mit` inside the caller's command transaction with its planning token.
  void set_joint_mit_planned(const TessimorJointMitTarget* targets, std::uint32_t count,
                             float velocity, const std::unique_lock<std::mutex>& transaction,
                             std::uint64_t planning_token);
  /// `set_joint_mit_direct` inside the caller's command transaction with its planning token.
  void set_joint_mit_direct_planned(const TessimorJointMitTarget* targets, std::uint32_t count,
                                    const std::unique_lock<std::mutex>& transaction,
                                    std::uint64_t planning_token);
  /// `set_joint_mit` at a speed percent.
  void set_joint_mit_speed(const TessimorJointMitTarget* targets, std::uint32_t count,
                           float percent);
  /// Ordinary PV move: reference velocity (rad/s), acceleration (rad/s^2), PV velocity limit.
  void set_joint_pv(const TessimorJointPvTarget* targets, std::uint32_t count, float velocity,
                    float acceleration, float velocity_limit);
  /// Ordinary PV move at 6 rad/s^2.
  void set_joint_pv(const TessimorJointPvTarget* targets, std::uint32_t count, float velocity,
                    float velocity_limit);
  /// Ordinary PV move at 6 rad/s^2 limited to `velocity`.
  void set_joint_pv(const TessimorJointPvTarget* targets, std::uint32_t count, float velocity);
  /// `set_joint_pv` inside the caller's command transaction with its planning token.
  void set_joint_pv_planned(const TessimorJointPvTarget* targets, std::uint32_t count,
                            float velocity, float acceleration, float velocity_limit,
                            const std::unique_lock<std::mutex>& transaction,
                            std::uint64_t planning_token);
  /// `set_joint_pv` at a speed percent.
  void set_joint_pv_speed(const TessimorJointPvTarget* targets, std::uint32_t count, float percent);
  /// Ordinary PV move with per-joint velocity (rad/s) and acceleration (rad/s^2) limits, one per
  /// target.
  void set_joint_pv_profile(const TessimorJointPvTarget* targets, std::uint32_t count,
                            const std::vector<float>& velocity,
                            const std::vector<float>& acceleration);
  /// `set_joint_pv_profile` inside the caller's command transaction with its planning token.
  void set_joint_pv_profile_planned(const TessimorJointPvTarget* targets, std::uint32_t count,
                                    const std::vector<float>& velocity,
                                    const std::vector<float>& acceleration,
                                    const std::unique_lock<std::mutex>& transaction,
                                    std::uint64_t planning_token);
  /// Changes the shared limits of the running ordinary PV command; nothing without one. Takes the
  /// command-transaction mutex.
  void update_joint_pv_motion_limits(float max_reference_velocity, float max_reference_acceleration,
                                     float pv_velocity_limit);
  /// Replaces the per-joint limits of the running per-joint ordinary PV command at once; nothing
  /// without one. Takes the command-transaction mutex.
  void update_joint_pv_profile_limits(const std::vector<float>& velocity,
                                      const std::vector<float>& acceleration);

  // ---- Grippers ------------------------------------------------------------------------------

  /// Binds every gripper motor to a built-in gripper product profile and copies the profile into
  /// its record; the last profile's fault action becomes `fault_gripper_hold`. Only before connect.
  /// Throws `std::invalid_argument` for the bindings, `std::runtime_error` after connect.
  void configure_gripper_products(const TessimorGripperProductBinding* bindings, unsigned count);
  /// Replaces force levels 1 ... 10 of every gripper (level 5 becomes active). Only before connect.
  void configure_gripper_force_profiles(const TessimorGripperForceProfile* profiles,
                                        unsigned count);
  /// New opening targets of every gripper in `mode` (`TessimorGripperMode`); allowed during
  /// gravity compensation, refused while a motion runs or a planning token is out. Takes the
  /// command-transaction and state mutexes and wakes the worker.
  void set_gripper_commands(const TessimorGripperCommand* commands, unsigned count, int mode);
  /// Openings only: speed 1000, force level 5, PROTECTED.
  void set_gripper_openings(const TessimorGripperTarget* targets, unsigned count);
  /// Force level of the gripper on `side` (0 left, 1 right), under the state mutex.
  int gripper_force_level(std::uint8_t side) const;
  /// Raw MIT commands for one to all grippers, sent at once. A failed send is counted and answered
  /// by the current-position safe hold, else a fault with protective hold; then throws
  /// `std::runtime_error` with the send error.
  void submit_gripper_mit(const TessimorMitCommand* commands, unsigned count);
  /// Holds the arms at their present positions in SAFE_HOLD with `reason` as safety reason; false
  /// with the reason in `error` (nothing changed) when the positions cannot be captured. Takes the
  /// state, then the command-transaction mutex.
  bool enter_safe_hold_from_feedback(const std::string& reason, std::string& error);

  /// Force profile of the gripper's active level; throws `std::runtime_error` without one.
  static const MotorRecord::GripperForceProfile& active_gripper_profile(const MotorRecord& gripper);
  /// 10 in DIRECT mode at a force level other than 0, else 1.
  static float gripper_gain_scale(const MotorRecord& gripper);
  /// Opening limited to 0 ... 1000.
  static float clamp_opening(float opening);
  /// Motor position (rad) of an opening of `gripper`.
  static float opening_to_position(const MotorRecord& gripper, float opening);
  /// Opening 0 ... 1000 of a motor position of `gripper`.
  static float position_to_opening(const MotorRecord& gripper, float position);

  // ---- Gravity compensation and bimanual follow -----------------------------------------------

  /// Builds one robot model per bound arm side and maps its joint1 ... joint7 motors. Only before
  /// connect; takes the hardware-transaction, command-transaction and state mutexes.
  void configure_gravity_products(const TessimorGravityProductBinding* bindings, unsigned count);
  /// Starts entering gravity compensation (MIT only); `config` may be null for the defaults.
  /// Throws `std::invalid_argument` for the config, `std::runtime_error` for refusals.
  void start_gravity_compensation(const TessimorGravityCompensationConfig* config);
  /// Starts leaving gravity compensation toward a hold at the present positions; nothing when off.
  void stop_gravity_compensation();
  /// Copy of the gravity status, under the state mutex.
  TessimorGravityCompensationStatus gravity_compensation_status() const;
  /// Starts bimanual follow of the other arm after `leader_side` (0 or 1) from the ordinary hold.
  void start_bimanual_follow(unsigned leader_side);
  /// Ends bimanual follow with both arms held at their present positions; nothing when off.
  void stop_bimanual_follow();
  /// Copy of the follow status, under the state mutex.
  TessimorBimanualFollowStatus bimanual_follow_status() const;

 private:
  friend class SafetyRuntimeTestPeer;

  struct CycleSnapshot;
  struct TickPlan;

  // Construction and worker.
  void worker_loop();
  void notify_worker();
  bool side_active(std::uint8_t side) const { return side == 0 ? left_active_ : right_active_; }
  void* side_context(std::uint8_t side) const { return side == 0 ? left_ : right_; }
  std::chrono::nanoseconds ready_poll_period() const;
  void run_tick(const TickPlan& plan, TimePoint now);
  bool run_ready_poll(std::string& error);
  bool run_health_check(bool& ran, std::string& error);
  void handle_hold_resend();
  void safe_stop_or_fault(const std::string& reason, const std::string& fault_prefix);

  // Connect, enable and disable helpers.
  void reset_side_status_locked(std::uint8_t side);
  void initialize_enabled_state(std::uint32_t mode);
  bool send_initial_hold(std::uint32_t mode, std::string& error);
  bool confirm_enabled_feedback(TimePoint deadline, std::vector<MissingMotor>& missing,
                                std::string& error);
  /// False with the reason in `error` once the worker has moved the runtime out of ENABLED during
  /// the enable confirmation (a safe stop or fault). State mutex held.
  bool still_enabled_locked(std::string& error) const;
  void update_enable_report(bool succeeded, bool rollback_confirmed,
                            const std::vector<MissingMotor>& missing, const std::string& message);
  [[noreturn]] void refuse_enable(std::uint32_t state, bool fault_latched, bool transition);
  void software_only_enable(std::uint32_t mode);
  void fail_enable(const std::string& failure, const std::vector<MissingMotor>& missing);
  void disable_pass(const std::vector<const MotorRecord*>& set, std::vector<void*>& accepted,
                    std::string& error);
  std::vector<const MotorRecord*> confirm_disabled(const std::vector<const MotorRecord*>& set,
                                                   std::string& feedback_text);
  void update_disable_report(bool confirmed, bool barrier_established,
                             const std::vector<MissingMotor>& unconfirmed,
                             const std::vector<void*>& first_pass_accepted,
                             const std::vector<void*>& retry_accepted, bool retried,
                             bool grippers_kept_held, const std::string& message);
  /// Empties the protective hold and the last sent batches it falls back on. State mutex held.
  void drop_protective_hold_locked();
  /// `drop_protective_hold_locked`, then empties both mailboxes and stops gravity compensation and
  /// bimanual follow. Command-transaction and state mutexes held.
  void release_arm_commands_locked();
  void clear_command_state_locked();
  void stop_gravity_locked();
  void set_side_error_locked(std::uint8_t side, const std::string& message, bool command_error);
  void mark_role_faulted_locked(void* handle);

  // Maintenance helpers (maintenance transaction: hardware-transaction and command-transaction
  // mutexes held).
  /// Also hands the result message it records to `message` when given.
  int run_motor_maintenance(std::uint32_t operation, std::uint32_t mode, bool require_stationary,
                            std::string* message);
  int maintenance_precheck(std::uint32_t operation, std::string& error,
                           std::vector<std::string>& details, bool require_stationary,
                           bool& transition_owned);
  int finish_maintenance(std::uint32_t operation, int code, const std::string& message,
                         const std::vector<std::string>& details, bool fault,
                         bool transition_owned);
  /// Fresh feedback from every motor (4 with the silent motors' roles otherwise), then every
  /// motor's state must be usable and `acceptable`; each one that is not adds its role to `details`
  /// and "<role><failure>" to `error` (8). 0 when all passed.
  int verify_motors(const std::function<bool(const TessimorMotorState&)>& acceptable,
                    const std::string& failure, std::string& error,
                    std::vector<std::string>& details);
  /// Runs `action` on every motor of each active side, one thread per side (left first); the
  /// action returns the motor's failure text or an empty text. Failed roles are appended to
  /// `details` and "<role>: <text>" to `error`, left side first; true when no motor failed.
  bool native_pass(const std::function<std::string(const MotorRecord&)>& action, std::string& error,
                   std::vector<std::string>& details);
  std::vector<std::string> roles_of_missing(const std::vector<MissingMotor>& missing) const;
  std::vector<std::string> all_roles(bool arms_only) const;

  // Motor power helpers.
  struct PowerBatch;
  std::vector<const MotorRecord*> resolve_batch_roles(const std::vector<std::string>& roles) const;
  void check_power_batch_locked(bool enable) const;
  void run_enable_batch(PowerBatch& batch);
  void run_disable_batch(PowerBatch& batch);
  void roll_back_enable_batch(PowerBatch& batch);
  bool confirm_power_status(const std::vector<const MotorRecord*>& set, std::uint8_t status,
                            std::string& feedback_text);
  void finish_power_report(PowerBatch& batch);
  void set_power_end_state_locked(const PowerBatch& batch, unsigned all_power);

  // Recover helpers (hardware-transaction mutex held).
  [[noreturn]] void fail_recover(const std::string& phase, int code, const std::string& reason,
                                 std::vector<std::string> details);
  void recover_take_over();
  float recover_validate();
  void recover_zero_return(float largest_distance);
  std::vector<std::string> arm_roles_not_at_zero() const;

  // Command intake and control cycle helpers.
  void consume_pending_arm_mailbox();
  void clear_pending_arm_mailbox();
  void initialize_arm_mailbox_from_feedback(std::uint32_t mode, bool require_enabled);
  /// The motor's latest feedback statistics and state; reads only, sends nothing.
  FeedbackReading read_feedback(void* motor) const;
  /// The configured maximum feedback age in ns.
  std::uint64_t max_feedback_age_ns() const;
  bool usable_feedback(void* motor, TessimorMotorState& state) const;
  const std::string& role_of(void* motor) const;
  const MotorRecord* find_motor(void* motor) const;
  /// Rad/s of the motor's position per unit of its drive's velocity: its joint configuration's
  /// `velocity_scale`, 1 without one. Reads the joint configurations, fixed from connect on.
  float velocity_scale(void* motor) const;
  /// The position estimate of an arm motor brought up to the motor's latest feedback (`now_s`:
  /// steady seconds of the reading); null for a gripper or an unknown handle. Reads the backend
  /// with the command-transaction mutex held.
  MotorPositionEstimate* estimate_after_feedback(void* motor, double now_s);
  bool powered_off(void* motor, const std::vector<void*>& set) const;
  void step_ordinary_mit(ArmMailbox& mailbox, bool degraded) const;
  void step_ordinary_pv(ArmMailbox& mailbox, bool degraded) const;
  bool derive_follow(ArmMailbox& mailbox, CycleSnapshot& snapshot, std::string& error) const;
  void refresh_follow_locked(const CycleSnapshot& snapshot);
  bool measure_tracking_error(const std::vector<TessimorPosVelCommand>& sent,
                              const std::vector<std::uint32_t>& joint_indices, std::uint32_t mask,
                              float& worst_error, void*& worst_motor) const;
  void reset_bimanual_follow_locked();
  /// Both gravity arms are bound, left first.
  bool follow_arms_complete() const;
  /// Gravity compensation or follow may take the arms over: no hardware transaction, no latched
  /// fault, ENABLED or RUNNING. State mutex held.
  bool arms_free_to_take_over_locked() const;
  /// Gravity compensation or follow took the arms over at `now`: RUNNING with a sent command and a
  /// control period due at once. State mutex held; wakes the worker.
  void arms_taken_over_locked(TimePoint now);
  /// The motor's state when it is valid, enabled and at a finite position (and velocity, when
  /// `with_velocity`); reads the backend only.
  bool enabled_motor_state(void* motor, TessimorMotorState& state, bool with_velocity) const;

  // Motion queue helpers (state mutex held unless noted).
  /// One control period of the active motion: its command set into the active mailbox. True when
  /// the set is there; false with `error` empty when no motion runs (`at_end` set for a completed
  /// one), false with `error` when the period failed. Worker thread, command-transaction mutex;
  /// takes the state mutex.
  bool prepare_trajectory_cycle(TimePoint now, bool& at_end, std::string& error);
  /// Arrival detection of the active motion after a sent period that reached its end. Worker
  /// thread, command-transaction mutex; takes the state mutex, reads feedback without it.
  void update_trajectory_completion(TimePoint now);
  void check_trajectory_admission_locked(const NativeTrajectoryRequest& request, bool queued,
                                         std::uint64_t planning_token, bool recheck) const;
  TrajectoryControl bridged_successor_locked(const TrajectoryControl& predecessor,
                                             const TrajectoryControl& successor) const;
  /// Installs the start of `motion` (its first segment at time 0) as a persistent arm hold in the
  /// active mailbox, in the runtime's control mode: PV at the hold velocity, MIT with the motion's
  /// gains and no velocity or torque; nothing for an empty plan. Command-transaction and state
  /// mutexes held.
  void hold_motion_start_locked(const TrajectoryControl& motion);
  void activate_next_queued_locked(TimePoint now);
  bool may_hand_over_locked() const;
  void hand_over_locked(TimePoint now);
  void complete_trajectory_locked(TimePoint now, const std::vector<float>& positions);
  void end_trajectory_approach_locked(TimePoint now);

  // Grippers and gravity compensation in the worker (command-transaction mutex held unless noted).
  /// One gravity period: blend, model torques, limiter and one MIT batch with the grippers first.
  bool run_gravity_control_cycle(TimePoint now, bool with_grippers, std::string& error);
  /// One command per active gripper into `grippers`; false with `error` for a faulted gripper.
  /// Takes the state mutex briefly, never across a backend call.
  bool prepare_gripper_commands_locked(TimePoint now, std::vector<TessimorMitCommand>& grippers,
                                       std::string& error);
  /// After a sent batch with these gripper commands: the gripper hold list and the generations.
  void commit_gripper_commands_sent(const std::vector<TessimorMitCommand>& grippers, TimePoint now);
  /// The gripper cycle on its own (PV mode, or no arm cycle this tick). Takes both mutexes.
  bool run_gripper_control_once(std::string& error);
  /// One protective gripper hold. Called with no runtime mutex held; takes the
  /// command-transaction mutex, and the state mutex to read and publish the gripper hold list.
  bool send_gripper_hold_once(std::string& error);
  /// Enable's gripper targets and gripper hold at the present positions. Takes both mutexes.
  void seed_gripper_targets_from_feedback(bool active);
  /// Latest feedback of every gripper into `gripper_readings_`; takes no runtime mutex.
  void read_gripper_feedback();
  /// The record of a gripper motor, or null.
  MotorRecord* find_gripper(void* motor);
  /// Stores the statistics of a sent MIT batch, counting a limited cycle. State mutex held.
  void record_mit_torque_limit_stats_locked(const TessimorMitTorqueLimitStats& stats);
  void record_control_trace(TimePoint now, std::uint32_t mode, const TessimorPosVelCommand* pv,
                            std::uint32_t pv_count, const TessimorMitCommand* mit,
                            std::uint32_t mit_count, bool transmitted);
  void write_control_trace();

  // 1. Wiring.
  TessimorRuntimeConfig config_;
  unsigned control_rate_ = 500;
  std::shared_ptr<MotorBackend> backend_;
  void* group_ = nullptr;
  void* left_ = nullptr;
  void* right_ = nullptr;
  bool product_grippers_ = false;
  bool left_active_ = false;
  bool right_active_ = false;

  // 2. Motor set (records fixed after construction; identities fixed from connect on).
  std::vector<MotorRecord> motors_;
  std::unordered_map<std::string, TessimorPresenceState> presence_;  // state mutex
  std::unordered_map<void*, std::string> roles_;

  // 3. Motion-control configuration and modes (state mutex; joint configurations fixed from
  // connect on).
  std::unordered_map<void*, JointControlConfig> joint_configs_;
  std::vector<GravityArm> gravity_arms_;
  std::uint32_t gravity_phase_ = 0;
  TimePoint gravity_phase_start_{};
  std::int64_t gravity_transition_ms_ = 500;
  float gravity_start_blend_ = 0.0F;
  std::vector<float> gravity_hold_snapshot_;
  std::uint64_t gravity_cycle_counter_ = 0;
  TessimorGravityCompensationStatus gravity_status_{};
  bool follow_active_ = false;
  std::uint32_t follow_leader_side_ = 0;
  std::vector<float> follow_start_positions_;
  std::array<float, 7> follower_ramp_positions_{};
  std::array<float, 7> follower_ramp_velocities_{};
  TessimorBimanualFollowStatus follow_status_{};

  // 4. Motions (state mutex).
  TrajectoryControl active_motion_;
  std::deque<TrajectoryControl> motion_queue_;
  std::deque<TessimorMotionStatus> motion_archive_;
  std::uint64_t next_motion_id_ = 1;

  // 5. Synchronisation.
  mutable std::mutex state_mutex_;
  mutable std::mutex command_mutex_;
  mutable std::mutex mailbox_mutex_;
  mutable std::recursive_mutex hardware_mutex_;
  std::condition_variable worker_wake_;  // waited on with the state mutex
  std::thread worker_;

  // 6. State machine and flags (state mutex).
  bool stop_ = false;
  bool hardware_transition_ = false;
  bool enabling_ = false;
  std::uint32_t state_ = TESSIMOR_RUNTIME_STATE_DISCONNECTED;
  std::uint32_t control_mode_ = TESSIMOR_CONTROL_MODE_PV;
  bool fault_latched_ = false;
  bool estop_ = false;
  bool disable_confirmed_ = false;
  bool command_sent_ = false;
  bool ordinary_install_pending_ = false;
  bool grace_expired_ = false;
  // Emergency stops called and not yet run to their end. Counted before a stop waits for a running
  // hardware transaction, so that an enable confirmation can end at once; a stop that has run no
  // longer counts, so that it does not refuse the enables after it.
  std::atomic<std::uint32_t> pending_estops_{0};

  // 7. Planning tokens (state mutex).
  std::uint64_t active_planning_token_ = 0;
  std::uint64_t next_planning_token_ = 1;

  // 8. Times and deadlines (state mutex; the epoch means unset).
  TimePoint enable_time_{};
  TimePoint last_command_time_{};
  TimePoint last_fresh_feedback_time_{};
  TimePoint next_poll_deadline_{};
  TimePoint next_health_deadline_{};
  TimePoint next_hold_deadline_{};
  TimePoint next_gripper_deadline_{};
  std::uint64_t gripper_command_generation_ = 0;
  std::uint64_t gripper_generation_sent_ = 0;

  // 9. Counters (state mutex).
  std::uint32_t send_failure_count_ = 0;
  std::uint32_t feedback_miss_count_ = 0;
  std::uint32_t hold_failure_count_ = 0;

  // 10. Arm command state: the active mailbox is guarded by the command-transaction mutex, the
  // pending one by the mailbox mutex; the deadline by the state mutex.
  std::atomic<std::uint64_t> arm_generation_{0};
  ArmMailbox active_mailbox_;
  ArmMailbox pending_mailbox_;
  TimePoint next_control_deadline_{};

  // 11. Side feedback status, left then right (state mutex).
  std::array<SideFeedbackStatus, 2> side_status_{};

  // 12. Diagnostics (state mutex).
  std::string fault_reason_;
  std::string safety_reason_;
  std::vector<std::string> faulted_roles_;
  std::vector<std::string> unconfirmed_disable_roles_;
  OperationResult last_operation_;

  // 13. Power, holds and command lists. Hold lists, last sent batches, the powered-off set and the
  // hold flag: state mutex. Work lists: command-transaction mutex (worker only).
  std::vector<void*> powered_off_;
  std::vector<TessimorPosVelCommand> pv_hold_targets_;
  std::vector<TessimorMitCommand> mit_hold_targets_;
  std::vector<TessimorMitCommand> gripper_hold_;
  std::vector<TessimorPosVelCommand> last_sent_pv_;
  std::vector<TessimorMitCommand> last_sent_mit_;
  // Where each arm motor stands, one per motor record (command-transaction mutex).
  std::vector<MotorPositionEstimate> position_estimates_;
  std::vector<TessimorMitCommand> torque_limited_mit_;
  std::vector<TessimorPosVelCommand> degraded_pv_;
  std::vector<TessimorMitCommand> degraded_mit_;
  std::vector<TessimorPosVelCommand> pv_send_list_;
  std::vector<TessimorMitCommand> mit_send_list_;
  bool protective_hold_active_ = false;
  // Worker-only scratch of the control cycle (command-transaction mutex), reserved at
  // construction so that a period allocates nothing.
  std::vector<void*> cycle_powered_off_;
  std::vector<std::uint32_t> pv_send_joints_;
  std::vector<TessimorMitCommand> gripper_batch_;
  std::vector<TessimorMitCommand> mit_batch_;
  std::vector<FeedbackReading> gripper_readings_;  // one per motor record
  // Scratch of a protective gripper hold (command-transaction mutex): the held grippers, their
  // feedback and one side's share in FAULT.
  std::vector<TessimorMitCommand> gripper_hold_work_;
  std::vector<FeedbackReading> gripper_hold_readings_;
  std::vector<TessimorMitCommand> gripper_hold_side_;
  std::vector<TessimorMitCommand> gravity_commands_;
  std::array<float, 14> gravity_snapshot_{};
  // Scratch of a protective hold resend (command-transaction mutex): the hold minus powered-off
  // motors, and one side's share of it in FAULT; reserved at construction so that a resend
  // allocates nothing.
  std::vector<TessimorPosVelCommand> hold_resend_pv_;
  std::vector<TessimorMitCommand> hold_resend_mit_;
  std::vector<TessimorPosVelCommand> hold_side_pv_;
  std::vector<TessimorMitCommand> hold_side_mit_;
  // Worker-only scratch of the arrival detection (command-transaction mutex), reused every period.
  std::vector<ArrivalJoint> arrival_joints_;
  std::vector<float> arrival_positions_;
  std::vector<std::uint64_t> arrival_counts_;
  std::vector<std::uint64_t> arrival_baseline_;

  // 14. Reports (state mutex).
  EnableReport last_enable_report_{};
  DisableReport last_disable_report_{};
  TessimorConnectReport last_connect_report_{};
  TessimorMitTorqueLimitStats mit_torque_limit_stats_{};

  // 15. Control trace.
  std::string trace_path_;
  std::vector<ControlTraceSample> trace_samples_;
  std::uint64_t trace_sequence_ = 0;
  bool trace_written_ = false;
};

}  // namespace tessimor
