/*
 * tessimor_runtime.h - the C interface of libtessimor_runtime.
 *
 * The library runs the Vesko dual-arm robot (two 7-joint arms on Damiao motors over two CAN FD
 * buses) under a safety runtime, and computes the kinematics and dynamics of its arm model with no
 * hardware. Only the plain C records, enums, opaque handles and functions below cross this
 * boundary.
 *
 * Failures: every function that returns an int returns a code and sets the calling thread's
 * last-error text, read with tessimor_runtime_last_error(); tessimor_robot_model_create() sets
 * the text too and returns its handle, or null. The others set no text:
 * tessimor_runtime_free(), tessimor_robot_model_free(), tessimor_runtime_last_error() and
 * tessimor_runtime_abi_version(). Records that start with a uint32_t struct_size are accepted only
 * when the caller has set it to exactly sizeof the record.
 */
#ifndef TESSIMOR_RUNTIME_H
#define TESSIMOR_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define TESSIMOR_API __attribute__((visibility("default")))
#else
#define TESSIMOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Shared enumerations
 * ------------------------------------------------------------------------------------------- */

/** Arm side; an arm's joints occupy entries 7*side ... 7*side+6 of every 14-entry joint vector. */
typedef enum TessimorRobotSide { TESSIMOR_ROBOT_SIDE_LEFT = 0, TESSIMOR_ROBOT_SIDE_RIGHT = 1 } TessimorRobotSide;

/* ---------------------------------------------------------------------------------------------
 * Robot model records
 * ------------------------------------------------------------------------------------------- */

/**
 * A tool pose in the arm's base frame. Set struct_size to 232 (sizeof) before passing it, as an
 * output or as an input. Writers fill position, rotation and transform and keep struct_size.
 */
typedef struct TessimorRobotPose {
  uint32_t struct_size; /**< must be 232 */
  double position[3];   /**< x, y, z of the tool frame origin, m */
  double rotation[9];   /**< tool rotation, row-major 3 x 3 */
  /** Homogeneous transform, row-major 4 x 4: rows (R00, R01, R02, x), (R10, R11, R12, y),
   *  (R20, R21, R22, z), (0, 0, 0, 1). Never read when the pose is an input. */
  double transform[16];
} TessimorRobotPose;

/** Description of one arm model. Set struct_size to 1424 (sizeof) before passing it. */
typedef struct TessimorRobotModelInfo {
  uint32_t struct_size;     /**< must be 1424 */
  uint32_t joint_count;     /**< 7 */
  uint32_t side;            /**< TessimorRobotSide: 0 LEFT, 1 RIGHT */
  char product_id[64];      /**< zero-terminated, e.g. "vesko_v1_0" */
  char tool_frame[64];      /**< tool frame name, zero-terminated, e.g. "l-link7" */
  char joint_names[16][64]; /**< entries 0 ... 6 name joints 1 ... 7; the rest are empty */
  double lower_limits[16];  /**< lower position limits, rad; entries 0 ... 6 used, the rest 0 */
  double upper_limits[16];  /**< upper position limits, rad; entries 0 ... 6 used, the rest 0 */
} TessimorRobotModelInfo;

/**
 * Options of the inverse kinematics; a null pointer means every default and random seed 0. Set
 * struct_size to 48 (sizeof).
 */
typedef struct TessimorIkOptions {
  uint32_t struct_size;    /**< must be 48 */
  uint32_t max_iterations; /**< iteration limit per attempt; 0 means 1000; above 1000000 refused */
  uint32_t max_restarts;   /**< random restarts; 0 means 8; above 1000 refused */
  double tolerance;        /**< pose error for convergence; not greater than 0 or NaN means 1e-4 */
  double step_gain; /**< factor of the least-squares step; not greater than 0 or NaN means 0.5 */
  double damping;   /**< base damping; not greater than 0 or NaN means 1e-6 */
  uint64_t random_seed; /**< seed of the random restarts, used as given (0 included) */
} TessimorIkOptions;

/** Outcome of an inverse-kinematics solve. Set struct_size to 152 (sizeof); it is kept. */
typedef struct TessimorIkResult {
  uint32_t struct_size; /**< must be 152 */
  uint32_t converged;   /**< 1 when q meets the convergence test, else 0 */
  uint32_t iterations;  /**< iteration count of the returned attempt */
  uint32_t joint_count; /**< 7 */
  double residual;      /**< pose error of q; +infinity when it was never evaluated */
  double q[16];         /**< joint angles, rad; entries 0 ... 6 used, the rest 0 */
} TessimorIkResult;

/** Opaque handle of one arm model, from tessimor_robot_model_create(). */
typedef struct TessimorRobotModel TessimorRobotModel;

/* ---------------------------------------------------------------------------------------------
 * Safety runtime records
 * ------------------------------------------------------------------------------------------- */

/** State of the safety runtime; any other value prints as "UNKNOWN". */
typedef enum TessimorRuntimeState {
  TESSIMOR_RUNTIME_STATE_DISCONNECTED = 0,
  TESSIMOR_RUNTIME_STATE_READY = 1,
  TESSIMOR_RUNTIME_STATE_ENABLED = 2,
  TESSIMOR_RUNTIME_STATE_RUNNING = 3,
  TESSIMOR_RUNTIME_STATE_SAFE_HOLD = 4,
  TESSIMOR_RUNTIME_STATE_FAULT = 5,
  TESSIMOR_RUNTIME_STATE_DEGRADED = 6,
  TESSIMOR_RUNTIME_STATE_SAFE_STOP = 7,
  TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED = 8
} TessimorRuntimeState;

/** Control mode of every arm motor of a runtime (not the Damiao register numbering). */
typedef enum TessimorControlMode {
  TESSIMOR_CONTROL_MODE_PV = 1, /**< position with a velocity limit */
  TESSIMOR_CONTROL_MODE_MIT = 2 /**< position, velocity, stiffness, damping, feedforward torque */
} TessimorControlMode;

/** Tag of a recorded operation result; any other value is named "maintenance". */
typedef enum TessimorRuntimeOperation {
  TESSIMOR_OPERATION_CONNECT = 1,
  TESSIMOR_OPERATION_ENABLE = 2,
  TESSIMOR_OPERATION_DISABLE = 3,
  TESSIMOR_OPERATION_CONFIGURE_MODE = 4,
  TESSIMOR_OPERATION_CLEAR_FAULTS = 5,
  TESSIMOR_OPERATION_SET_ZERO = 6,
  TESSIMOR_OPERATION_DISCONNECT = 7,
  TESSIMOR_OPERATION_COMMAND = 8,
  TESSIMOR_OPERATION_RECOVER = 9,
  TESSIMOR_OPERATION_CANCEL_MOTION = 11,
  TESSIMOR_OPERATION_MOVE_POSE = 12,
  TESSIMOR_OPERATION_STOP_MOTION = 13,
  TESSIMOR_OPERATION_MOVE_LINEAR = 14,
  TESSIMOR_OPERATION_MOVE_CIRCULAR = 15,
  TESSIMOR_OPERATION_START_BIMANUAL_FOLLOW = 16,
  TESSIMOR_OPERATION_STOP_BIMANUAL_FOLLOW = 17,
  TESSIMOR_OPERATION_SET_TCP_OFFSET = 18
} TessimorRuntimeOperation;

