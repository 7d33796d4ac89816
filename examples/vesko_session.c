/*
 * One host session of the Vesko dual-arm product through the public C interface only. The same
 * session drives two simulated arms or a real robot: only the handle it is given differs.
 */
#define _POSIX_C_SOURCE 199309L

#include "vesko_session.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

/* Both arms bent well away from their singularities (rad, left joints 1..7, right 1..7). */
static const float kHome[14] = {0.1f,  0.5f,  0.1f, 1.2f, 0.1f, 0.3f,  0.1f,
                                -0.1f, -0.5f, 0.1f, 1.2f, 0.1f, -0.3f, 0.1f};

/* Indexed by the runtime's health.state; state_name maps any value past these nine to UNKNOWN. */
static const char* const kStateNames[] = {"DISCONNECTED", "READY",     "ENABLED",
                                          "RUNNING",      "SAFE_HOLD", "FAULT",
                                          "DEGRADED",     "SAFE_STOP", "PARTIALLY_ENABLED"};

/* Indexed by a motion's state; follow_motion prints ? for any value of 6 or more. */
static const char* const kMotionStateNames[] = {"none",      "running", "completed",
                                                "cancelled", "faulted", "queued"};

/* Splits milliseconds into seconds and nanoseconds, e.g. 1500 gives 1 s and 500000000 ns; a
   nanosleep that returns early writes the time left into pause, so the loop sleeps only the
   remainder. */
static void sleep_ms(long milliseconds) {
  struct timespec pause;
  pause.tv_sec = milliseconds / 1000;
  pause.tv_nsec = (milliseconds % 1000) * 1000000L;
  while (nanosleep(&pause, &pause) != 0) {
  }
}

/* Prints the failing call with the library's text; returns 1 so a step can return it. */
static int failed(const char* call, int code) {
  fprintf(stderr, "  %s returned %d: %s\n", call, code, tessimor_runtime_last_error());
  return 1;
}

/* Evaluates the expression once and, on a nonzero code, prints the expression's text and code and
   returns 1 from the enclosing function, so it fits only functions that return int with 0 for
   success; do/while(0) keeps it a single statement after an if. */
