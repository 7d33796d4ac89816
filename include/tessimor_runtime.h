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

/* ---------------------------------------------------------------------------------------------
 * Motion records
 * ------------------------------------------------------------------------------------------- */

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