/** How long a raw command set stays in force. */
typedef enum TessimorCommandLifetime {
  TESSIMOR_COMMAND_LIFETIME_WATCHDOG = 1, /**< supervised by the command watchdog */
  TESSIMOR_COMMAND_LIFETIME_PERSISTENT = 2 /**< held until replaced */
} TessimorCommandLifetime;

/** Presence of a motor role. */
typedef enum TessimorPresenceState {
  TESSIMOR_PRESENCE_NOT_INSTALLED = 1,
  TESSIMOR_PRESENCE_PRESENT = 2,
  TESSIMOR_PRESENCE_FAULTED = 3
} TessimorPresenceState;

/** Configuration of a safety runtime, passed by value at construction. */
typedef struct TessimorRuntimeConfig {
  uint32_t command_timeout_ms;      /**< watchdog time of watchdog-supervised commands, != 0 */
  uint32_t enable_grace_ms;         /**< time after enable for the first command, != 0 */
  uint32_t safe_hold_rate_hz;       /**< resend rate of the protective hold, != 0 */
  uint32_t feedback_rate_hz;        /**< feedback-health check rate; READY polls at min(rate, 10) */
  uint32_t failure_threshold;       /**< tolerated consecutive failures, != 0 */
  uint32_t max_feedback_age_ms;     /**< feedback older than this is stale, != 0 */
  uint32_t safe_hold_failure_limit; /**< failed protective-hold sends before FAULT, != 0 */
  uint32_t feedback_timeout_ms;     /**< timeout of one feedback request, != 0 */
  float hold_velocity;              /**< rad/s, PV velocity of holds; finite and > 0 */
  uint32_t fault_gripper_hold;      /**< 1: a fault that disables the arms keeps grippers held */
} TessimorRuntimeConfig;

/** One motor of a runtime (1 to 32 per runtime). */
typedef struct TessimorMotorDescriptor {
  void* handle;                        /**< motor handle, non-null and unique */
  uint8_t side;                        /**< 0 left, 1 right */
  uint8_t gripper;                     /**< non-zero: the motor drives a gripper */
  char role[64];                       /**< unique role, NUL-terminated, at most 63 characters */
  float safe_hold_kp;                  /**< MIT stiffness of the protective hold, >= 0 */
  float safe_hold_kd;                  /**< MIT damping of the protective hold, >= 0 */
  float gripper_contact_torque;        /**< N*m */
  float gripper_relief_offset;         /**< rad */
  float gripper_hold_torque;           /**< N*m */
  uint32_t gripper_stall_window_ms;    /**< ms */
  float gripper_stall_range;           /**< rad */
  float gripper_position_tolerance;    /**< rad */
  uint32_t gripper_stall_time_ms;      /**< ms */
  uint32_t gripper_contact_time_ms;    /**< ms */
  float gripper_squeeze_offset;        /**< rad */
  uint32_t gripper_regrasp_holdoff_ms; /**< ms */
  float gripper_open_position;         /**< rad, motor position at opening 1000 */
  float gripper_closed_position;       /**< rad, motor position at opening 0 */
  float gripper_moving_kp;
  float gripper_moving_kd;
  float gripper_max_speed;             /**< rad/s */
  uint32_t gripper_max_cycle_ms;       /**< ms */
  float gripper_closing_sign;          /**< +1 or -1 */
  float gripper_min_position;          /**< rad */
  float gripper_max_position;          /**< rad */
} TessimorMotorDescriptor;

/** CAN channel identity of one motor; struct_size must be 24. */
typedef struct TessimorMotorIdentity {
  uint32_t struct_size;
  void* handle;
  uint32_t channel_id; /**< 0..255, the motor's CAN ID */
} TessimorMotorIdentity;

/** Latest decoded feedback of one motor (motor side, the motor's own sign). */
typedef struct TessimorMotorState {
  uint32_t valid;        /**< non-zero once a feedback frame was decoded */
  uint8_t can_id;
  uint32_t arbitration_id;
  uint8_t status;        /**< 0 disabled, 1 enabled, 2 and above a drive fault code */
  float position;        /**< rad */
  float velocity;        /**< rad/s */
  float torque;          /**< N*m */
  float mos_temperature;
  float rotor_temperature;
} TessimorMotorState;

/** Feedback statistics of one motor. */
typedef struct TessimorFeedbackStats {
  uint32_t has_feedback;   /**< non-zero once a feedback frame was accepted */
  uint64_t feedback_count; /**< accepted feedback frames */
  uint64_t age_ns;         /**< ns since the last accepted frame */
} TessimorFeedbackStats;

/** Result of one side's feedback request; struct_size is 20. */
typedef struct TessimorFeedbackReport {
  uint32_t struct_size;
  uint32_t timeout_ms;
  uint32_t requested;
  uint32_t fresh;
  uint32_t missing_count;
} TessimorFeedbackReport;

/** Transport health of one side. */
typedef struct TessimorDriverTransportHealth {
  uint32_t open;
  uint32_t healthy;
  uint64_t frames_sent;
  uint64_t frames_received;
  uint64_t send_errors;
  uint64_t receive_errors;
  int64_t ns_since_send;    /**< -1 when nothing was sent yet */
  int64_t ns_since_receive; /**< -1 when nothing was received yet */
  char last_error[256];
} TessimorDriverTransportHealth;

/* Command records are defined with the motion records below. */
struct TessimorPosVelCommand;
struct TessimorMitCommand;

/** Function table of a motor driver; only get_transport_health may be null. */
typedef struct TessimorMotorApi {
  int (*send_pos_vel)(void* group, const struct TessimorPosVelCommand* commands, uint32_t count);
  int (*send_mit)(void* group, const struct TessimorMitCommand* commands, uint32_t count);
  int (*disable_all)(void* side);
  int (*request_feedback)(void* side, uint32_t timeout_ms, TessimorFeedbackReport* report,
                          uint32_t* missing_ids, uint32_t capacity);
  int (*get_state)(void* motor, TessimorMotorState* state);
  int (*get_feedback_stats)(void* motor, TessimorFeedbackStats* stats);
  const char* (*last_error)(void);
  int (*get_transport_health)(void* side, TessimorDriverTransportHealth* health);
  int (*disable_motor)(void* motor);
} TessimorMotorApi;

