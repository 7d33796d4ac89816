// The waypoints between the ends of planned Cartesian moves: each one's tool pose, through the
// arm model, against the line, path or arc and the orientation law computed here, its time against
// the minimum-jerk progress law s(x) = 10x³ − 15x⁴ + 6x⁵ from rest to rest, and the joint motion
// against the velocity and acceleration limits of the move: within them, and no slower than they
// demand.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "product/cartesian_fixture.h"
#include "product/product_cartesian.h"

namespace tessimor {
namespace {

using Pose = std::array<float, 6>;
using RowMajor3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;

// Joint limits of a move at half speed: the acceleration limit binds first.
constexpr float kSpeed = 0.5F;                        // velocity limit, rad/s
constexpr float kAcceleration = 6 * kSpeed * kSpeed;  // acceleration limit, rad/s²
constexpr auto kPv = TESSIMOR_CONTROL_MODE_PV;
// What the path IK accepts for each sample, and a little more for the waypoints between samples,
// whose joint interpolation bends off the chord by micrometres.
constexpr double kIkPosition = 0.0005 + 0.00005;  // m
constexpr double kIkRotation = 0.035;             // rad
constexpr double kLimitSlack = 1.0001;            // the timing accepts ratios up to this

/// Fraction of a rest-to-rest move done at normalised time x.
double minimum_jerk(double x) { return x * x * x * (10 + x * (-15 + 6 * x)); }

Eigen::Matrix3d rotation_from_rpy(Pose const& pose) {
  return (Eigen::AngleAxisd(pose[5], Eigen::Vector3d::UnitZ()) *
          Eigen::AngleAxisd(pose[4], Eigen::Vector3d::UnitY()) *
          Eigen::AngleAxisd(pose[3], Eigen::Vector3d::UnitX()))
      .toRotationMatrix();
}

/// A tool pose given by position and rotation, as the planners' six floats.
Pose pose_floats(Eigen::Vector3d const& position, Eigen::Matrix3d const& rotation) {
  TessimorRobotPose pose{};
  Eigen::Map<Eigen::Vector3d>(pose.position) = position;
  Eigen::Map<RowMajor3>(pose.rotation) = rotation;
  return test::pose_floats(pose);
}

/// Where the tool should be: position and orientation.
struct ToolPose {
  Eigen::Vector3d position;
  Eigen::Quaterniond orientation;
};

ToolPose tool_pose_of(Pose const& pose) {
  return {{pose[0], pose[1], pose[2]}, Eigen::Quaterniond(rotation_from_rpy(pose))};
}

ToolPose tool_pose_of(TessimorRobotPose const& pose) {
  return {Eigen::Map<Eigen::Vector3d const>(pose.position),
          Eigen::Quaterniond(Eigen::Map<RowMajor3 const>(pose.rotation))};
}

/// One waypoint seen at the tool.
struct ToolWaypoint {
  double time_s;
  ToolPose pose;
};

class CartesianWaypoints : public test::PlanningFixture, public ::testing::Test {
 protected:
  ToolPose reference_pose(unsigned side) const {
    return tool_pose_of(tool_pose(side, test::arm_of(test::kHome, side)));
  }

