/*
 * A host program that uses libtessimor_runtime through its C interface only: the arm models'
 * kinematics, dynamics and inverse kinematics, with no hardware attached.
 */
#include <stdio.h>
#include <string.h>

#include "tessimor_runtime.h"

/* A sample pose of the left arm; the right arm's joint 2 range is mirrored. */
static const double kSampleQ[2][7] = {{0.3, 0.6, -0.4, 1.1, 0.5, -0.3, 0.7},
                                      {0.3, -0.6, -0.4, 1.1, 0.5, -0.3, 0.7}};

/* Prints the label padded to 22 columns, then each of the count values in a 9-column field with
   five decimals, all on one line. */
static void print_vector(const char* label, const double* values, int count) {
  int i;
  printf("  %-22s", label);
  for (i = 0; i < count; ++i) printf(" %9.5f", values[i]);
  printf("\n");
}

/* Reads transform as rows of four: in each of the first three rows, entries 0 to 2 are rotation
   and entry 3 the position, so the index is 4 * r + column; the fourth row is not printed. */
static void print_pose(const char* label, const TessimorRobotPose* pose) {
  int r;
  printf("  %s\n", label);
  for (r = 0; r < 3; ++r) {
    printf("    [%9.6f %9.6f %9.6f | %9.6f]\n", pose->transform[4 * r], pose->transform[4 * r + 1],
           pose->transform[4 * r + 2], pose->transform[4 * r + 3]);
  }
}

/* Prints the failing call and the library's reason; returns 1 so callers can count failures. */
static int report_failure(const char* call) {
  fprintf(stderr, "%s failed: %s\n", call, tessimor_runtime_last_error());
  return 1;
}

/* Returns 0 only when every call succeeds and the IK converges, otherwise 1; once the model
   exists, each exit path frees it first. */
static int show_arm(int32_t side) {
  TessimorRobotModel* model;
  TessimorRobotModelInfo info;
  TessimorRobotPose pose;
  TessimorRobotPose reached;
  TessimorIkResult result;
  double zero[7] = {0, 0, 0, 0, 0, 0, 0};
  double gravity[7];
  double gap;
  int j;

  model = tessimor_robot_model_create("vesko_v1_0", side);
  if (model == NULL) return report_failure("tessimor_robot_model_create");

  /* Zeroed and given its own size before its first fill, so any field the call leaves unwritten
     reads as zero. */
  memset(&info, 0, sizeof(info));
  info.struct_size = sizeof(info);
  if (tessimor_robot_model_get_info(model, &info) != 0) {
    tessimor_robot_model_free(model);
    return report_failure("tessimor_robot_model_get_info");
  }
  printf("%s arm: product %s, %u joints, tool frame %s\n", side == 0 ? "Left" : "Right",
         info.product_id, (unsigned)info.joint_count, info.tool_frame);
  for (j = 0; j < (int)info.joint_count; ++j) {
    printf("  %-10s [%8.4f, %7.4f] rad\n", info.joint_names[j], info.lower_limits[j],
           info.upper_limits[j]);
  }

  memset(&pose, 0, sizeof(pose));
  pose.struct_size = sizeof(pose);
  if (tessimor_robot_model_fk(model, zero, 7, &pose) != 0) {
    tessimor_robot_model_free(model);
    return report_failure("tessimor_robot_model_fk");
  }
  print_pose("tool pose at q = 0 (rotation | position in m):", &pose);

  /* Overwrites pose with the sample configuration's tool pose, which then serves as the IK target
     below. */
  if (tessimor_robot_model_fk(model, kSampleQ[side], 7, &pose) != 0) {
    tessimor_robot_model_free(model);
    return report_failure("tessimor_robot_model_fk");
  }
  print_vector("sample q (rad):", kSampleQ[side], 7);
  print_pose("tool pose at the sample q:", &pose);

  if (tessimor_robot_model_gravity(model, kSampleQ[side], 7, gravity, 7) != 0) {
    tessimor_robot_model_free(model);
    return report_failure("tessimor_robot_model_gravity");
  }
  print_vector("gravity torques (N*m):", gravity, 7);

  /* Inverse kinematics of the sample pose, starting from the zero pose. */
  memset(&result, 0, sizeof(result));
  result.struct_size = sizeof(result);
  /* Seeds the solver with all joints at zero, so the solution has to get from the pose printed
     first to the sample pose. */
  if (tessimor_robot_model_ik(model, &pose, zero, 7, NULL, &result) != 0) {
    tessimor_robot_model_free(model);
    return report_failure("tessimor_robot_model_ik");
  }
  memset(&reached, 0, sizeof(reached));
  reached.struct_size = sizeof(reached);
  /* Forward kinematics of the IK solution, so that its position can be compared with the target's. */
  if (tessimor_robot_model_fk(model, result.q, 7, &reached) != 0) {
    tessimor_robot_model_free(model);
    return report_failure("tessimor_robot_model_fk");
  }
  /* gap becomes the largest absolute difference over x, y and z: for differences (1e-6, -3e-6,
     2e-6) it ends at 3e-6. */
  gap = 0;
  for (j = 0; j < 3; ++j) {
    double const d = reached.position[j] - pose.position[j];
    if (d > gap) gap = d;
    if (-d > gap) gap = -d;
  }
  printf("  IK round trip: converged %u after %u iterations, residual %.2e\n",
         (unsigned)result.converged, (unsigned)result.iterations, result.residual);
  print_vector("IK solution q (rad):", result.q, 7);
  printf("  the solution reaches the target position within %.1e m\n\n", gap);

  tessimor_robot_model_free(model);
  /* A run in which all calls succeed but the IK does not converge still counts as one failure. */
  return result.converged ? 0 : 1;
}

int main(void) {
  int failures = 0;
  double gravity[7];
  double short_q[6] = {0, 0, 0, 0, 0, 0};
  TessimorRobotModel* model;

  printf("libtessimor_runtime interface version 0x%X\n\n",
         (unsigned)tessimor_runtime_abi_version());
  failures += show_arm(TESSIMOR_ROBOT_SIDE_LEFT);
  failures += show_arm(TESSIMOR_ROBOT_SIDE_RIGHT);

  /* Failures come back as a return code plus this thread's last-error text. */
  printf("Failures read through tessimor_runtime_last_error():\n");
  /* show_arm uses sides 0 and 1 only; side 2 shows what create reports for any other side. */
  model = tessimor_robot_model_create("vesko_v1_0", 2);
  printf("  create with side 2 -> %s: \"%s\"\n", model == NULL ? "null" : "a handle",
         tessimor_runtime_last_error());
  model = tessimor_robot_model_create("vesko_v1_0", TESSIMOR_ROBOT_SIDE_LEFT);
  /* Six joint values, where every other call in this file passes seven. */
  printf("  gravity with 6 joint values -> %d: \"%s\"\n",
         tessimor_robot_model_gravity(model, short_q, 6, gravity, 7),
         tessimor_runtime_last_error());
  printf("  gravity with a null handle -> %d: \"%s\"\n",
         tessimor_robot_model_gravity(NULL, kSampleQ[0], 7, gravity, 7),
         tessimor_runtime_last_error());
  tessimor_robot_model_free(model);
  /* Only the two show_arm results decide the exit code; the deliberate failures above are printed,
     not counted. */
  return failures == 0 ? 0 : 1;
}