/** Optional maintenance entries of a motor driver; every pointer may be null. */
typedef struct TessimorMotorMaintenanceApi {
  uint32_t reserved;
  int (*clear_error)(void* motor);
  int (*set_zero)(void* motor);
  int (*ensure_mode)(void* motor, uint32_t native_mode, uint32_t timeout_ms);
  int (*set_timeout_ms)(void* motor, uint32_t milliseconds);
  uint32_t communication_timeout_ms;
} TessimorMotorMaintenanceApi;

/** One side of a connect report (404 bytes). */
typedef struct TessimorConnectSideReport {
  uint8_t side;
  uint8_t requested;
  int32_t backend_code;
  uint32_t motors_requested;
  uint32_t motors_fresh;
  uint32_t missing_id_count;
  uint32_t missing_ids[32];
  char error[256];
} TessimorConnectSideReport;

/** One motor of a connect report (352 bytes). */
typedef struct TessimorConnectMotorReport {
  uint8_t side;
  uint8_t has_feedback;
  uint8_t feedback_fresh;
  uint8_t valid;
  uint32_t configured_channel_id;
  uint32_t feedback_can_id;
  uint64_t feedback_count;
  uint64_t age_ns; /**< all ones without feedback */
  char role[64];
  char message[256];
} TessimorConnectMotorReport;

/** Outcome of the last connect; struct_size is 12624. */
typedef struct TessimorConnectReport {
  uint32_t struct_size;
  uint32_t connected;
  /** 0 passed, 1 gripper profile missing, 2 transport, 3 no answer, 4 partial, 5 invalid */
  int32_t result;
  uint32_t motor_count;
  uint32_t fresh_motor_count;
  uint32_t missing_motor_count;
  uint32_t invalid_motor_count;
  uint32_t active_side_count;
  TessimorConnectSideReport sides[2];
  uint32_t motor_entry_count;
  TessimorConnectMotorReport motors[32];
  char message[512];
} TessimorConnectReport;

/** Feedback health of one motor (136 bytes). */
typedef struct TessimorMotorFeedbackHealth {
  uint32_t side;
  uint32_t channel_id;
  uint32_t channel_id_valid;
  uint32_t gripper;
  uint32_t stats_valid;
  uint32_t fresh;
  uint32_t state_valid;
  uint32_t finite;
  uint32_t status;
  /** 0x01 no statistics, 0x02 stale, 0x04 no state, 0x08 not finite, 0x10 fault status,
      0x20 enable state mismatch */
  uint32_t issues;
  float position;  /**< rad */
  float velocity;  /**< rad/s */
  float torque;    /**< N*m */
  int64_t feedback_age_ns; /**< -1 without usable statistics */
  uint64_t feedback_count;
  char role[64];
} TessimorMotorFeedbackHealth;

/** Per arm motor joint control configuration (motor sign and units). */
typedef struct TessimorJointControlConfig {
  void* motor;
  float lower;          /**< rad */
  float upper;          /**< rad */
  float velocity_limit; /**< rad/s */
  float torque_limit;   /**< N*m */
  float direct_kp;
  float direct_kd;
  float hold_torque;    /**< N*m, feedforward torque of the enable hold */
  float follow_kp;
  float follow_kd;
  float velocity_scale; /**< rad/s per unit of the drive's MIT and feedback velocity */
} TessimorJointControlConfig;

/** Layered position limits of one configured joint; struct_size must be 40. */
typedef struct TessimorJointSafetyLimits {
  uint32_t struct_size;
  void* motor;
  float hard_lower;
  float hard_upper;
  float lower;
  float upper;
  float band;
  float band_parameter;
} TessimorJointSafetyLimits;

/** Feedback and transport status of one side (328 bytes). */
typedef struct TessimorSideHealth {
  uint32_t connected;              /**< the side's transport is open */
  uint32_t healthy;                /**< the side's last feedback exchange succeeded */
  uint32_t command_errors;         /**< consecutive failed command sends */
  uint32_t feedback_failures;      /**< consecutive failed feedback checks */
  int64_t oldest_feedback_age_ns;  /**< largest feedback age at the last check; -1 before any */
  uint64_t frames_sent;
  uint64_t frames_received;
  uint64_t send_errors;
  uint64_t receive_errors;
  int64_t ns_since_send;    /**< -1 when the transport reports none */
  int64_t ns_since_receive; /**< -1 when the transport reports none */
  char last_error[256];
} TessimorSideHealth;

/** One gripper in the health record (376 bytes). */
typedef struct TessimorGripperHealth {
  uint32_t valid;
  uint8_t side;
  uint32_t state;             /**< 0 IDLE, 1 REACHED, 2 MOVING, 3 STALLED, 4 HOLDING, 5 RELIEF,
                                   6 FAULTED */
  float opening;              /**< per mille, 0 closed ... 1000 open */
  float position;             /**< rad */
  float torque;               /**< N*m */
  uint32_t grasp_detected;
  uint32_t grasp_holding;
  uint32_t contact_torque_reached;
  uint32_t reference_valid;
  float reference_position;   /**< rad */
  int64_t feedback_age_ns;
  char role[64];
  char error[256];
} TessimorGripperHealth;

/** Snapshot of a runtime's condition; struct_size must be 13544. */
typedef struct TessimorRuntimeHealth {
  uint32_t struct_size;
  uint32_t state;                   /**< TessimorRuntimeState */
  uint32_t protective_hold_active;  /**< the arms are held where they stopped */
  uint32_t motors_disable_confirmed;
  int64_t ns_since_command;         /**< -1 when no command was sent since the last enable */
  int64_t ns_since_fresh_feedback;  /**< -1 before the first healthy feedback check */
  uint32_t send_failures;
  uint32_t feedback_misses;
  TessimorSideHealth sides[2];      /**< 0 left, 1 right */
  uint32_t motor_count;
  uint32_t motors_with_issues;
  uint32_t feedback_issue_scope;    /**< 0 none, 1 one motor, 2 several, 3 left, 4 right, 5 both */
  TessimorMotorFeedbackHealth motors[32];
  uint32_t gripper_count;
  TessimorGripperHealth grippers[2];
  uint32_t faulted_role_count;
  char faulted_roles[32][64];
  uint32_t unconfirmed_role_count;
  char unconfirmed_roles[32][64];
  char fault_reason[512];
  uint32_t last_operation;          /**< TessimorRuntimeOperation; 0 when none */
  int32_t last_result_code;
  uint32_t last_result_detail_count;
  char last_result_details[32][64];
  char last_result_message[512];
  uint32_t degraded;
  uint32_t safe_stop;
  uint32_t speed_limited;
  float speed_factor;               /**< 0.25 DEGRADED, 0 SAFE_STOP, 1 otherwise */
  char safety_reason[512];
} TessimorRuntimeHealth;

