// Byte layout of the public records: hosts in other languages lay them out by hand.

#include <gtest/gtest.h>

#include <cstddef>

#include "tessimor_runtime.h"

namespace {

TEST(RecordLayout, RobotPose) {
  EXPECT_EQ(sizeof(TessimorRobotPose), 232u);
  EXPECT_EQ(offsetof(TessimorRobotPose, struct_size), 0u);
  EXPECT_EQ(offsetof(TessimorRobotPose, position), 8u);
  EXPECT_EQ(offsetof(TessimorRobotPose, rotation), 32u);
  EXPECT_EQ(offsetof(TessimorRobotPose, transform), 104u);
}

TEST(RecordLayout, RobotModelInfo) {
  EXPECT_EQ(sizeof(TessimorRobotModelInfo), 1424u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, struct_size), 0u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, joint_count), 4u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, side), 8u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, product_id), 12u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, tool_frame), 76u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, joint_names), 140u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, lower_limits), 1168u);
  EXPECT_EQ(offsetof(TessimorRobotModelInfo, upper_limits), 1296u);
}

TEST(RecordLayout, IkOptions) {
  EXPECT_EQ(sizeof(TessimorIkOptions), 48u);
  EXPECT_EQ(offsetof(TessimorIkOptions, struct_size), 0u);
  EXPECT_EQ(offsetof(TessimorIkOptions, max_iterations), 4u);
  EXPECT_EQ(offsetof(TessimorIkOptions, max_restarts), 8u);
  EXPECT_EQ(offsetof(TessimorIkOptions, tolerance), 16u);
  EXPECT_EQ(offsetof(TessimorIkOptions, step_gain), 24u);
  EXPECT_EQ(offsetof(TessimorIkOptions, damping), 32u);
  EXPECT_EQ(offsetof(TessimorIkOptions, random_seed), 40u);
}

TEST(RecordLayout, IkResult) {
  EXPECT_EQ(sizeof(TessimorIkResult), 152u);
  EXPECT_EQ(offsetof(TessimorIkResult, struct_size), 0u);
  EXPECT_EQ(offsetof(TessimorIkResult, converged), 4u);
  EXPECT_EQ(offsetof(TessimorIkResult, iterations), 8u);
  EXPECT_EQ(offsetof(TessimorIkResult, joint_count), 12u);
  EXPECT_EQ(offsetof(TessimorIkResult, residual), 16u);
  EXPECT_EQ(offsetof(TessimorIkResult, q), 24u);
}

}  // namespace