  std::vector<ToolWaypoint> tool_waypoints(NativeCartesianTrajectoryPlan const& plan,
                                           unsigned side) const {
    std::vector<ToolWaypoint> result;
    for (NativeTrajectoryWaypoint const& waypoint : plan.request.waypoints) {
      test::ArmJoints q{};
      for (std::size_t j = 0; j < 7; ++j) q[j] = waypoint.positions[7 * side + j];
      result.push_back({waypoint.time_s, tool_pose_of(tool_pose(side, q))});
    }
    return result;
  }
};

/// Normalised time of `time_s` within [start_s, end_s].
double normalised(double time_s, double start_s, double end_s) {
  return (time_s - start_s) / (end_s - start_s);
}

/// Waypoints first … last, timed on their own from rest to rest, stay on the straight segment
/// from `from` to `to` at the fraction the law gives for their time, their orientation on the
/// shorter-way interpolation at the same fraction.
void expect_on_straight_segment(std::vector<ToolWaypoint> const& waypoints, std::size_t first,
                                std::size_t last, ToolPose const& from, ToolPose const& to) {
  Eigen::Vector3d const travel = to.position - from.position;
  double const length = travel.norm();
  Eigen::Vector3d const direction = travel / length;
  double worst_off_line = 0, worst_progress = 0, worst_rotation = 0;
  for (std::size_t i = first; i <= last; ++i) {
    ToolWaypoint const& waypoint = waypoints[i];
    double const s =
        minimum_jerk(normalised(waypoint.time_s, waypoints[first].time_s, waypoints[last].time_s));
    Eigen::Vector3d const offset = waypoint.pose.position - from.position;
    double const along = offset.dot(direction);
    worst_off_line = std::max(worst_off_line, (offset - along * direction).norm());
    worst_progress = std::max(worst_progress, std::abs(along - s * length));
    // Eigen's slerp takes the shorter way whatever the quaternions' signs.
    worst_rotation = std::max(worst_rotation, waypoint.pose.orientation.angularDistance(
                                                  from.orientation.slerp(s, to.orientation)));
  }
  EXPECT_LE(worst_off_line, kIkPosition) << "waypoints " << first << " … " << last;
  EXPECT_LE(worst_progress, kIkPosition) << "waypoints " << first << " … " << last;
  EXPECT_LE(worst_rotation, kIkRotation) << "waypoints " << first << " … " << last;
}

/// Finite-difference joint velocities and accelerations of waypoints first … last (one timed
/// stretch from rest) within `velocity_limit` (rad/s) and `acceleration_limit` (rad/s²), the last
/// interval able to stop, and the stretch no longer than the limits make it.
void expect_timed_to_joint_limits(NativeTrajectoryRequest const& request, std::size_t first,
                                  std::size_t last, double velocity_limit = kSpeed,
                                  double acceleration_limit = kAcceleration) {
  std::vector<NativeTrajectoryWaypoint> const& w = request.waypoints;
  std::array<double, 14> previous{};
  double worst_velocity = 0, worst_acceleration = 0;
  for (std::size_t i = first + 1; i <= last; ++i) {
    double const dt = w[i].time_s - w[i - 1].time_s;
    ASSERT_GT(dt, 0) << "waypoint " << i;
    double const span = i == first + 1 ? dt : 0.5 * (w[i].time_s - w[i - 2].time_s);
    for (std::size_t j = 0; j < 14; ++j) {
      double const velocity = double(w[i].positions[j] - w[i - 1].positions[j]) / dt;
      worst_velocity = std::max(worst_velocity, std::abs(velocity));
      worst_acceleration = std::max(worst_acceleration, std::abs(velocity - previous[j]) / span);
      previous[j] = velocity;
    }
  }
  double const last_dt = w[last].time_s - w[last - 1].time_s;
  for (double velocity : previous) {
    worst_acceleration = std::max(worst_acceleration, std::abs(velocity / last_dt));
  }
  EXPECT_LE(worst_velocity, velocity_limit * kLimitSlack);
  EXPECT_LE(worst_acceleration, acceleration_limit * kLimitSlack * kLimitSlack);

  // No slower than the limits demand: the closed-form minimum-jerk duration for the largest joint
  // travel, or, where the finite differences forced a longer one, a move that nearly reaches a
  // limit.
  double travel = 0;
  for (std::size_t j = 0; j < 14; ++j) {
    double sum = 0;
    for (std::size_t i = first + 1; i <= last; ++i) {
      sum += std::abs(double(w[i].positions[j] - w[i - 1].positions[j]));
    }
    travel = std::max(travel, sum);
  }
  double const closed_form =
      std::max({std::sqrt(6 * travel / acceleration_limit), 1.875 * travel / velocity_limit, 0.1});
  double const duration = w[last].time_s - w[first].time_s;
  double const ratio =
      std::max(worst_velocity / velocity_limit, std::sqrt(worst_acceleration / acceleration_limit));
  EXPECT_GE(duration, closed_form * (1 - 1e-6));
  if (duration > closed_form * (1 + 1e-6)) {
    EXPECT_GT(ratio, 0.95) << "stretched from " << closed_form << " s to " << duration << " s";
  }
}

TEST_F(CartesianWaypoints, LineWaypointsFollowTheLineAndTheProgressLaw) {
  struct Case {
    unsigned side;
    Eigen::Vector3d shift;  // m, in the base frame
    double extra_turn;      // rad, about the reference orientation's own axis
    bool opposite_signs;    // the ends' quaternions have a negative dot product
    float velocity;         // rad/s
    float acceleration;     // rad/s²
  };
  // The left arm's move is slow with a high acceleration limit, so that the velocity limit binds.
  // The right arm's target turns so far that its quaternion comes out with the opposite sign to
  // the start's: only the shorter way keeps the orientation near the interpolated one.
  Case const cases[] = {
      {0, {0.05, -0.03, 0.04}, 0.3, false, 0.15F, 6.0F},
      {1, {0.02, 0, 0.02}, 1.0, true, kSpeed, kAcceleration},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "side " << c.side);
    ToolPose const start = reference_pose(c.side);
    Eigen::AngleAxisd const reference_turn(start.orientation);
    Pose const target_floats =
        pose_floats(start.position + c.shift,
                    Eigen::AngleAxisd(reference_turn.angle() + c.extra_turn, reference_turn.axis())
                        .toRotationMatrix());
    ToolPose const target = tool_pose_of(target_floats);
    ASSERT_EQ(start.orientation.dot(target.orientation) < 0, c.opposite_signs);

    NativeCartesianTrajectoryPlan const plan = build_linear_trajectory_plan_from_reference(
        *resources, kPv, c.side, reference, target_floats.data(), c.acceleration, c.velocity);
    std::vector<ToolWaypoint> const waypoints = tool_waypoints(plan, c.side);
    ASSERT_GT(waypoints.size(), 20U);
    expect_on_straight_segment(waypoints, 0, waypoints.size() - 1, start, target);
    expect_timed_to_joint_limits(plan.request, 0, waypoints.size() - 1, c.velocity, c.acceleration);
  }
}

// Each segment of a multi-pose path runs its own law from rest at one given pose to rest at the
// next.
TEST_F(CartesianWaypoints, PathWaypointsFollowEachSegmentWithItsOwnLaw) {
  unsigned const side = 1;
  Pose const first = reference_floats(side);
  Pose const second = test::shifted(first, {0.04F, 0, 0.01F, 0, 0.1F, 0});
  Pose const third = test::shifted(second, {0, 0.03F, -0.02F, 0.1F, 0, 0});
  Pose const poses[] = {first, second, third};
  std::vector<float> flat;
  for (Pose const& pose : poses) flat.insert(flat.end(), pose.begin(), pose.end());
  NativeCartesianTrajectoryPlan const plan = build_linear_path_trajectory_plan_from_reference(
      *resources, kPv, side, reference, flat.data(), 3, kAcceleration, kSpeed);
  std::vector<ToolWaypoint> const waypoints = tool_waypoints(plan, side);

  // The middle pose is the waypoint nearest to it.
  Eigen::Vector3d const middle = tool_pose_of(second).position;
  std::size_t at_middle = 0;
  for (std::size_t i = 1; i < waypoints.size(); ++i) {
    if ((waypoints[i].pose.position - middle).norm() <
        (waypoints[at_middle].pose.position - middle).norm()) {
      at_middle = i;
    }
  }
  ASSERT_LE((waypoints[at_middle].pose.position - middle).norm(), kIkPosition);
  ASSERT_GT(at_middle, 10U);
  ASSERT_LT(at_middle + 10, waypoints.size());

  expect_on_straight_segment(waypoints, 0, at_middle, tool_pose_of(first), tool_pose_of(second));
  expect_on_straight_segment(waypoints, at_middle, waypoints.size() - 1, tool_pose_of(second),
                             tool_pose_of(third));
  expect_timed_to_joint_limits(plan.request, 0, at_middle);
  expect_timed_to_joint_limits(plan.request, at_middle, waypoints.size() - 1);
}

// An arc of 120° with the via pose halfway, so that both halves get the same number of samples
// and the angle grows with the law's fraction: the tool stays on the circle at the angle the law
// gives for its time, turning towards the via orientation on the first half and towards the end
// orientation on the second.
TEST_F(CartesianWaypoints, ArcWaypointsFollowTheCircleAndTheProgressLaw) {
  for (unsigned side : {0U, 1U}) {
    SCOPED_TRACE(testing::Message() << "side " << side);
    Pose const start_floats = reference_floats(side);
    ToolPose const start = tool_pose_of(start_floats);
    double const radius = 0.04;
    double const half_angle = std::numbers::pi / 3;
    Eigen::Vector3d const u = Eigen::Vector3d(std::cos(0.4), 0, std::sin(0.4));
    Eigen::Vector3d const v = Eigen::Vector3d::UnitY() * (side == 0 ? -1.0 : 1.0);
    Eigen::Vector3d const centre = start.position - radius * u;
    auto const on_circle = [&](double angle) {
      return Eigen::Vector3d(centre + radius * (std::cos(angle) * u + std::sin(angle) * v));
    };
    Eigen::Vector3d const turn_axis = Eigen::Vector3d(1, 1, 0).normalized();
    auto const turned = [&](double angle) {
      return Eigen::Matrix3d(Eigen::AngleAxisd(angle, turn_axis) * start.orientation);
    };
    Pose const via_floats = pose_floats(on_circle(half_angle), turned(0.12));
    Pose const end_floats = pose_floats(on_circle(2 * half_angle), turned(0.24));
    ToolPose const via = tool_pose_of(via_floats), end = tool_pose_of(end_floats);

    NativeCartesianTrajectoryPlan const plan = build_circular_trajectory_plan_from_reference(
        *resources, kPv, side, reference, start_floats.data(), via_floats.data(), end_floats.data(),
        kAcceleration, kSpeed);
    std::vector<ToolWaypoint> const waypoints = tool_waypoints(plan, side);
    ASSERT_GT(waypoints.size(), 20U);

    double worst_off_circle = 0, worst_progress = 0, worst_rotation = 0;
    Eigen::Vector3d const normal = u.cross(v);
    for (ToolWaypoint const& waypoint : waypoints) {
      double const s = minimum_jerk(normalised(waypoint.time_s, 0, waypoints.back().time_s));
      Eigen::Vector3d const offset = waypoint.pose.position - centre;
      Eigen::Vector2d const in_plane(offset.dot(u), offset.dot(v));
      worst_off_circle =
          std::max(worst_off_circle, std::hypot(offset.dot(normal), in_plane.norm() - radius));
      double const angle = std::atan2(in_plane.y(), in_plane.x());
      worst_progress = std::max(worst_progress, radius * std::abs(angle - s * 2 * half_angle));
      Eigen::Quaterniond const expected = s <= 0.5
                                              ? start.orientation.slerp(2 * s, via.orientation)
                                              : via.orientation.slerp(2 * s - 1, end.orientation);
      worst_rotation =
          std::max(worst_rotation, waypoint.pose.orientation.angularDistance(expected));
    }
    EXPECT_LE(worst_off_circle, kIkPosition);
    EXPECT_LE(worst_progress, kIkPosition);
    EXPECT_LE(worst_rotation, kIkRotation);
    expect_timed_to_joint_limits(plan.request, 0, waypoints.size() - 1);
  }
}

}  // namespace
}  // namespace tessimor