/** One motor of a motor power report (329 bytes, no padding). */
typedef struct TessimorMotorPowerEntry {
  uint8_t side;
  uint8_t can_id;
  uint8_t enable;
  uint8_t changed;         /**< the motor accepted its enable or disable command */
  uint8_t rolled_back;     /**< the motor accepted the rollback disable command */
  uint8_t feedback_valid;
  uint8_t feedback_fresh;
  uint8_t status;
  uint8_t confirmed;       /**< the batch succeeded and the motor reports the requested status */
  char role[64];           /**< stable role */
  char message[256];       /**< empty for a confirmed motor */
} TessimorMotorPowerEntry;

/** Outcome of a motor power batch; struct_size must be 11080. */
typedef struct TessimorMotorPowerReport {
  uint32_t struct_size;
  uint32_t succeeded;
  uint32_t enable;             /**< 1 enable batch, 0 disable batch */
  uint32_t rollback_attempted;
  uint32_t rollback_confirmed;
  uint32_t requested_count;
  uint32_t changed_count;
  uint32_t confirmed_count;
  uint32_t failed_count;
  uint32_t entry_count;
  TessimorMotorPowerEntry motors[32];
  char message[512];           /**< empty on success */
} TessimorMotorPowerReport;

/* ---------------------------------------------------------------------------------------------
 * Motion records
 * ------------------------------------------------------------------------------------------- */

/** State of one motion. */
typedef enum TessimorMotionState {
  TESSIMOR_MOTION_STATE_NONE = 0,
  TESSIMOR_MOTION_STATE_RUNNING = 1,
  TESSIMOR_MOTION_STATE_COMPLETED = 2,
  TESSIMOR_MOTION_STATE_CANCELLED = 3,
  TESSIMOR_MOTION_STATE_FAULTED = 4,
  TESSIMOR_MOTION_STATE_QUEUED = 5
} TessimorMotionState;

/** PV command of one motor (motor sign and units). */
typedef struct TessimorPosVelCommand {
  void* motor;
  float position; /**< rad */
  float velocity; /**< rad/s, velocity limit of the move */
} TessimorPosVelCommand;

/** MIT command of one motor (motor sign and units). */
typedef struct TessimorMitCommand {
  void* motor;
  float position; /**< rad */
  float velocity; /**< rad/s */
  float kp;
  float kd;
  float feedforward_torque; /**< N*m */
} TessimorMitCommand;

/** Target of an ordinary PV joint command; struct_size must be 24. */
typedef struct TessimorJointPvTarget {
  uint32_t struct_size;
  void* motor;
  float position; /**< rad, motor sign */
} TessimorJointPvTarget;

/** Target of an ordinary MIT joint command; struct_size must be 24. */
typedef struct TessimorJointMitTarget {
  uint32_t struct_size;
  void* motor;
  float position; /**< rad, motor sign */
} TessimorJointMitTarget;

/** Status of one motion; struct_size must be 568. */
typedef struct TessimorMotionStatus {
  uint32_t struct_size;
  uint64_t motion_id;
  uint32_t kind;  /**< 2 move linear, 3 move circular, 0 any other motion */
  uint32_t state; /**< TessimorMotionState */
  uint32_t segment_index;
  uint32_t waypoint_count;
  double elapsed_s;
  double estimated_completion_s;
  float progress; /**< 0..1 */
  char message[516];
} TessimorMotionStatus;

/** Outcome of the MIT torque limiter for the last sent batch; struct_size must be 200. */
typedef struct TessimorMitTorqueLimitStats {
  uint32_t struct_size;
  uint64_t limited_cycle_count;
  uint64_t limited_joint_mask;
  uint32_t joint_count;
  float requested_torque[14]; /**< N*m */
  float scale[14];
  float applied_torque[14];   /**< N*m */
} TessimorMitTorqueLimitStats;

/** Status of gravity compensation; struct_size must be 88. */
typedef struct TessimorGravityCompensationStatus {
  uint32_t struct_size;
  uint32_t active;               /**< 1 while a phase other than off runs */
  uint32_t phase;                /**< 0 off, 1 entering, 2 steady, 3 leaving */
  float transition_progress;     /**< 0..1 */
  uint64_t control_cycles;
  uint32_t arm_count;
  float feedforward_torque[14];  /**< N*m, gravity joint order */
} TessimorGravityCompensationStatus;

/** Status of bimanual follow; struct_size must be 608. */
typedef struct TessimorBimanualFollowStatus {
  uint32_t struct_size;
  uint32_t follow_state; /**< 2 while follow runs, else 0 */
  uint32_t active;
  uint32_t leader_side;
  uint32_t follower_side;
  float progress;
  uint64_t control_cycles;
  float leader_positions[7];  /**< rad, joint directions applied */
  float follower_targets[7];  /**< rad, joint directions applied */
  float max_tracking_error;   /**< rad */
  uint8_t reserved[516];
} TessimorBimanualFollowStatus;

/** How a gripper approaches its target; passed as an int. */
typedef enum TessimorGripperMode {
  /** Stall and contact detection with automatic grasp hold and relief. */
  TESSIMOR_GRIPPER_MODE_PROTECTED = 0,
  /** The reference ramps to the target without grasp detection; moving gains x10 at a force
   *  level other than 0. */
  TESSIMOR_GRIPPER_MODE_DIRECT = 1
} TessimorGripperMode;

/** Opening command of one gripper; struct_size must be 32. */
typedef struct TessimorGripperCommand {
  uint32_t struct_size;
  void* motor;
  float opening;       /**< 0 closed ... 1000 fully open */
  float speed;         /**< per mille of the gripper's maximum speed, > 0 and <= 1000 */
  int32_t force_level; /**< 0 (no force) ... 10 */
} TessimorGripperCommand;

/** Opening of one gripper (16 bytes, no size field). */
typedef struct TessimorGripperTarget {
  void* motor;
  float opening; /**< 0 closed ... 1000 fully open */
} TessimorGripperTarget;

/** Binds a gripper motor to a built-in gripper product profile; struct_size must be 80. */
typedef struct TessimorGripperProductBinding {
  uint32_t struct_size;
  void* motor;
  char profile_id[64]; /**< NUL-terminated, not empty, e.g. "vesko_gripper_v1" */
} TessimorGripperProductBinding;

