// Cartesian pose paths: poses from six floats, quaternions and their interpolation, line and
// multi-pose samples with their capacity, circles through three points and circular samples.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "product/cartesian_test_support.h"
#include "product/product_cartesian_pose.h"

namespace tessimor::cartesian {
namespace {

using test::invalid_argument_text;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using test::axis_rotation;
using test::multiply;
using test::Rotation;

// Builds a pose from x, y, z, roll, pitch, yaw floats, in that order, as robot_pose_from_rpy reads
// them; every six-element array below reads as a position in metres followed by three angles in
// radians.
TessimorRobotPose pose(std::array<float, 6> values) { return robot_pose_from_rpy(values.data()); }

// Starts from empty_robot_pose, so every field other than rotation and position keeps its empty
// value. This lets a test pass raw matrices, including ones with non-finite entries, that the
// six-float constructor could never produce.
TessimorRobotPose pose_with(Rotation const& r, std::array<double, 3> position = {}) {
  TessimorRobotPose p = empty_robot_pose();
  std::copy(r.begin(), r.end(), p.rotation);
  std::copy(position.begin(), position.end(), p.position);
  return p;
}

double position_gap(TessimorRobotPose const& a, TessimorRobotPose const& b) {
  return std::hypot(a.position[0] - b.position[0], a.position[1] - b.position[1],
                    a.position[2] - b.position[2]);
}

// Orientation distance in radians, taken from the dot product of the two poses' quaternions; the
// step bounds below compare it with 0.1 rad.
double rotation_gap(TessimorRobotPose const& a, TessimorRobotPose const& b) {
  return orientation_angle(
      quaternion_dot(quaternion_from_rotation(a), quaternion_from_rotation(b)));
}

TEST(CartesianPose, RollPitchYawComposeAboutFixedAxes) {
  float const roll = 0.3F, pitch = -0.7F, yaw = 1.9F;
  TessimorRobotPose const p = pose({0.1F, -0.2F, 0.3F, roll, pitch, yaw});
  // The expected matrix is Rz(yaw)·Ry(pitch)·Rx(roll), so roll is applied first and all three
  // turns are about the fixed base axes, not about axes carried along by earlier turns.
  Rotation const expected =
      multiply(axis_rotation(0, 0, 1, yaw),
               multiply(axis_rotation(0, 1, 0, pitch), axis_rotation(1, 0, 0, roll)));
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(p.rotation[i], expected[i], 1e-15) << i;
  EXPECT_EQ(p.struct_size, 232U);
  // The position keeps the float's exact value widened to double, so it must equal
  // static_cast<double>(-0.2F) bit for bit rather than the double nearest −0.2.
  EXPECT_EQ(p.position[1], static_cast<double>(-0.2F));
  // The six-float constructor leaves the transform array all zero.
  for (double entry : p.transform) EXPECT_EQ(entry, 0.0);
}

TEST(CartesianPose, RefusesMissingAndNonFiniteValues) {
  EXPECT_EQ(invalid_argument_text([] { robot_pose_from_rpy(nullptr); }), "target_pose is null");
  // Each of the six slots is poisoned alone, once each with NaN, +Inf and −Inf, while the rest
  // stay zero, so the check must cover every entry and both infinities.
  for (int i = 0; i < 6; ++i) {
    for (float bad : {kNaN, kInf, -kInf}) {
      std::array<float, 6> values{};
      values[i] = bad;
      EXPECT_EQ(invalid_argument_text([&] { pose(values); }), "target_pose contains NaN or Inf")
          << "entry " << i;
    }
  }
}

TEST(CartesianPose, QuaternionTakesTheBranchOfTheLargestDiagonalEntry) {
  double const h = std::sqrt(0.5);
  struct Case {
    char const* name;
    Rotation rotation;
    Quaternion expected;
  };
  // The half turns have trace −1, so the trace branch is skipped and the largest diagonal entry
  // chooses the component that is solved first. The expected quaternions fix one sign, so these
  // cases also pin which of q and −q each branch returns.
  std::vector<Case> const cases = {
      {"identity, trace branch", axis_rotation(1, 0, 0, 0), {1, 0, 0, 0}},
      {"half turn about x", axis_rotation(1, 0, 0, std::numbers::pi), {0, 1, 0, 0}},
      {"half turn about y", axis_rotation(0, 1, 0, std::numbers::pi), {0, 0, 1, 0}},
      {"half turn about z", axis_rotation(0, 0, 1, std::numbers::pi), {0, 0, 0, 1}},
      // R00 = R11 > R22 with trace −1: the tie goes to the R11 branch, which makes y positive.
      {"tie of R00 and R11", {0, -1, 0, -1, 0, 0, 0, 0, -1}, {0, -h, h, 0}},
  };
  for (Case const& c : cases) {
    Quaternion const q = quaternion_from_rotation(pose_with(c.rotation));
    EXPECT_NEAR(q.w, c.expected.w, 1e-12) << c.name;
    EXPECT_NEAR(q.x, c.expected.x, 1e-12) << c.name;
    EXPECT_NEAR(q.y, c.expected.y, 1e-12) << c.name;
    EXPECT_NEAR(q.z, c.expected.z, 1e-12) << c.name;
  }
}

TEST(CartesianPose, QuaternionRoundTripsAndRefusesDegenerateRotations) {
  // Roll and pitch scale with yaw, so the four cases cover both signs and angles up to 3 rad.
  // Rebuilding the matrix through set_rotation must give back every entry within 1e-14.
  for (float yaw : {-3.0F, -1.0F, 0.5F, 2.9F}) {
    TessimorRobotPose const p = pose({0, 0, 0, 0.4F * yaw, -0.3F * yaw, yaw});
    TessimorRobotPose back = empty_robot_pose();
    set_rotation(back, quaternion_from_rotation(p));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(back.rotation[i], p.rotation[i], 1e-14);
  }
  for (double bad :
       {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    // Only the middle diagonal entry is made non-finite, and that single bad entry is enough to
    // get the orientation error.
    Rotation not_finite = axis_rotation(1, 0, 0, 0);
    not_finite[4] = bad;
    EXPECT_EQ(invalid_argument_text([&] { quaternion_from_rotation(pose_with(not_finite)); }),
              "Cartesian orientation is invalid");
  }
}

TEST(CartesianPose, InterpolationTakesTheShorterWay) {
  Quaternion const q0 = quaternion_from_rotation(pose({0, 0, 0, 0, 0, 0.4F}));
  // −q0 is the same rotation as q0, and their dot product is −1. Interpolation must stay on that
  // rotation for every t instead of swinging the long way round, so |q·q0| stays 1.
  Quaternion const same_rotation{-q0.w, -q0.x, -q0.y, -q0.z};
  for (double t : {0.0, 0.3, 1.0}) {
    Quaternion const q =
        interpolate_orientation(q0, same_rotation, quaternion_dot(q0, same_rotation), t);
    EXPECT_NEAR(std::abs(quaternion_dot(q, q0)), 1.0, 1e-15) << t;
  }
  // A dot product rounding above 1 counts as no rotation and stays normalised.
  Quaternion const q = interpolate_orientation(q0, q0, 1.0 + 1e-15, 0.5);
  EXPECT_NEAR(quaternion_dot(q, q), 1.0, 1e-15);
  // orientation_angle must give exactly zero for a dot product that has rounded just above 1.
  EXPECT_EQ(orientation_angle(1.0 + 1e-15), 0.0);

  // A spherical step turns by the fraction of the angle, here 0.3 of 2 rad.
  Quaternion const q1 = quaternion_from_rotation(pose({0, 0, 0, 0, 0, 2.4F}));
  Quaternion const mid = interpolate_orientation(q0, q1, quaternion_dot(q0, q1), 0.3);
  // With yaws 0.4 and 2.4 the two rotations differ by 2 rad about z, so 0.3 of the way is 0.6 rad.
  // orientation_angle therefore reports the full rotation angle, not the quaternion's half angle.
  // The tolerance is loose because the yaws are floats.
  EXPECT_NEAR(orientation_angle(quaternion_dot(q0, mid)), 0.3 * 2.0, 1e-6);
}

TEST(CartesianPose, LineSampleCountsFollowTravelAndRotation) {
  struct Case {
    char const* name;
    std::array<float, 6> start, target;
    std::size_t count;
  };
  // The counts match the larger of ceil(travel / 0.002 m) and ceil(angle / 0.1 rad), with at least
  // one sample. For example, 1 m needs 500 and 0.25 rad needs 3. The last case needs 4 for 8 mm
  // and 13 for 1.25 rad, so it gets 13.
  std::vector<Case> const cases = {
      {"target equal to the start", {0.3F, 0, 0.2F, 0, 0, 0}, {0.3F, 0, 0.2F, 0, 0, 0}, 1},
      {"1 m without rotation", {0, 0, 0, 0, 0, 0}, {1, 0, 0, 0, 0, 0}, 500},
      {"0.25 rad without travel", {0, 0, 0, 0, 0, 0}, {0, 0, 0, 0.25F, 0, 0}, 3},
      {"8 mm with 1.25 rad", {0, 0, 0, 0, 0, 0}, {0.0078125F, 0, 0, 0, 0, 1.25F}, 13},
  };
  for (Case const& c : cases) {
    TessimorRobotPose const start = pose(c.start), target = pose(c.target);
    std::vector<TessimorRobotPose> samples;
    append_linear_pose_samples(samples, start, target);
    ASSERT_EQ(samples.size(), c.count) << c.name;
    // The start is not among the appended samples. The first gap is measured from it, and the last
    // sample must land on the target.
    TessimorRobotPose previous = start;
    for (TessimorRobotPose const& sample : samples) {
      EXPECT_LE(position_gap(previous, sample), 0.002 + 1e-12) << c.name;
      EXPECT_LE(rotation_gap(previous, sample), 0.1 + 1e-9) << c.name;
      previous = sample;
    }
    EXPECT_LT(position_gap(samples.back(), target), 1e-15) << c.name;
    // Position must land almost exactly on the target, while orientation passes through
    // quaternions and gets a looser 1e-7.
    EXPECT_LT(rotation_gap(samples.back(), target), 1e-7) << c.name;
  }
}

TEST(CartesianPose, LineSamplesStopAtTheNativePointCapacity) {
  TessimorRobotPose const start = pose({0, 0, 0, 0, 0, 0}), target = pose({1, 0, 0, 0, 0, 0});
  // A 1 m line appends 500 samples, so 29500 existing entries fill the vector to exactly 30000,
  // which is still accepted.
  std::vector<TessimorRobotPose> exactly_full(29500, start);
  append_linear_pose_samples(exactly_full, start, target);
  EXPECT_EQ(exactly_full.size(), 30000U);

  std::vector<TessimorRobotPose> one_past(29501, start);
  EXPECT_EQ(invalid_argument_text([&] { append_linear_pose_samples(one_past, start, target); }),
            "Cartesian linear geometry requires more than the native point capacity");
  // One entry more would make 30001; the call throws and the vector keeps its old size, with
  // nothing appended.
  EXPECT_EQ(one_past.size(), 29501U);
}

TEST(CartesianPose, PathJoinsSegmentsAtExactEndPoses) {
  std::vector<TessimorRobotPose> const poses = {pose({0.125F, 0, 0.25F, 0.1F, 0, 0}),
                                                pose({0.25F, 0, 0.25F, 0, 0, 0}),
                                                pose({0.25F, 0.0625F, 0.25F, 0, 0, 0.2F})};
  PiecewiseLinearPosePath const path = piecewise_linear_pose_path(poses);
  // The samples start with the first pose at index 0. The first segment covers 0.125 m and needs
  // ceil(62.5) = 63 samples, so the second pose sits at index 63. The second segment covers 0.0625
  // m and needs ceil(31.25) = 32 more, giving 95 as the last index and 96 samples in all.
  EXPECT_EQ(path.control_point_indices, (std::vector<std::uint64_t>{0, 63, 95}));
  ASSERT_EQ(path.samples.size(), 96U);
  // memcmp demands bit-identical end poses: the first pose is copied in, and the last sample is
  // the final pose itself, not an interpolated value close to it.
  EXPECT_EQ(std::memcmp(&path.samples.front(), &poses.front(), sizeof(TessimorRobotPose)), 0);
  EXPECT_EQ(std::memcmp(&path.samples.back(), &poses.back(), sizeof(TessimorRobotPose)), 0);
  // An interior control point only has to match in position, and only to within 1e-15.
  EXPECT_LT(position_gap(path.samples[63], poses[1]), 1e-15);

  EXPECT_EQ(invalid_argument_text([&] { piecewise_linear_pose_path({poses.front()}); }),
            "linear path requires at least two poses");
  // The capacity counts the whole path: each 25 m segment needs 12500 samples.
  std::vector<TessimorRobotPose> const long_path = {
      pose({0, 0, 0, 0, 0, 0}), pose({25, 0, 0, 0, 0, 0}), pose({50, 0, 0, 0, 0, 0}),
      pose({75, 0, 0, 0, 0, 0})};
  // Three such segments need 37500 samples, which is over the 30000 seen above, although each
  // segment alone would fit.
  EXPECT_EQ(invalid_argument_text([&] { piecewise_linear_pose_path(long_path); }),
            "Cartesian linear geometry requires more than the native point capacity");
}

TEST(CartesianPose, CircleRefusesDegenerateGeometry) {
  using Point = std::array<double, 3>;
  struct Case {
    char const* name;
    Point start, via, end;
    char const* message;  // null: accepted
  };
  // Points within 5e-7 m of each other count as the same point. A 5e-9 m sideways offset over a 2
  // m span still counts as collinear. A radius of exactly 100 m is accepted and 100.5 m is
  // refused.
  std::vector<Case> const cases = {
      {"via on the start",
       {0, 0, 0},
       {5e-7, 0, 0},
       {0, 1, 0},
       "circular start, via and end positions must be distinct"},
      {"end on the via",
       {0, 0, 0},
       {1, 0, 0},
       {1, 5e-7, 0},
       "circular start, via and end positions must be distinct"},
      {"collinear",
       {0, 0, 0},
       {1, 0, 0},
       {2, 0, 0},
       "circular start, via and end positions must not be collinear"},
      {"collinear within 1e-8",
       {0, 0, 0},
       {1, 5e-9, 0},
       {2, 0, 0},
       "circular start, via and end positions must not be collinear"},
      {"radius exactly 100 m", {100, 0, 0}, {0, 100, 0}, {-100, 0, 0}, nullptr},
      {"radius above 100 m",
       {100.5, 0, 0},
       {0, 100.5, 0},
       {-100.5, 0, 0},
       "circular path radius is invalid"},
  };
  for (Case const& c : cases) {
    std::string const text = invalid_argument_text(
        [&] { circular_arc_from_three_points(c.start.data(), c.via.data(), c.end.data()); });
    // invalid_argument_text returns "<no exception>" when nothing is thrown, so the accepted case
    // compares with that string.
    EXPECT_EQ(text, c.message ? c.message : "<no exception>") << c.name;
  }
}

TEST(CartesianPose, CirclePassesTheViaPointWhicheverWayItIsGiven) {
  // The same three points seen from either side of their plane: the arc always runs from the
  // start through the via point to the end.
  for (double side : {1.0, -1.0}) {
    std::array<double, 3> const start{0.4, 0, 0.2}, via{0.3, 0.1 * side, 0.2}, end{0.2, 0, 0.2};
    CircularArc const arc = circular_arc_from_three_points(start.data(), via.data(), end.data());
    EXPECT_NEAR(arc.radius, 0.1, 1e-12);
    EXPECT_NEAR(arc.via_angle, std::numbers::pi / 2, 1e-12);
    EXPECT_NEAR(arc.end_angle, std::numbers::pi, 1e-12);
    // The centre is (0.3, 0, 0.2), with the via a quarter turn and the end a half turn from the
    // start. The normal's z component flips with the side, so the angles stay positive and the arc
    // keeps passing through the via.
    EXPECT_NEAR(arc.normal[2], side, 1e-12);
    for (int i = 0; i < 3; ++i) {
      // Rebuilds the via from centre + radius·(cos θ·u + sin θ·v), which checks that u, v and
      // via_angle describe the same arc the via lies on.
      double const at_via = arc.centre[i] + arc.radius * (std::cos(arc.via_angle) * arc.u[i] +
                                                          std::sin(arc.via_angle) * arc.v[i]);
      EXPECT_NEAR(at_via, via[i], 1e-12);
    }
  }
}

TEST(CartesianPose, HalfCircleSamplesFollowArcLengthAndTurnAtTheVia) {
  TessimorRobotPose const start = pose({0.4F, 0, 0.2F, 0, 0, 0});
  TessimorRobotPose const via = pose({0.3F, 0.1F, 0.2F, 0, 0, 0.3F});
  TessimorRobotPose const end = pose({0.2F, 0, 0.2F, 0.1F, 0, 0.3F});
  CircularPoseSamples const samples(start, via, end);
  // Each quarter of the radius-0.1 m circle is π·0.1/2 ≈ 0.157 m long, so it needs ceil(78.5) = 79
  // samples of at most 2 mm. The small orientation changes need fewer steps, so the two halves
  // give 158 samples.
  ASSERT_EQ(samples.start_to_via_count(), 79U);
  ASSERT_EQ(samples.count(), 158U);

  CircularPoseSample const first = samples.sample(1);
  EXPECT_STREQ(first.label, "Cartesian circular start-to-via path");
  // Samples are numbered from 1, and sample 79 equals the via pose yet still carries the
  // start-to-via label.
  CircularPoseSample const at_via = samples.sample(79);
  EXPECT_STREQ(at_via.label, "Cartesian circular start-to-via path");
  EXPECT_LT(position_gap(at_via.pose, via), 1e-7);
  EXPECT_LT(rotation_gap(at_via.pose, via), 1e-7);
  CircularPoseSample const last = samples.sample(158);
  EXPECT_STREQ(last.label, "Cartesian circular via-to-end path");
  EXPECT_EQ(last.index, 158U);
  EXPECT_LT(position_gap(last.pose, end), 1e-7);
  EXPECT_LT(rotation_gap(last.pose, end), 1e-7);

  TessimorRobotPose previous = start;
  for (std::size_t i = 1; i <= samples.count(); ++i) {
    TessimorRobotPose const p = samples.sample(i).pose;
    EXPECT_LE(position_gap(previous, p), 0.002 + 1e-12) << i;
    // Every sample must lie on the circle of radius 0.1 about (0.3, 0) in the x-y plane, not just
    // near the via and end points.
    EXPECT_NEAR(std::hypot(p.position[0] - 0.3, p.position[1]), 0.1, 1e-7) << i;
    previous = p;
  }
}

TEST(CartesianPose, CircleBeyondTheSampleCapacityIsRefusedUpFront) {
  // A half circle of radius 1.4 m needs 2 · ceil(1.4 · π/2 / 0.002) = 2200 samples.
  TessimorRobotPose const start = pose({1.4F, 0, 0, 0, 0, 0});
  TessimorRobotPose const via = pose({0, 1.4F, 0, 0, 0, 0});
  TessimorRobotPose const end = pose({-1.4F, 0, 0, 0, 0, 0});
  // The constructor itself throws, before any sample is requested.
  EXPECT_EQ(invalid_argument_text([&] { CircularPoseSamples(start, via, end); }),
            "circular path is too long for one native transaction");
}

}  // namespace
}  // namespace tessimor::cartesian
