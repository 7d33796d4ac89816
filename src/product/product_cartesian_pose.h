#pragma once

// Tool poses along the Cartesian inputs of a move: poses from six floats, straight lines, pose
// paths through given poses and circular arcs through three points, with the orientation
// arithmetic they share. Pure computations; every bad input throws std::invalid_argument.
// Internal to src/product.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tessimor_runtime.h"

namespace tessimor::cartesian {

/// Most pose samples one sample vector (a line or a multi-pose path) may hold.
inline constexpr std::size_t kNativePointCapacity = 30000;
/// Most pose samples of one circular move.
inline constexpr std::size_t kCircularSampleCapacity = 2048;
/// Largest travel (m) and rotation (rad) between two neighbouring pose samples.
inline constexpr double kSampleTravel = 0.002;
inline constexpr double kSampleRotation = 0.1;

/// Unit quaternion, scalar first.
struct Quaternion {
  double w = 1.0;
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

/// Cosine and sine of one angle.
struct CosSin {
  double cos = 1.0;
  double sin = 0.0;
};

/// Throws std::invalid_argument "<name> is null" for a null six-float pose and "<name> contains
/// NaN or Inf" for its first non-finite value in the order x, y, z, roll, pitch, yaw.
void require_six_float_pose(float const* pose, char const* name);

/// Writes R = Rz(yaw)·Ry(pitch)·Rx(roll) from the angles' cosines and sines into `pose`.
void set_rpy_rotation(TessimorRobotPose& pose, CosSin roll, CosSin pitch, CosSin yaw);

/// Pose from x, y, z (m), roll, pitch, yaw (rad) with R = Rz(yaw)·Ry(pitch)·Rx(roll), computed in
/// double from the widened values; zero-filled first, so its transform stays 0.
/// @throw std::invalid_argument "target_pose is null" or "target_pose contains NaN or Inf" (the
/// first non-finite value in the order x, y, z, roll, pitch, yaw).
TessimorRobotPose robot_pose_from_rpy(float const* pose);

/// A zero-filled pose of struct size 232.
TessimorRobotPose empty_robot_pose();

/// Unit quaternion of `pose`'s rotation (trace branch, else the largest diagonal entry, a tie
/// going to the later entry).
/// @throw std::invalid_argument "Cartesian orientation is invalid" when the unnormalised norm is
/// not finite or at most the double machine epsilon.
Quaternion quaternion_from_rotation(TessimorRobotPose const& pose);

/// Four-component dot product.
double quaternion_dot(Quaternion const& a, Quaternion const& b);

/// Angle (rad) between two orientations whose quaternions have dot product `dot`, either sign.
double orientation_angle(double dot);

/// Orientation at fraction `t` from `q0` to `q1` (`dot` = their dot product), the shorter way:
/// normalised linear interpolation when nearly parallel, else spherical.
Quaternion interpolate_orientation(Quaternion const& q0, Quaternion q1, double dot, double t);

/// Writes the rotation matrix of `q` into `pose` (row-major).
void set_rotation(TessimorRobotPose& pose, Quaternion const& q);

/// Appends the samples of the straight line from `start` (excluded) to `target` (included): at
/// most 2 mm and 0.1 rad apart, at least one.
/// @throw std::invalid_argument "Cartesian orientation is invalid" (start first), or "Cartesian
/// linear geometry requires more than the native point capacity" when `samples` would hold more
/// than 30000; `samples` is then unchanged.
void append_linear_pose_samples(std::vector<TessimorRobotPose>& samples,
                                TessimorRobotPose const& start, TessimorRobotPose const& target);

/// Pose samples of a multi-pose move: the given poses joined by straight lines.
struct PiecewiseLinearPosePath {
  std::vector<TessimorRobotPose> samples;  ///< the first and last are copies of the end poses
  /// Index 0, then the index of each segment's last sample.
  std::vector<std::uint64_t> control_point_indices;
};

/// The straight lines through `poses` in order; each segment is sampled between its given poses.
/// @throw std::invalid_argument "linear path requires at least two poses", or the messages of
/// append_linear_pose_samples (the 30000 limit counts the whole path).
PiecewiseLinearPosePath piecewise_linear_pose_path(std::vector<TessimorRobotPose> const& poses);

/// Circle through a start, a via and an end point (f64, m and rad): the arc runs from the start
/// (angle 0, along u) through the via point to the end in the direction of increasing angle.
struct CircularArc {
  std::array<double, 3> centre{};
  std::array<double, 3> u{};       ///< unit vector from the centre to the start point
  std::array<double, 3> v{};       ///< unit vector in the plane, normal × u
  std::array<double, 3> normal{};  ///< unit normal, oriented so the via point comes first
  double radius = 0.0;
  double via_angle = 0.0;  ///< angle of the via point from u towards v
  double end_angle = 0.0;  ///< angle of the end point, above the via angle
};

/// The arc through three positions (x, y, z each).
/// @throw std::invalid_argument "circular start, via and end positions must be distinct", "...
/// must not be collinear", "circular path radius is invalid" (outside (1e-6, 100] m) or
/// "circular arc angles are degenerate".
CircularArc circular_arc_from_three_points(double const* start, double const* via,
                                           double const* end);

/// One pose sample of a circular move with the label and index under which it is solved.
struct CircularPoseSample {
  TessimorRobotPose pose;
  char const* label;
  std::size_t index;  ///< 1 … count()
};

/// Pose samples along the circle through a start, a via and an end pose: the orientation turns
/// from the start to the via orientation up to the via point, then on to the end orientation.
/// The counts and every geometry check are settled at construction; the samples are made one at
/// a time, so a caller may solve each before the next is computed.
class CircularPoseSamples {
 public:
  /// @throw std::invalid_argument "Cartesian orientation is invalid" (start, then via and end
  /// after the circle), the circle's messages, or "circular path is too long for one native
  /// transaction" beyond 2048 samples.
  CircularPoseSamples(TessimorRobotPose const& start, TessimorRobotPose const& via,
                      TessimorRobotPose const& end);

  /// Samples from the start to the via point.
  std::size_t start_to_via_count() const { return start_to_via_count_; }
  /// All samples; the last one is the end pose's position and orientation.
  std::size_t count() const { return start_to_via_count_ + via_to_end_count_; }
  CircularArc const& arc() const { return arc_; }

  /// Sample `index` (1 … count()).
  /// @throw std::invalid_argument "circular orientation progress is invalid".
  CircularPoseSample sample(std::size_t index) const;

 private:
  CircularArc arc_;
  Quaternion start_orientation_;
  Quaternion via_orientation_;
  Quaternion end_orientation_;
  double start_via_dot_ = 0.0;
  double via_end_dot_ = 0.0;
  std::size_t start_to_via_count_ = 0;
  std::size_t via_to_end_count_ = 0;
};

}  // namespace tessimor::cartesian