/** One force level of a gripper; struct_size must be 48. */
typedef struct TessimorGripperForceProfile {
  uint32_t struct_size;
  void* motor;
  int32_t level;        /**< 1 ... 10 */
  float hold_torque;    /**< N*m, stall detection torque */
  float contact_torque; /**< N*m, relief torque while a grasp is held; > hold_torque */
  float moving_kp;
  float moving_kd;
  float hold_kp;
  float hold_kd;
} TessimorGripperForceProfile;

/** Binds one arm side to a robot model for gravity compensation; struct_size must be 76. */
typedef struct TessimorGravityProductBinding {
  uint32_t struct_size;
  uint32_t runtime_side; /**< arm side of the runtime: 0 left, 1 right */
  uint32_t model_side;   /**< TessimorRobotSide of the model */
  char product_id[64];   /**< NUL-terminated robot product id, "vesko_v1_0" */
} TessimorGravityProductBinding;

/** Options of gravity compensation; a null pointer means the defaults. struct_size must be 8. */
typedef struct TessimorGravityCompensationConfig {
  uint32_t struct_size;
  uint32_t transition_ms; /**< blend time in and out; 0 means 500; at most 60000 */
} TessimorGravityCompensationConfig;

/* ---------------------------------------------------------------------------------------------
 * Product records
 *
 * Joint values of the product are logical: rad, rad/s and N*m in each arm's own joint frame,
 * joint directions applied. 14-entry vectors hold left joints 1..7, then right joints 1..7.
 * ------------------------------------------------------------------------------------------- */

/** Latest feedback of one arm's 7 joints (152 bytes); bit j of a mask is joint j + 1. */
typedef struct TessimorProductArmState {
  float position[7];               /**< rad; NaN without valid feedback */
  float velocity[7];               /**< rad/s; NaN without valid feedback */
  float torque[7];                 /**< N*m; NaN without valid feedback */
  float mos_temperature[7];        /**< as the motor reports it; NaN unless fresh and finite */
  float rotor_temperature[7];      /**< as the motor reports it; NaN unless fresh and finite */
  uint32_t enabled_mask;           /**< fresh feedback status 1 (enabled) */
  uint32_t no_fault_mask;          /**< fresh feedback status 0 or 1 */
  uint32_t temperature_valid_mask; /**< both temperatures finite in fresh feedback */
} TessimorProductArmState;

/** State of both arms and grippers from the latest feedback. Set struct_size to 400 (sizeof). */
typedef struct TessimorProductState {
  uint32_t struct_size;                  /**< must be 400 */
  uint32_t with_grippers;                /**< 1 when the product has grippers */
  TessimorProductArmState arms[2];       /**< left, right */
  uint32_t gripper_present[2];           /**< 1 for each gripper of a product with grippers */
  float gripper_opening[2];              /**< 0 (closed) .. 1000 (open); 0 when none is reported */
  int32_t gripper_force_level[2];        /**< current force level of each gripper */
  uint32_t gripper_enabled[2];           /**< fresh feedback status 1 */
  uint32_t gripper_no_fault[2];          /**< fresh feedback status 0 or 1 */
  float gripper_temperature[2][2];       /**< per side: MOS, rotor; NaN unless valid */
  uint32_t gripper_temperature_valid[2]; /**< both temperatures finite in fresh feedback */
  uint32_t motion_arrived; /**< 1 when no motion is queued and the active one is none or done */
  /** Steady-clock time (ns) of the oldest feedback used; 0 unless every motor had feedback. */
  uint64_t oldest_feedback_time_ns;
  /** Smallest accepted-feedback count of the motors read; 0 unless every motor had feedback. */
  uint64_t min_feedback_count;
} TessimorProductState;

/**
 * Tool pose of one arm from the latest feedback, in the arm's base frame. Set struct_size to 48
 * (sizeof). The rotation is Rz(yaw) * Ry(pitch) * Rx(roll).
 */
typedef struct TessimorProductPose {
  uint32_t struct_size;             /**< must be 48 */
  uint32_t side;                    /**< TessimorRobotSide */
  float x, y, z;                    /**< m */
  float roll, pitch, yaw;           /**< rad */
  uint64_t oldest_feedback_time_ns; /**< steady-clock time (ns) of the oldest joint feedback */
  uint64_t min_feedback_count;      /**< smallest accepted-feedback count of the 7 joints */
} TessimorProductPose;

/** Position and velocity limits of the 14 product joints. Set struct_size to 176 (sizeof). */
typedef struct TessimorJointLimits {
  uint32_t struct_size;     /**< must be 176 */
  uint32_t joint_count;     /**< 14 */
  float lower[14];          /**< rad */
  float upper[14];          /**< rad */
  float velocity_limit[14]; /**< rad/s */
} TessimorJointLimits;

/**
 * Tool point of one arm relative to joint 7's frame: input and output. Set struct_size to 32
 * (sizeof). The rotation is Rz(yaw) * Ry(pitch) * Rx(roll).
 */
typedef struct TessimorTcpOffset {
  uint32_t struct_size;   /**< must be 32 */
  uint32_t side;          /**< TessimorRobotSide */
  float x, y, z;          /**< m */
  float roll, pitch, yaw; /**< rad */
} TessimorTcpOffset;

/* ---------------------------------------------------------------------------------------------
 * Last error and interface version
 * ------------------------------------------------------------------------------------------- */

/**
 * The calling thread's last-error text: "ok" after a successful call, else the failure message.
 * Valid until the same thread calls the library again; other threads never change it.
 */
TESSIMOR_API const char* tessimor_runtime_last_error(void);

/** Version of this interface: 0xF0000. */
TESSIMOR_API uint32_t tessimor_runtime_abi_version(void);

/* ---------------------------------------------------------------------------------------------
 * Robot-model family
 *
 * Kinematics and dynamics of one arm with no hardware. The model's tool frame is joint 7's own
 * frame (no tool offset). Joint vectors hold 7 values, joint 1 first (rad, rad/s, rad/s^2, N*m);
 * matrices are row-major. Counts must match exactly. Queries return 0, or -1 with the reason in
 * tessimor_runtime_last_error(), and write nothing on failure. Queries on one handle may run on
 * several threads at once; creating and freeing a handle must not overlap other calls on it.
 * ------------------------------------------------------------------------------------------- */

/**
 * Builds the model of one arm. product_id must be "vesko_v1_0"; side is a TessimorRobotSide.
 * Returns the new handle, or null with the reason in the last-error text.
 */
TESSIMOR_API TessimorRobotModel* tessimor_robot_model_create(const char* product_id, int32_t side);

/** Releases a model handle; null is ignored. Sets no last-error text. */
TESSIMOR_API void tessimor_robot_model_free(TessimorRobotModel* model);

