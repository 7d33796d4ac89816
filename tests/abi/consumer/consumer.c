#include <stdio.h>

#include "tessimor_runtime.h"

/* Loads the library and computes with the arm model, so the Pinocchio libraries it ships with are
   used, not only mapped. */
int main(void) {
  TessimorRobotModel* model;
  TessimorRobotPose pose = {0};
  const double q[7] = {0, 0, 0, 0, 0, 0, 0};
  int status;

  if (tessimor_runtime_abi_version() != 0xF0000u) {
    fprintf(stderr, "unexpected interface version\n");
    return 1;
  }
  model = tessimor_robot_model_create("vesko_v1_0", TESSIMOR_ROBOT_SIDE_LEFT);
  if (model == NULL) {
    fprintf(stderr, "model creation failed: %s\n", tessimor_runtime_last_error());
    return 1;
  }
  pose.struct_size = sizeof(pose);
  status = tessimor_robot_model_fk(model, q, 7, &pose);
  tessimor_robot_model_free(model);
  if (status != 0) {
    fprintf(stderr, "forward kinematics failed: %s\n", tessimor_runtime_last_error());
    return 1;
  }
  printf("libtessimor_runtime interface 0x%X, left tool at z = %.4f m, last error \"%s\"\n",
         (unsigned)tessimor_runtime_abi_version(), pose.position[2], tessimor_runtime_last_error());
  return 0;
}
