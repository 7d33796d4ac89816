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

// The ordinary PV maxima are multiples of π, each the float nearest to the real product: the
// double product rounded once must give the same float. The float product of a rounded π lands a
// step above for 1.25π, 2.5π and 5π.
TEST(VeskoTables, PvMaximaAreTheNearestFloatsOfTheirPiMultiples) {
  constexpr double kPi = 3.14159265358979323846;
  constexpr std::array<double, 7> kVelocityMultiples = {1, 1, 1, 1.25, 1.25, 1.25, 1.25};
  constexpr std::array<double, 7> kAccelerationMultiples = {2.5, 2.5, 5, 5, 5, 5, 5};
  for (std::size_t j = 0; j < kVeskoJointsPerArm; ++j) {
    EXPECT_EQ(kVeskoOrdinaryPvJointMaximumVelocities[j],
              static_cast<float>(kVelocityMultiples[j] * kPi))
        << j;
    EXPECT_EQ(kVeskoOrdinaryPvJointMaximumAccelerations[j],
              static_cast<float>(kAccelerationMultiples[j] * kPi))
        << j;
  }
  EXPECT_EQ(kVeskoFiveHalvesPi, 7.8539815F);
}

TEST(VeskoTables, RatiosOfLeftJointOneConvertMotorAndProductUnits) {
  EXPECT_FLOAT_EQ(kNativeVelocityRange[0] / kLogicalVelocityRange[0], 2.25F);
  EXPECT_FLOAT_EQ(kVeskoNativeTorqueRange[0] / kVeskoLogicalTorqueRange[0], 1.35F);
  EXPECT_FLOAT_EQ(kLogicalVelocityRange[7] / kNativeVelocityRange[0], 10.0F / 45.0F);
}

}  // namespace
}  // namespace tessimor