/** Fills info (struct_size 1424) with the joint count, side, names and position limits. */
TESSIMOR_API int tessimor_robot_model_get_info(const TessimorRobotModel* model,
                                               TessimorRobotModelInfo* info);

/** Forward kinematics: the tool pose at q (7 values). pose->struct_size must be 232. */
TESSIMOR_API int tessimor_robot_model_fk(const TessimorRobotModel* model, const double* q,
                                         int32_t q_count, TessimorRobotPose* pose);

/**
 * The 6 x 7 tool-frame Jacobian at q into out (42 values, row-major; rows 0-2 linear m/s per
 * rad/s, rows 3-5 angular rad/s per rad/s). reference_frame: 0 local (tool frame axes), 1 world
 * (base axes, velocity of the point at the base origin), 2 local world aligned (velocity of the
 * tool frame origin in base axes).
 */
TESSIMOR_API int tessimor_robot_model_jacobian(const TessimorRobotModel* model, const double* q,
                                               int32_t q_count, int32_t reference_frame,
                                               double* out, int32_t out_count);

/** Generalized gravity torques g(q), N*m, into out (7 values). */
TESSIMOR_API int tessimor_robot_model_gravity(const TessimorRobotModel* model, const double* q,
                                              int32_t q_count, double* out, int32_t out_count);

/** Joint-space mass matrix M(q), symmetric, into out (49 values, row-major). */
TESSIMOR_API int tessimor_robot_model_mass_matrix(const TessimorRobotModel* model, const double* q,
                                                  int32_t q_count, double* out, int32_t out_count);

/** Coriolis matrix C(q, dq) into out (49 values, row-major). */
TESSIMOR_API int tessimor_robot_model_coriolis_matrix(const TessimorRobotModel* model,
                                                      const double* q, int32_t q_count,
                                                      const double* dq, int32_t dq_count,
                                                      double* out, int32_t out_count);

/** Nonlinear effects C(q, dq) * dq + g(q), N*m, into out (7 values). */
TESSIMOR_API int tessimor_robot_model_nonlinear_effects(const TessimorRobotModel* model,
                                                        const double* q, int32_t q_count,
                                                        const double* dq, int32_t dq_count,
                                                        double* out, int32_t out_count);

/** Inverse dynamics M(q) * ddq + C(q, dq) * dq + g(q), N*m, into out (7 values). */
TESSIMOR_API int tessimor_robot_model_rnea(const TessimorRobotModel* model, const double* q,
                                           int32_t q_count, const double* dq, int32_t dq_count,
                                           const double* ddq, int32_t ddq_count, double* out,
                                           int32_t out_count);

/** Forward dynamics M(q)^-1 * (torque - C(q, dq) * dq - g(q)), rad/s^2, into out (7 values). */
TESSIMOR_API int tessimor_robot_model_aba(const TessimorRobotModel* model, const double* q,
                                          int32_t q_count, const double* dq, int32_t dq_count,
                                          const double* torque, int32_t torque_count, double* out,
                                          int32_t out_count);

/**
 * Inverse kinematics: joint angles within the position limits whose tool frame reaches target
 * (struct_size 232; its transform is not read), starting from initial_q (7 values) and then from
 * random restarts. options may be null. Returns 0 also when the solve did not converge: read
 * result->converged and result->residual.
 */
TESSIMOR_API int tessimor_robot_model_ik(const TessimorRobotModel* model,
                                         const TessimorRobotPose* target, const double* initial_q,
                                         int32_t initial_q_count, const TessimorIkOptions* options,
                                         TessimorIkResult* result);

/* ---------------------------------------------------------------------------------------------
 * Runtime family
 *
 * One handle drives the Vesko dual-arm product. Joint vectors hold 14 logical values: left joints
 * 1..7, then right joints 1..7 (rad, rad/s, N*m). Every function sets the calling thread's
 * last-error text ("ok" on success). Return codes by family:
 *   status:  0, or -1 for every failure;
 *   product: 0; 1 for a bad argument or a null / disconnected handle ("runtime is null"); 2 for a
 *            refusal of the runtime (wrong mode or state) or a hardware failure.
 * A function's comment names its family and any exception. Records with struct_size are accepted
 * only when it equals sizeof the record exactly; outputs are written only on success. After
 * tessimor_runtime_disconnect() every function fails with "runtime is null" and only
 * tessimor_runtime_free() remains useful. The host must not free or disconnect a handle while
 * another thread is inside a call on it.
 * ------------------------------------------------------------------------------------------- */

/** Opaque handle of one product runtime, from tessimor_runtime_create_vesko(). */
typedef struct TessimorRuntime TessimorRuntime;

/**
 * Creates the Vesko product over the SocketCAN FD interfaces can-left and can-right, in control
 * mode 1 (PV) or 2 (MIT), with grippers when with_grippers is 1. Sends nothing: the runtime starts
 * DISCONNECTED. Returns 0 with *out set; 1 for a bad argument; 2 for any other failure (for
 * example a missing CAN interface), *out then being NULL.
 */
TESSIMOR_API int tessimor_runtime_create_vesko(uint32_t mode, uint32_t with_grippers,
                                               TessimorRuntime** out);

/** Releases a handle and everything it owns (motors are disabled when needed); NULL is ignored.
 *  Sets no last-error text. */
TESSIMOR_API void tessimor_runtime_free(TessimorRuntime* runtime);

/* Lifecycle and safety */

/**
 * Reads fresh feedback from every motor (READY, or FAULT when a motor reports a fault or an
 * emergency stop is latched), then configures the handle's control mode on every motor unless
 * connect ended in FAULT with faulted motors. Returns 0; -1 when connecting failed; or the
 * non-zero code of the mode configuration, whose message becomes the text.
 */
TESSIMOR_API int tessimor_runtime_connect(TessimorRuntime* runtime);

/** Powers the motors in the handle's control mode. 0; 2 when the runtime is in no state to enable
 *  (only READY and PARTIALLY_ENABLED are); -1 for any other failure. An emergency stop requested
 *  while enable confirms that the motors report enabled ends the confirmation at once: enable
 *  disables the motors again and returns -1 with "emergency stop requested" (followed by
 *  "; rollback: " and its error when that disable failed). */
TESSIMOR_API int tessimor_runtime_enable(TessimorRuntime* runtime);

/** Disables every motor and confirms it from feedback (status family). */
TESSIMOR_API int tessimor_runtime_disable(TessimorRuntime* runtime);

/** Closes the runtime for good (disabling when needed) and releases the product, also when closing
 *  failed (status family). A second call returns 0. */
TESSIMOR_API int tessimor_runtime_disconnect(TessimorRuntime* runtime);

