#include "product/vesko_tables.h"

#include <gtest/gtest.h>

namespace tessimor {
namespace {

TEST(VeskoTables, JointRolesNameBothArmsInProductOrder) {
  EXPECT_EQ(vesko_joint_role(0), "left/l-joint1");
  EXPECT_EQ(vesko_joint_role(6), "left/l-joint7");
  EXPECT_EQ(vesko_joint_role(7), "right/r-joint1");
  EXPECT_EQ(vesko_joint_role(13), "right/r-joint7");
  // Past the last joint the name wraps within the right arm; callers never pass it.
  EXPECT_EQ(vesko_joint_role(14), "right/r-joint1");
}

TEST(VeskoTables, DefaultToolOffsetReachesTheGripperTipOnlyWithGrippers) {
  EXPECT_EQ(default_vesko_tcp_offset(true), (std::array<float, 6>{-0.004F, 0, -0.178F, 0, 0, 0}));
  EXPECT_EQ(default_vesko_tcp_offset(false), (std::array<float, 6>{}));
}

TEST(VeskoTables, RatiosOfLeftJointOneConvertMotorAndProductUnits) {
  EXPECT_FLOAT_EQ(kNativeVelocityRange[0] / kLogicalVelocityRange[0], 2.25F);
  EXPECT_FLOAT_EQ(kVeskoNativeTorqueRange[0] / kVeskoLogicalTorqueRange[0], 1.35F);
  EXPECT_FLOAT_EQ(kLogicalVelocityRange[7] / kNativeVelocityRange[0], 10.0F / 45.0F);
}

}  // namespace
}  // namespace tessimor
