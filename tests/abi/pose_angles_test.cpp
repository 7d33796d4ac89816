// Roll, pitch and yaw of a tool rotation, cross-checked against the rotation they build.

#include "abi/pose_angles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using tessimor::abi::roll_pitch_yaw;

// Row-major Rz(yaw) * Ry(pitch) * Rx(roll).
void rotation_from(double roll, double pitch, double yaw, double (&r)[9]) {
  // Each angle's sine and cosine are computed once; the nine products below are the entries of the
  // rotation written out row by row, so r[6] is -sin(pitch) and r[4], r[5] mix roll and yaw.
  double const cr = std::cos(roll), sr = std::sin(roll), cp = std::cos(pitch),
               sp = std::sin(pitch), cy = std::cos(yaw), sy = std::sin(yaw);
  double const m[9] = {cy * cp, cy * sp * sr - sy * cr, cy * sp * cr + sy * sr,
                       sy * cp, sy * sp * sr + cy * cr, sy * sp * cr - cy * sr,
                       -sp,     cp * sr,                cp * cr};
  for (int i = 0; i < 9; ++i) r[i] = m[i];
}

TEST(PoseAngles, RecoverTheAnglesThatBuiltTheRotation) {
  struct Angles {
    double roll, pitch, yaw;
  };
  // Every pitch lies strictly inside (-pi/2, pi/2) and every roll and yaw inside (-pi, pi], so
  // each triple is the only one giving its rotation and must come back within 1e-9; pitches 1.2
  // and -1.5 come close to the lock without reaching it.
  for (Angles const a : {Angles{0, 0, 0}, Angles{0.3, -0.4, 1.2}, Angles{-2.9, 1.2, -3.0},
                         Angles{3.1, -1.5, 0.01}}) {
    double r[9];
    rotation_from(a.roll, a.pitch, a.yaw, r);
    auto const [roll, pitch, yaw] = roll_pitch_yaw(r);
    EXPECT_NEAR(roll, a.roll, 1e-9);
    EXPECT_NEAR(pitch, a.pitch, 1e-9);
    EXPECT_NEAR(yaw, a.yaw, 1e-9);
  }
}

TEST(PoseAngles, GimbalLockPutsTheVerticalTurnIntoRoll) {
  double r[9];
  rotation_from(0.7, std::numbers::pi / 2, 0.0, r);
  // With pitch pi/2, r[6] is -sin(pi/2) only up to rounding; setting it by hand makes the locked
  // case certain.
  r[6] = -1.0;  // r20 exactly -1
  auto const [roll, pitch, yaw] = roll_pitch_yaw(r);
  EXPECT_DOUBLE_EQ(pitch, std::numbers::pi / 2);
  EXPECT_EQ(yaw, 0.0);
  // With yaw 0, r[4] is cos(roll) and r[5] is -sin(roll), so atan2(-r[5], r[4]) gives back the 0.7
  // that built the rotation.
  EXPECT_DOUBLE_EQ(roll, std::atan2(-r[5], r[4]));

  // Past +1 the pitch must still come out as exactly -pi/2, with yaw again 0 and the whole turn in
  // roll, rather than a value outside the angle range.
  r[6] = 1.0 + 1e-12;  // rounding beyond the domain of asin
  auto const [roll_down, pitch_down, yaw_down] = roll_pitch_yaw(r);
  EXPECT_DOUBLE_EQ(pitch_down, -std::numbers::pi / 2);
  EXPECT_EQ(yaw_down, 0.0);
  EXPECT_DOUBLE_EQ(roll_down, std::atan2(-r[5], r[4]));
}

}  // namespace