/** Latches an emergency stop and holds the arms where they are (status family). It does not wait
 *  behind a running enable confirmation or recover's return to the calibrated zero: it cuts them
 *  short through their failure paths, which disable the motors and make the enable or recover call
 *  fail, and then latches (motors those paths confirmed disabled stay disabled rather than held).
 *  Behind any other running hardware transaction it waits until that transaction has finished. */
TESSIMOR_API int tessimor_runtime_estop(TessimorRuntime* runtime);

/** Drives the arms to their calibrated zero and leaves the motors disabled in READY (status
 *  family). An emergency stop requested during the return to the calibrated zero ends it without
 *  waiting for the arms to arrive: recover disables the motors and returns -1 with "recover failed
 *  during calibrated-zero return: emergency stop requested" (followed by "; fallback disable
 *  failed: " and its error when that disable failed); the emergency stop latches after it. */
TESSIMOR_API int tessimor_runtime_recover(TessimorRuntime* runtime);

/* Maintenance: each returns the maintenance code of the safety runtime (0 success) with its
 * message as the text, or 1 when the call itself failed ("runtime is null"). */

/** Configures control mode 1 (PV) or 2 (MIT) on every motor; on success it becomes the handle's
 *  mode for later enables, commands and moves. */
TESSIMOR_API int tessimor_runtime_configure_mode(TessimorRuntime* runtime, int32_t mode);

/** Clears the motors' fault states. */
TESSIMOR_API int tessimor_runtime_clear_faults(TessimorRuntime* runtime);

/** Stores the present motor positions as the motors' zero. */
TESSIMOR_API int tessimor_runtime_set_zero(TessimorRuntime* runtime);

/**
 * Powers the motors named by their stable roles (e.g. "l-joint3", "r-gripper") up as one
 * transaction and fills report (struct_size 11080), also on failure once its own check passed.
 * 0; 8 when not every motor reached the requested state; 1 for a bad argument; 7 for any other
 * failure.
 */
TESSIMOR_API int tessimor_runtime_enable_motors(TessimorRuntime* runtime, const char* const* roles,
                                                uint32_t count, TessimorMotorPowerReport* report);

/** Powers the named motors down; as tessimor_runtime_enable_motors(). */
TESSIMOR_API int tessimor_runtime_disable_motors(TessimorRuntime* runtime,
                                                 const char* const* roles, uint32_t count,
                                                 TessimorMotorPowerReport* report);

/* Queries */

/** The runtime's health record (status family). */
TESSIMOR_API int tessimor_runtime_get_health(TessimorRuntime* runtime,
                                             TessimorRuntimeHealth* health);

/** State of both arms and grippers from the motors' latest feedback, in logical units (status
 *  family). */
TESSIMOR_API int tessimor_runtime_get_state(TessimorRuntime* runtime, TessimorProductState* state);

/** The handle's control mode, 1 PV or 2 MIT (status family). */
TESSIMOR_API int tessimor_runtime_get_control_mode(TessimorRuntime* runtime, int32_t* mode);

/** Ordinary-PV speed in percent, 1..100 (product family; 2 outside PV mode). */
TESSIMOR_API int tessimor_runtime_get_speed_percent(TessimorRuntime* runtime, float* speed_percent);

/** Ordinary-PV maximum joint speed, rad/s; 0 means the product's table (product family; 2 outside
 *  PV mode). */
TESSIMOR_API int tessimor_runtime_get_max_speed(TessimorRuntime* runtime, float* max_speed_rad_s);

/** Ordinary-PV maximum joint acceleration, rad/s^2; 0 means the product's table (product family;
 *  2 outside PV mode). */
TESSIMOR_API int tessimor_runtime_get_max_acceleration(TessimorRuntime* runtime,
                                                       float* max_acceleration_rad_s2);

/** Status of a running, queued or recently finished motion (product family; 1 for an id the
 *  runtime does not know). */
TESSIMOR_API int tessimor_runtime_get_motion_status(TessimorRuntime* runtime, uint64_t motion_id,
                                                    TessimorMotionStatus* status);

/** Position and velocity limits of the 14 product joints (status family). */
TESSIMOR_API int tessimor_runtime_get_joint_angle_vel_limits(TessimorRuntime* runtime,
                                                             TessimorJointLimits* limits);

/** The tool offset of one side (0 LEFT, 1 RIGHT). 0; 1 for a bad output or side; 2 for every
 *  later failure, "runtime is null" included. */
TESSIMOR_API int tessimor_runtime_get_tcp_offset(TessimorRuntime* runtime, uint32_t side,
                                                 TessimorTcpOffset* offset);

/** 1 when the product has grippers, else 0 (status family). */
TESSIMOR_API int tessimor_runtime_has_grippers(TessimorRuntime* runtime, int32_t* has_grippers);

/** Status of gravity compensation (status family). */
TESSIMOR_API int tessimor_runtime_get_gravity_compensation_status(
    TessimorRuntime* runtime, TessimorGravityCompensationStatus* status);

/** Status of bimanual follow (status family). */
TESSIMOR_API int tessimor_runtime_get_bimanual_follow_status(TessimorRuntime* runtime,
                                                             TessimorBimanualFollowStatus* status);

/** Statistics of the MIT torque limiter for the last sent batch (status family). */
TESSIMOR_API int tessimor_runtime_get_mit_torque_limit_stats(TessimorRuntime* runtime,
                                                             TessimorMitTorqueLimitStats* stats);

/** Tool pose of one arm (0 LEFT, 1 RIGHT) from its joints' latest feedback, through the side's
 *  tool offset (status family). */
TESSIMOR_API int tessimor_runtime_get_pose(TessimorRuntime* runtime, int32_t side,
                                           TessimorProductPose* pose);

/* Joint commands and speed settings (product family) */

/**
 * Standard MIT command of all 14 joints, in MIT mode: positions (rad), velocities (rad/s), kp
 * (0..500), kd (0..5) and feedforward torques (N*m), 14 each; count must be 14. A raw command
 * supervised by the command watchdog: the host must keep sending it.
 */
TESSIMOR_API int tessimor_runtime_set_joint_mit(TessimorRuntime* runtime, const float* positions,
                                                const float* velocities, const float* kp,
                                                const float* kd, const float* feedforward_torques,
                                                uint32_t count);

/** Moves all 14 joints to positions in MIT mode with a reference stepping at 5 * speed / 100 rad/s
 *  (speed 0..100). */
TESSIMOR_API int tessimor_runtime_set_joint_mit_fast_with_speed(TessimorRuntime* runtime,
                                                                const float* positions,
                                                                uint32_t count, float speed);