#define CALL(expression)                                         \
  do {                                                           \
    int call_code_ = (expression);                               \
    if (call_code_ != 0) return failed(#expression, call_code_); \
  } while (0)

static void step(const char* title) { printf("\n== %s\n", title); }

/* Checks the value against the array's length, 9, before indexing. */
static const char* state_name(uint32_t state) {
  return state < sizeof(kStateNames) / sizeof(kStateNames[0]) ? kStateNames[state] : "UNKNOWN";
}

static int print_runtime_state(TessimorRuntime* runtime) {
  /* Static, so one struct serves every call; it is cleared and sized again each time before the
     library fills it. */
  static TessimorRuntimeHealth health;
  memset(&health, 0, sizeof(health));
  health.struct_size = sizeof(health);
  CALL(tessimor_runtime_get_health(runtime, &health));
  printf("  runtime state %s", state_name(health.state));
  /* A last_operation of 0 and an empty fault_reason are left out of the line. */
  if (health.last_operation != 0) {
    printf(", last operation %u -> %d", (unsigned)health.last_operation,
           (int)health.last_result_code);
  }
  if (health.fault_reason[0] != '\0') printf(", fault: %s", health.fault_reason);
  printf("\n");
  return 0;
}

/* Clears and sizes the struct, then passes the library's code back unchanged so that callers can
   wrap the call in CALL. */
static int read_state(TessimorRuntime* runtime, TessimorProductState* state) {
  memset(state, 0, sizeof(*state));
  state->struct_size = sizeof(*state);
  return tessimor_runtime_get_state(runtime, state);
}

/* q holds the left arm's seven joints at 0 to 6 and the right arm's at 7 to 13. */
static void print_arm_joints(const char* label, const float q[14]) {
  int side, j;
  for (side = 0; side < 2; ++side) {
    printf("  %s%s joints (rad):", label, side == 0 ? "left " : "right");
    for (j = 0; j < 7; ++j) printf(" %7.3f", q[7 * side + j]);
    printf("\n");
  }
}

/* The 14 joint positions (rad) of the latest feedback. */
static int read_joints(TessimorRuntime* runtime, float q[14]) {
  TessimorProductState state;
  int i;
  CALL(read_state(runtime, &state));
  /* i / 7 picks the arm and i % 7 the joint: i = 9 reads arms[1].position[2], the right arm's
     third joint. */
  for (i = 0; i < 14; ++i) q[i] = state.arms[i / 7].position[i % 7];
  return 0;
}

static int print_joints(TessimorRuntime* runtime) {
  TessimorProductState state;
  float q[14];
  int i;
  CALL(read_state(runtime, &state));
  for (i = 0; i < 14; ++i) q[i] = state.arms[i / 7].position[i % 7];
  print_arm_joints("", q);
  if (state.with_grippers) {
    printf("  gripper openings: left %.0f, right %.0f\n", state.gripper_opening[0],
           state.gripper_opening[1]);
  }
  return 0;
}

/* Flattens the reading into x, y, z, roll, pitch, yaw, the six-float layout that offset_pose and
   the trajectory calls below use; side 0 is the left tool, 1 the right. */
static int read_pose(TessimorRuntime* runtime, int side, float pose[6]) {
  TessimorProductPose reading;
  memset(&reading, 0, sizeof(reading));
  reading.struct_size = sizeof(reading);
  CALL(tessimor_runtime_get_pose(runtime, side, &reading));
  pose[0] = reading.x;
  pose[1] = reading.y;
  pose[2] = reading.z;
  pose[3] = reading.roll;
  pose[4] = reading.pitch;
  pose[5] = reading.yaw;
  return 0;
}

static int print_poses(TessimorRuntime* runtime) {
  float pose[6];
  int side;
  for (side = 0; side < 2; ++side) {
    if (read_pose(runtime, side, pose) != 0) return 1;
    printf("  %s tool at (%.4f, %.4f, %.4f) m, rpy (%.3f, %.3f, %.3f) rad\n",
           side == 0 ? "left " : "right", pose[0], pose[1], pose[2], pose[3], pose[4], pose[5]);
  }
  return 0;
}

/* Waits until every joint is within tolerance (rad) of target, for at most timeout_ms. */
static int wait_for_joints(TessimorRuntime* runtime, const float target[14], float tolerance,
                           long timeout_ms) {
  float q[14];
  long waited;
  int i;
  /* Polls every 20 ms and counts only the sleeps, so a 20000 ms timeout allows 1001 readings;
     writing the test as !(difference < tolerance) also treats a NaN reading as not arrived. */
  for (waited = 0; waited <= timeout_ms; waited += 20) {
    int arrived = 1;
    if (read_joints(runtime, q) != 0) return 1;
    for (i = 0; i < 14; ++i) {
      if (!(fabsf(q[i] - target[i]) < tolerance)) arrived = 0;
    }
    if (arrived) return 0;
    sleep_ms(20);
  }
  fprintf(stderr, "  the joints did not reach their targets in %ld ms\n", timeout_ms);
  return 1;
}

/* Waits until no joint has moved faster than 0.01 rad/s for half a second, for at most
 * timeout_ms, and says how long that took. */
static int wait_until_still(TessimorRuntime* runtime, long timeout_ms) {
  TessimorProductState state;
  long waited, still_ms = 0;
  int i;
  /* still_ms grows by 20 for each reading with every joint below 0.01 rad/s and drops to 0 on any
     faster one, so 25 quiet readings in a row are needed: quiet from the first poll, it returns at
     waited = 480, printed as 0.5 s. */
  for (waited = 0; waited <= timeout_ms; waited += 20) {
    int moving = 0;
    CALL(read_state(runtime, &state));
    for (i = 0; i < 14; ++i) {
      if (!(fabsf(state.arms[i / 7].velocity[i % 7]) < 0.01f)) moving = 1;
    }
    still_ms = moving ? 0 : still_ms + 20;
    if (still_ms >= 500) {
      printf("  the arms came to rest after %.1f s\n", (double)waited / 1000.0);
      return print_joints(runtime);
    }
    sleep_ms(20);
  }
  fprintf(stderr, "  the arms did not come to rest in %ld ms\n", timeout_ms);
  return 1;
}

/* Prints a motion's progress until it leaves the queue and ends; returns its final state. */
static uint32_t follow_motion(TessimorRuntime* runtime, uint64_t id) {
  TessimorMotionStatus status;
  /* Starting at -1 makes the first running poll print even at 0 progress; each later line needs
     progress to have grown by at least 0.25 since the last printed one. */
  float reported = -1.0f;
  for (;;) {
    memset(&status, 0, sizeof(status));
    status.struct_size = sizeof(status);
    /* A failed query returns NONE, which expect_completed counts as not completed. */
    if (tessimor_runtime_get_motion_status(runtime, id, &status) != 0) {
      failed("tessimor_runtime_get_motion_status", 1);
      return TESSIMOR_MOTION_STATE_NONE;
    }
    /* Queued and running motions are still waited on; any other state ends the loop. */
    if (status.state != TESSIMOR_MOTION_STATE_RUNNING &&
        status.state != TESSIMOR_MOTION_STATE_QUEUED) {
      break;
    }
    if (status.state == TESSIMOR_MOTION_STATE_RUNNING && status.progress - reported >= 0.25f) {
      reported = status.progress;
      printf("  motion %llu: %3.0f %% of %.2f s\n", (unsigned long long)id, 100.0 * status.progress,
             status.estimated_completion_s);
    }
    sleep_ms(20);
  }
  /* The message follows a colon only when it is not empty. */
  printf("  motion %llu %s%s%s\n", (unsigned long long)id,
         status.state < 6 ? kMotionStateNames[status.state] : "?",
         status.message[0] != '\0' ? ": " : "", status.message);
  return status.state;
}

static int expect_completed(TessimorRuntime* runtime, uint64_t id) {
  if (follow_motion(runtime, id) == TESSIMOR_MOTION_STATE_COMPLETED) return 0;
  fprintf(stderr, "  motion %llu did not complete\n", (unsigned long long)id);
  return 1;
}

/* Copies all six values and shifts only x, y and z, so the orientation stays that of from. */
static void offset_pose(const float from[6], float dx, float dy, float dz, float to[6]) {
  memcpy(to, from, 6 * sizeof(float));
  to[0] += dx;
  to[1] += dy;
  to[2] += dz;
}

static int cartesian_steps(TessimorRuntime* runtime) {
  float start[6], target[6], via[6], path[3 * 6];
  uint64_t first = 0, second = 0;

  step("Cartesian line: the left tool moves 5 cm");
  if (read_pose(runtime, 0, start) != 0) return 1;
  offset_pose(start, 0.0f, -0.05f, 0.0f, target);
  CALL(tessimor_runtime_move_linear_trajectory(runtime, 0, NULL, target, &first));
  if (expect_completed(runtime, first) != 0 || print_poses(runtime) != 0) return 1;

  step("Cartesian path: the right tool up 3 cm, then sideways 3 cm");
  /* path holds three poses of six floats back to back: the right tool's present pose, that pose 3
     cm higher in z, then 3 cm further in y, passed with a count of 3. */
  if (read_pose(runtime, 1, path) != 0) return 1;
  offset_pose(path, 0.0f, 0.0f, 0.03f, path + 6);
  offset_pose(path + 6, 0.0f, 0.03f, 0.0f, path + 12);
  CALL(tessimor_runtime_move_linear_path_trajectory(runtime, 1, path, 3, &first));
  if (expect_completed(runtime, first) != 0 || print_poses(runtime) != 0) return 1;

  step("Cartesian arc: the left tool along half a circle of 2 cm radius");
  if (read_pose(runtime, 0, start) != 0) return 1;
  /* Start, via and target all lie 2 cm from the point start + (0, 2 cm, 0) in the y-z plane, with
     start on its -y side, via on +z and target on +y, so the arc is half a circle. */
  offset_pose(start, 0.0f, 0.02f, 0.02f, via);
  offset_pose(start, 0.0f, 0.04f, 0.0f, target);
  CALL(tessimor_runtime_move_circular_trajectory(runtime, 0, start, via, target, &first));
  if (expect_completed(runtime, first) != 0 || print_poses(runtime) != 0) return 1;

  step("Queued moves: the second is cancelled while the first runs");
  if (read_pose(runtime, 0, start) != 0) return 1;
  offset_pose(start, 0.0f, 0.0f, 0.04f, target);
  CALL(tessimor_runtime_move_linear_trajectory(runtime, 0, NULL, target, &first));
  /* The second move, back to start, is queued behind the first and then cancelled at once; its
     final state is printed without a check, and the step's result is the first move's. */
  CALL(tessimor_runtime_move_linear_trajectory(runtime, 0, NULL, start, &second));
  CALL(tessimor_runtime_cancel_motion(runtime, second));
  (void)follow_motion(runtime, second);
  return expect_completed(runtime, first);
}

static int gripper_step(TessimorRuntime* runtime) {
  int32_t grippers = 0;
  CALL(tessimor_runtime_has_grippers(runtime, &grippers));
  /* Without grippers the step is skipped and counts as a success. */
  if (!grippers) return 0;
  step("Grippers: both close to 300 at force level 5");
  CALL(tessimor_runtime_set_grippers(runtime, 300.0f, 300.0f, 5, TESSIMOR_GRIPPER_MODE_PROTECTED));
  /* No completion is awaited: a fixed 1.5 s passes before the readout. */
  sleep_ms(1500);
  return print_joints(runtime);
}

/* The arms' largest joint drift (rad) between two readings, and which joint it is. */
static float largest_drift(const float before[14], const float after[14], int* joint) {
  /* The strict > keeps the lowest index on a tie, and with no drift at all it returns 0 with joint
     0. */
  float largest = 0.0f;
  int i;
  *joint = 0;
  for (i = 0; i < 14; ++i) {
    if (fabsf(after[i] - before[i]) > largest) {
      largest = fabsf(after[i] - before[i]);
      *joint = i;
    }
  }
  return largest;
}

static int gravity_step(TessimorRuntime* runtime) {
  TessimorGravityCompensationStatus gravity;
  float before[14], after[14];
  int joint;
  float drift;

  step("Gravity compensation: the arms float where they are");
  if (read_joints(runtime, before) != 0) return 1;
  CALL(tessimor_runtime_start_gravity_compensation(runtime, NULL));
  sleep_ms(1000);
  memset(&gravity, 0, sizeof(gravity));
  gravity.struct_size = sizeof(gravity);
  CALL(tessimor_runtime_get_gravity_compensation_status(runtime, &gravity));
  /* before was read ahead of the start and after is read while compensation is still active, one
     second in; stop comes only after both readings. */
  if (read_joints(runtime, after) != 0) return 1;
  CALL(tessimor_runtime_stop_gravity_compensation(runtime));
  printf("  active %u, phase %u, %llu control cycles, left joint 2 feedforward %.2f N*m\n",
         (unsigned)gravity.active, (unsigned)gravity.phase,
         (unsigned long long)gravity.control_cycles, gravity.feedforward_torque[1]);
  print_arm_joints("before ", before);
  print_arm_joints("after  ", after);
  drift = largest_drift(before, after, &joint);
  /* Maps the index 0 to 13 to an arm and a 1-based joint: index 9 prints right joint 3. */
  printf("  largest drift %.4f rad (%s joint %d)\n", drift, joint < 7 ? "left" : "right",
         joint % 7 + 1);
  return print_runtime_state(runtime);
}

/* Disabled, the arms hang by their weight, so MIT starts by bringing them home again; follow
 * and gravity compensation then start where the arms' weight matters. */
static int mit_steps(TessimorRuntime* runtime) {
  TessimorBimanualFollowStatus follow;

  step("MIT mode: disable, let the arms come to rest, configure, enable");
  CALL(tessimor_runtime_disable(runtime));
  /* Waits up to 30 s for the arms to come to rest; configure_mode is then called while the motors
     are disabled, and enable follows it. */
  if (wait_until_still(runtime, 30000) != 0) return 1;
  CALL(tessimor_runtime_configure_mode(runtime, TESSIMOR_CONTROL_MODE_MIT));
  CALL(tessimor_runtime_enable(runtime));
  if (print_runtime_state(runtime) != 0) return 1;

  step("MIT joint move back to the home position at 40 % speed");
  CALL(tessimor_runtime_set_joint_mit_fast_with_speed(runtime, kHome, 14, 40.0f));
  /* The tolerance here, 0.05 rad, is ten times the 0.005 rad that the PV home move uses. */
  if (wait_for_joints(runtime, kHome, 0.05f, 20000) != 0 || print_joints(runtime) != 0) return 1;

  step("Bimanual follow: the right arm mirrors the left");
  CALL(tessimor_runtime_start_bimanual_follow(runtime, TESSIMOR_ROBOT_SIDE_LEFT));
  /* Follow runs for half a second before its status is read, then stops. */
  sleep_ms(500);
  memset(&follow, 0, sizeof(follow));
  follow.struct_size = sizeof(follow);
  CALL(tessimor_runtime_get_bimanual_follow_status(runtime, &follow));
  printf("  follow active %u, leader %u, %llu control cycles, largest tracking error %.4f rad\n",
         (unsigned)follow.active, (unsigned)follow.leader_side,
         (unsigned long long)follow.control_cycles, follow.max_tracking_error);
  CALL(tessimor_runtime_stop_bimanual_follow(runtime));

  if (gravity_step(runtime) != 0) return 1;
  /* The arms are disabled again before the session goes on to recover_step. */
  CALL(tessimor_runtime_disable(runtime));
  return 0;
}

static double monotonic_s(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  /* CLOCK_MONOTONIC is not moved by changes to the wall clock, so the difference of two readings
     is the elapsed time. */
  return (double)now.tv_sec + (double)now.tv_nsec * 1e-9;
}

/* Recover drives the arms home slowly and prints nothing until it returns, so say so first. */
static int recover_step(TessimorRuntime* runtime) {
  double start_s;
  int code;
  step("Recover: back to the calibrated zero at 5 % speed, motors disabled");
  printf("  about 7 s from where this session leaves the arms, with nothing printed meanwhile\n");
  /* Flushed so the notice is visible before the long, silent call blocks. */
  fflush(stdout);
  start_s = monotonic_s();
  code = tessimor_runtime_recover(runtime);
  if (code != 0) {
    failed("tessimor_runtime_recover(runtime)", code);
    /* One late feedback poll aborts the return, and a starved host makes polls late. */
    if (strstr(tessimor_runtime_last_error(), "fresh feedback is incomplete") != NULL) {
      fprintf(stderr,
              "  on a heavily loaded host a late feedback poll ends recover this way: "
              "retry on a quieter host\n");
    }
    return 1;
  }
  printf("  recover took %.1f s\n", monotonic_s() - start_s);
  /* Returns 1 if either print fails; with || the joints are not printed once the state print has
     failed. */
  return print_runtime_state(runtime) != 0 || print_joints(runtime) != 0;
}

/* Runs connect, enable, a PV home move, the Cartesian steps, grippers, IK, the MIT steps, recover
   and two disconnects in that order; the first failure returns 1 at once and leaves the rest,
   disconnect included, undone. */
int tessimor_vesko_session(TessimorRuntime* runtime) {
  int32_t mode = 0;
  float ik[14], left[6], right[6];
  int i;

  printf("libtessimor_runtime interface 0x%X\n", (unsigned)tessimor_runtime_abi_version());
  CALL(tessimor_runtime_get_control_mode(runtime, &mode));
  /* Any mode other than PV is printed as MIT. */
  printf("control mode %s\n", mode == TESSIMOR_CONTROL_MODE_PV ? "PV" : "MIT");

  step("Connect: fresh feedback from every motor, control mode configured");
  CALL(tessimor_runtime_connect(runtime));
  if (print_runtime_state(runtime) != 0 || print_joints(runtime) != 0) return 1;

  step("Enable");
  CALL(tessimor_runtime_enable(runtime));
  if (print_runtime_state(runtime) != 0) return 1;

  step("Joint move to the home position at 60 % speed");
  CALL(tessimor_runtime_set_joint_pv(runtime, kHome, 14, 60.0f));
  /* Allows 20 s for every joint to come within 0.005 rad of home. */
  if (wait_for_joints(runtime, kHome, 0.005f, 20000) != 0) return 1;
  if (print_joints(runtime) != 0 || print_poses(runtime) != 0) return 1;

  if (cartesian_steps(runtime) != 0 || gripper_step(runtime) != 0) return 1;

  step("Inverse kinematics of both present tool poses");
  if (read_pose(runtime, 0, left) != 0 || read_pose(runtime, 1, right) != 0) return 1;
  CALL(tessimor_runtime_solve_ik(runtime, left, right, ik, 14));
  printf("  joints (rad):");
  for (i = 0; i < 14; ++i) printf(" %.3f", ik[i]);
  printf("\n");

  if (mit_steps(runtime) != 0) return 1;

  if (recover_step(runtime) != 0) return 1;

  step("Disconnect, twice");
  CALL(tessimor_runtime_disconnect(runtime));
  /* The second disconnect must also return 0 to pass CALL; the line after it shows whatever
     last-error text it leaves. */
  CALL(tessimor_runtime_disconnect(runtime));
  printf("  second disconnect: \"%s\"\n", tessimor_runtime_last_error());
  printf("\nsession complete\n");
  return 0;
}
