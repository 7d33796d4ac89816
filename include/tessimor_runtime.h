/*
 * tessimor_runtime.h - the C interface of libtessimor_runtime.
 *
 * The library runs the Vesko dual-arm robot (two 7-joint arms on Damiao motors over two CAN FD
 * buses) under a safety runtime, and computes the kinematics and dynamics of its arm model with no
 * hardware. Only the plain C records, enums, opaque handles and functions below cross this
 * boundary.
 *
 * Failures: every function returns a code and sets the calling thread's last-error text, read with
 * tessimor_runtime_last_error(). Records that start with a uint32_t struct_size are accepted only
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
  float velocity_scale; /**< logical rad/s per motor rad/s */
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
 * ------------------------------------------------------------------------------------------- */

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
 * ------------------------------------------------------------------------------------------- */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TESSIMOR_RUNTIME_H */