/** tessimor_runtime_set_joint_mit_fast_with_speed() at speed 100. */
TESSIMOR_API int tessimor_runtime_set_joint_mit_fast(TessimorRuntime* runtime,
                                                     const float* positions, uint32_t count);

/** Moves all 14 joints to positions in PV mode at speed percent 1..100 of the speed settings; the
 *  speed becomes the handle's speed percent. */
TESSIMOR_API int tessimor_runtime_set_joint_pv(TessimorRuntime* runtime, const float* positions,
                                               uint32_t count, float speed);

/** Sets the ordinary-PV speed percent (1..100) and applies it to a running PV joint move. */
TESSIMOR_API int tessimor_runtime_set_speed_percent(TessimorRuntime* runtime, float speed_percent);

/** Sets the ordinary-PV maximum joint speed: 0 for the product's table, else 0.01..pi rad/s in
 *  steps of 0.01. */
TESSIMOR_API int tessimor_runtime_set_max_speed(TessimorRuntime* runtime, float max_speed_rad_s);

/** Sets the ordinary-PV maximum joint acceleration: 0 for the product's table, else
 *  0.01..2.5*pi rad/s^2 in steps of 0.01. */
TESSIMOR_API int tessimor_runtime_set_max_acceleration(TessimorRuntime* runtime,
                                                       float max_acceleration_rad_s2);

/**
 * Opens both grippers toward left_opening and right_opening (0 closed ... 1000 open; clamped)
 * with force level strength (0..10) in mode 0 (PROTECTED: stall detection and grasp hold) or 1
 * (DIRECT) (product family). A product without grippers accepts the call and sends nothing.
 */
TESSIMOR_API int tessimor_runtime_set_grippers(TessimorRuntime* runtime, float left_opening,
                                               float right_opening, int32_t strength, int32_t mode);

/** Starts gravity compensation (MIT mode; config NULL for the defaults) (status family). */
TESSIMOR_API int tessimor_runtime_start_gravity_compensation(
    TessimorRuntime* runtime, const TessimorGravityCompensationConfig* config);

/** Ends gravity compensation; the arms are held where they are (status family). */
TESSIMOR_API int tessimor_runtime_stop_gravity_compensation(TessimorRuntime* runtime);

/** Starts bimanual follow: the arm on the other side follows leader_side (0 LEFT, 1 RIGHT)
 *  (product family). */
TESSIMOR_API int tessimor_runtime_start_bimanual_follow(TessimorRuntime* runtime,
                                                        int32_t leader_side);

/** Ends bimanual follow (product family). */
TESSIMOR_API int tessimor_runtime_stop_bimanual_follow(TessimorRuntime* runtime);

/* Motions and tool offset */

/*
 * Cartesian moves of one arm's tool (product family; PV mode only). A pose is six floats x, y, z
 * (m), roll, pitch, yaw (rad) in the arm's base frame, the rotation being
 * Rz(yaw) * Ry(pitch) * Rx(roll). Joint speed and acceleration follow the speed percent s/100:
 * s/100 rad/s and 6*(s/100)^2 rad/s^2. An immediate move starts at once and is refused while
 * another motion runs; a *_trajectory move is queued behind the last planned motion and returns
 * its motion id. A start pose may be NULL where noted: the move then starts where the arm is
 * planned to be; a start pose away from there gets an approach move in front.
 */

/** Straight line of side's tool to target_pose. */
TESSIMOR_API int tessimor_runtime_move_pose(TessimorRuntime* runtime, uint32_t side,
                                            const float* target_pose);

/** Straight line from start_pose (may be NULL) to target_pose. */
TESSIMOR_API int tessimor_runtime_move_linear(TessimorRuntime* runtime, uint32_t side,
                                              const float* start_pose, const float* target_pose);

/** Queued form of tessimor_runtime_move_linear(); *motion_id receives the new motion's id. */
TESSIMOR_API int tessimor_runtime_move_linear_trajectory(TessimorRuntime* runtime, uint32_t side,
                                                         const float* start_pose,
                                                         const float* target_pose,
                                                         uint64_t* motion_id);

/** Straight lines through pose_count (2..64) poses, the first being the start pose; the tool
 *  comes to rest at every pose. */
TESSIMOR_API int tessimor_runtime_move_linear_path(TessimorRuntime* runtime, uint32_t side,
                                                   const float* poses, uint32_t pose_count);

/** Queued form of tessimor_runtime_move_linear_path(). */
TESSIMOR_API int tessimor_runtime_move_linear_path_trajectory(TessimorRuntime* runtime,
                                                              uint32_t side, const float* poses,
                                                              uint32_t pose_count,
                                                              uint64_t* motion_id);

/** Circular arc from start_pose through via_pose to target_pose. */
TESSIMOR_API int tessimor_runtime_move_circular(TessimorRuntime* runtime, uint32_t side,
                                                const float* start_pose, const float* via_pose,
                                                const float* target_pose);

/** Queued form of tessimor_runtime_move_circular(). */
TESSIMOR_API int tessimor_runtime_move_circular_trajectory(TessimorRuntime* runtime, uint32_t side,
                                                           const float* start_pose,
                                                           const float* via_pose,
                                                           const float* target_pose,
                                                           uint64_t* motion_id);

/** Joint positions (14, rad) reaching left_pose and right_pose, each nearest to where the arms
 *  are planned to be (or, with no plan, where their fresh feedback puts them); moves nothing
 *  (product family). */
TESSIMOR_API int tessimor_runtime_solve_ik(TessimorRuntime* runtime, const float* left_pose,
                                           const float* right_pose, float* joint_positions,
                                           uint32_t count);

/** Cancels a running or queued motion by id (product family). */
TESSIMOR_API int tessimor_runtime_cancel_motion(TessimorRuntime* runtime, uint64_t motion_id);

/** Cancels the running motion and every queued one: 0, or 2 for every failure. */
TESSIMOR_API int tessimor_runtime_cancel_all_motions(TessimorRuntime* runtime);

/** Same as tessimor_runtime_cancel_all_motions(). */
TESSIMOR_API int tessimor_runtime_stop_motion(TessimorRuntime* runtime);

/** Replaces one side's tool offset (product family); only while DISCONNECTED, or READY with every
 *  motor confirmed disabled. Later poses, moves and inverse kinematics use it. */
TESSIMOR_API int tessimor_runtime_set_tcp_offset(TessimorRuntime* runtime,
                                                 const TessimorTcpOffset* offset);

/** Restores one side's product tool offset: 2 for a null or disconnected handle, otherwise the
 *  result of tessimor_runtime_set_tcp_offset(). */
TESSIMOR_API int tessimor_runtime_reset_tcp_offset(TessimorRuntime* runtime, uint32_t side);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TESSIMOR_RUNTIME_H */
