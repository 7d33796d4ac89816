/*
 * Builds tool pose samples for Cartesian moves. Rotation matrices become unit quaternions, which
 * are interpolated and written back as matrices by set_rotation, while positions move along a
 * straight line or a circle. Linear segments append into one sample vector limited to
 * kNativePointCapacity. A circular move fixes its arc and both sample counts in the
 * CircularPoseSamples constructor and builds each sample on request. sample_count sets how many
 * samples each part gets, using whichever of travel or rotation needs more.
 */
#include "product/product_cartesian_pose.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

namespace tessimor::cartesian {
namespace {

using Vector3 = std::array<double, 3>;

// This is 2π, used to map the (-π, π] result of atan2 into [0, 2π).
constexpr double kTwoPi = 6.283185307179586;

Vector3 operator+(Vector3 const& a, Vector3 const& b) {
  return {a[0] + b[0], a[1] + b[1], a[2] + b[2]};
}
Vector3 operator-(Vector3 const& a, Vector3 const& b) {
  return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vector3 operator*(double s, Vector3 const& a) { return {s * a[0], s * a[1], s * a[2]}; }
double dot(Vector3 const& a, Vector3 const& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(Vector3 const& a) { return std::sqrt(dot(a, a)); }
Vector3 cross(Vector3 const& a, Vector3 const& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vector3 point(double const* values) { return {values[0], values[1], values[2]}; }
Vector3 position_of(TessimorRobotPose const& pose) { return point(pose.position); }

// Angle of `offset` from u towards v, in [0, 2π).
double arc_angle(Vector3 const& u, Vector3 const& v, Vector3 const& offset) {
  // The offset's components along v and u give the angle. For example, an offset along -u gives π,
  // and one along -v gives -π/2, which is mapped to 3π/2.
  double const angle = std::atan2(dot(v, offset), dot(u, offset));
  return angle < 0.0 ? angle + kTwoPi : angle;
}

// Samples needed to cover `travel` metres and `rotation` radians at the sample spacing.
double sample_count(double travel, double rotation) {
  // For example, 0.01 m of travel and 0.25 rad of rotation give max(5, 2.5) = 5 samples.
  return std::ceil(std::max(travel / kSampleTravel, rotation / kSampleRotation));
}

TessimorRobotPose pose_at(Vector3 const& position, Quaternion const& orientation) {
  // Starting from a zeroed pose keeps every field other than position and rotation at zero.
  TessimorRobotPose pose = empty_robot_pose();
  std::copy(position.begin(), position.end(), pose.position);
  set_rotation(pose, orientation);
  return pose;
}

}  // namespace

TessimorRobotPose empty_robot_pose() {
  TessimorRobotPose pose;
  std::memset(&pose, 0, sizeof(pose));
  pose.struct_size = sizeof(TessimorRobotPose);
  return pose;
}

void require_six_float_pose(float const* pose, char const* name) {
  if (pose == nullptr) throw std::invalid_argument(std::string(name) + " is null");
  // Exactly six values are read, so the caller must supply at least six floats.
  for (int i = 0; i < 6; ++i) {
    if (!std::isfinite(pose[i])) {
      throw std::invalid_argument(std::string(name) + " contains NaN or Inf");
    }
  }
}

void set_rpy_rotation(TessimorRobotPose& pose, CosSin roll, CosSin pitch, CosSin yaw) {
  double const cr = roll.cos, sr = roll.sin, cp = pitch.cos, sp = pitch.sin;
  double const cy = yaw.cos, sy = yaw.sin;
  // The matrix is row-major, so the last row (-sp, cp·sr, cp·cr) is the third row of Rz·Ry·Rx.
  // Passing cosine and sine pairs lets callers supply trigonometry they have already computed.
  double* r = pose.rotation;
  r[0] = cy * cp;
  r[1] = cy * sp * sr - sy * cr;
  r[2] = cy * sp * cr + sy * sr;
  r[3] = sy * cp;
  r[4] = sy * sp * sr + cy * cr;
  r[5] = sy * sp * cr - cy * sr;
  r[6] = -sp;
  r[7] = cp * sr;
  r[8] = cp * cr;
}

TessimorRobotPose robot_pose_from_rpy(float const* pose) {
  require_six_float_pose(pose, "target_pose");
  TessimorRobotPose result = empty_robot_pose();
  for (int i = 0; i < 3; ++i) result.position[i] = static_cast<double>(pose[i]);
  auto const trig = [](float angle) {
    // Each angle is widened to double before cos and sin, so the rotation is computed in double
    // precision.
    double const wide = angle;
    return CosSin{std::cos(wide), std::sin(wide)};
  };
  set_rpy_rotation(result, trig(pose[3]), trig(pose[4]), trig(pose[5]));
  return result;
}

Quaternion quaternion_from_rotation(TessimorRobotPose const& pose) {
  double const* r = pose.rotation;
  double const r00 = r[0], r01 = r[1], r02 = r[2];
  double const r10 = r[3], r11 = r[4], r12 = r[5];
  double const r20 = r[6], r21 = r[7], r22 = r[8];
  double const trace = r00 + r11 + r22;
  Quaternion q;
  // The positive-trace branch is used when possible, otherwise the branch for the largest diagonal
  // entry, which keeps s away from zero. For example, a π rotation about x has diagonal (1, -1,
  // -1) and trace -1. It takes the r00 branch with s = 4, giving q = (0, 1, 0, 0).
  if (trace > 0.0) {
    double const s = 2.0 * std::sqrt(trace + 1.0);
    q = {s / 4.0, (r21 - r12) / s, (r02 - r20) / s, (r10 - r01) / s};
  } else if (r00 > r11 && r00 > r22) {
    double const s = 2.0 * std::sqrt(1.0 + r00 - r11 - r22);
    q = {(r21 - r12) / s, s / 4.0, (r01 + r10) / s, (r02 + r20) / s};
  } else if (r11 > r22) {
    double const s = 2.0 * std::sqrt(1.0 + r11 - r00 - r22);
    q = {(r02 - r20) / s, (r01 + r10) / s, s / 4.0, (r12 + r21) / s};
  } else {
    double const s = 2.0 * std::sqrt(1.0 + r22 - r00 - r11);
    q = {(r10 - r01) / s, (r02 + r20) / s, (r12 + r21) / s, s / 4.0};
  }
  double const length = std::sqrt(quaternion_dot(q, q));
  // NaN entries fail every branch test, reach the last branch and give a NaN length, so they throw
  // here. Normalising afterwards makes the result unit length even when the matrix is slightly
  // non-orthonormal.
  if (!std::isfinite(length) || length <= std::numeric_limits<double>::epsilon()) {
    throw std::invalid_argument("Cartesian orientation is invalid");
  }
  return {q.w / length, q.x / length, q.y / length, q.z / length};
}

double quaternion_dot(Quaternion const& a, Quaternion const& b) {
  return a.w * b.w + a.x * b.x + a.y * b.y + a.z * b.z;
}

// The absolute value is taken because q and -q describe the same orientation. The clamp stops
// rounding above 1 from making acos return NaN. For example, dot -1 gives an angle of 0.
double orientation_angle(double dot) { return 2.0 * std::acos(std::min(1.0, std::abs(dot))); }

Quaternion interpolate_orientation(Quaternion const& q0, Quaternion q1, double dot, double t) {
  double d = dot;
  // Negating q1 and its dot product makes the interpolation take the shorter way round.
  if (dot < 0.0) {
    q1 = {-q1.w, -q1.x, -q1.y, -q1.z};
    d = -dot;
  }
  // When the quaternions are nearly parallel, sin(theta) approaches zero and the slerp weights
  // become unstable, so the normalised linear form is used instead.
  if (d > 0.9995) {
    Quaternion q{q0.w + (q1.w - q0.w) * t, q0.x + (q1.x - q0.x) * t, q0.y + (q1.y - q0.y) * t,
                 q0.z + (q1.z - q0.z) * t};
    double const length = std::sqrt(quaternion_dot(q, q));
    return {q.w / length, q.x / length, q.y / length, q.z / length};
  }
  // With unit inputs, this weighted sum is already unit length, so it is not normalised again.
  double const theta = std::acos(d);
  double const a = std::sin((1.0 - t) * theta) / std::sin(theta);
  double const b = std::sin(t * theta) / std::sin(theta);
  return {q0.w * a + q1.w * b, q0.x * a + q1.x * b, q0.y * a + q1.y * b, q0.z * a + q1.z * b};
}

// This is the inverse of quaternion_from_rotation for a unit q. A non-unit q would not give a
// rotation matrix.
void set_rotation(TessimorRobotPose& pose, Quaternion const& q) {
  double const w = q.w, x = q.x, y = q.y, z = q.z;
  double* r = pose.rotation;
  r[0] = 1.0 - 2.0 * (y * y + z * z);
  r[1] = 2.0 * (x * y - z * w);
  r[2] = 2.0 * (x * z + y * w);
  r[3] = 2.0 * (x * y + z * w);
  r[4] = 1.0 - 2.0 * (x * x + z * z);
  r[5] = 2.0 * (y * z - x * w);
  r[6] = 2.0 * (x * z - y * w);
  r[7] = 2.0 * (y * z + x * w);
  r[8] = 1.0 - 2.0 * (x * x + y * y);
}

void append_linear_pose_samples(std::vector<TessimorRobotPose>& samples,
                                TessimorRobotPose const& start, TessimorRobotPose const& target) {
  Quaternion const q0 = quaternion_from_rotation(start);
  Quaternion const q1 = quaternion_from_rotation(target);
  double const c = quaternion_dot(q0, q1);
  Vector3 const from = position_of(start);
  Vector3 const travel = position_of(target) - from;
  // Tested as a double: a non-finite or huge count must never reach an integer conversion.
  double const raw = sample_count(norm(travel), orientation_angle(c));
  // At least one sample is made, so a segment with identical ends still contributes its target
  // pose.
  double const n = std::max(1.0, raw);
  // The size test happens before reserve or push_back, so samples is unchanged when it throws.
  if (!std::isfinite(raw) || static_cast<double>(samples.size()) + n > kNativePointCapacity) {
    throw std::invalid_argument(
        "Cartesian linear geometry requires more than the native point capacity");
  }
  auto const count = static_cast<std::size_t>(n);
  samples.reserve(samples.size() + count);
  for (std::size_t i = 1; i <= count; ++i) {
    // t runs from 1/n to 1, so the start is excluded and the final sample is the target. For
    // example, n = 4 gives t = 0.25, 0.5, 0.75 and 1.
    double const t = static_cast<double>(i) / n;
    samples.push_back(pose_at(from + t * travel, interpolate_orientation(q0, q1, c, t)));
  }
}

PiecewiseLinearPosePath piecewise_linear_pose_path(std::vector<TessimorRobotPose> const& poses) {
  if (poses.size() < 2) throw std::invalid_argument("linear path requires at least two poses");
  PiecewiseLinearPosePath path;
  // The first pose is added here because each appended segment excludes its own start.
  path.samples.push_back(poses.front());
  path.control_point_indices.push_back(0);
  for (std::size_t k = 1; k < poses.size(); ++k) {
    append_linear_pose_samples(path.samples, poses[k - 1], poses[k]);
    // Each segment's control index is its last sample. For example, segments of 3 and 2 samples
    // give indices 0, 3 and 5.
    path.control_point_indices.push_back(path.samples.size() - 1);
  }
  // Both ends are overwritten with the given poses, so fields zeroed by pose_at and rounding from
  // the quaternion round trip do not reach them.
  path.samples.front() = poses.front();
  path.samples.back() = poses.back();
  return path;
}

CircularArc circular_arc_from_three_points(double const* start, double const* via,
                                           double const* end) {
  Vector3 const p0 = point(start), p1 = point(via), p2 = point(end);
  Vector3 const d1 = p1 - p0, d2 = p2 - p0;
  double const l1 = norm(d1), l2 = norm(d2);
  auto const too_close = [](double length) { return !std::isfinite(length) || length <= 1e-6; };
  // The via-to-end distance is checked as well, so all three pairs of points must be apart.
  if (too_close(l1) || too_close(l2) || norm(p2 - p1) <= 1e-6) {
    throw std::invalid_argument("circular start, via and end positions must be distinct");
  }
  Vector3 const n = cross(d1, d2);
  double const ln = norm(n);
  // |d1×d2| = l1·l2·sin of the angle at the start point, so this test bounds that sine by 1e-8
  // whatever the size of the circle.
  if (!std::isfinite(ln) || ln <= 1e-8 * l1 * l2) {
    throw std::invalid_argument("circular start, via and end positions must not be collinear");
  }
  CircularArc arc;
  // This is the circumcentre p0 + (l1²(d2×n) + l2²(n×d1)) / (2|n|²). For example, for (1,0,0),
  // (0,1,0) and (-1,0,0) it gives n = (0,0,2) and a centre at the origin, with radius 1.
  arc.centre = p0 + (1.0 / (2.0 * ln * ln)) * (l1 * l1 * cross(d2, n) + l2 * l2 * cross(n, d1));
  arc.radius = norm(p0 - arc.centre);
  if (!std::isfinite(arc.radius) || arc.radius <= 1e-6 || arc.radius > 100.0) {
    throw std::invalid_argument("circular path radius is invalid");
  }
  arc.u = (1.0 / arc.radius) * (p0 - arc.centre);
  arc.normal = (1.0 / ln) * n;
  arc.v = cross(arc.normal, arc.u);
  // In that example, u = (1,0,0) and v = (0,1,0), so the via angle is π/2 and the end angle is π.
  arc.via_angle = arc_angle(arc.u, arc.v, p1 - arc.centre);
  arc.end_angle = arc_angle(arc.u, arc.v, p2 - arc.centre);
  // Negating v maps each angle a to 2π − a, which reverses the order. For example, a via angle of
  // 3π/2 with an end angle of π becomes π/2 with π.
  if (arc.via_angle >= arc.end_angle) {
    // The points run the other way round this normal: turn the plane over.
    arc.normal = -1.0 * arc.normal;
    arc.v = -1.0 * arc.v;
    arc.via_angle = arc_angle(arc.u, arc.v, p1 - arc.centre);
    arc.end_angle = arc_angle(arc.u, arc.v, p2 - arc.centre);
  }
  // The upper bound sits just above 2π, which lets rounding through.
  if (arc.via_angle <= 1e-9 || arc.end_angle - arc.via_angle <= 1e-9 ||
      arc.end_angle > 6.283185308179586) {
    throw std::invalid_argument("circular arc angles are degenerate");
  }
  return arc;
}

CircularPoseSamples::CircularPoseSamples(TessimorRobotPose const& start,
                                         TessimorRobotPose const& via, TessimorRobotPose const& end)
    : start_orientation_(quaternion_from_rotation(start)) {
  arc_ = circular_arc_from_three_points(start.position, via.position, end.position);
  via_orientation_ = quaternion_from_rotation(via);
  end_orientation_ = quaternion_from_rotation(end);
  start_via_dot_ = quaternion_dot(start_orientation_, via_orientation_);
  via_end_dot_ = quaternion_dot(via_orientation_, end_orientation_);
  // Each part is counted from its own arc length r·angle and rotation. For example, r = 0.1 with a
  // via angle of π/2 gives about 0.157 m, so 79 samples.
  double const first =
      std::max(1.0, sample_count(arc_.radius * arc_.via_angle, orientation_angle(start_via_dot_)));
  double const second = std::max(1.0, sample_count(arc_.radius * (arc_.end_angle - arc_.via_angle),
                                                   orientation_angle(via_end_dot_)));
  // The negated test also throws when a count is NaN.
  if (!(first + second <= kCircularSampleCapacity)) {
    throw std::invalid_argument("circular path is too long for one native transaction");
  }
  start_to_via_count_ = static_cast<std::size_t>(first);
  via_to_end_count_ = static_cast<std::size_t>(second);
}

CircularPoseSample CircularPoseSamples::sample(std::size_t index) const {
  // Index start_to_via_count_ falls in the first part and lands exactly on the via angle. Larger
  // indices move on towards end_angle, which index count() reaches.
  bool const first_part = index <= start_to_via_count_;
  double angle;
  if (first_part) {
    angle = arc_.via_angle * static_cast<double>(index) / static_cast<double>(start_to_via_count_);
  } else {
    angle = arc_.via_angle + (arc_.end_angle - arc_.via_angle) *
                                 static_cast<double>(index - start_to_via_count_) /
                                 static_cast<double>(via_to_end_count_);
  }
  Vector3 const position =
      arc_.centre + arc_.radius * (std::cos(angle) * arc_.u + std::sin(angle) * arc_.v);
  // Orientation progress follows the angle over the whole arc. At the via point, progress equals
  // via_progress, so the first interpolation reaches t = 1 there.
  double const via_progress = arc_.via_angle / arc_.end_angle;
  double progress = angle / arc_.end_angle;
  // via_progress divides both interpolation fractions below, so it must lie strictly between 0 and
  // 1.
  if (!std::isfinite(progress) ||
      (first_part && !(std::isfinite(via_progress) && via_progress > 0.0 && via_progress < 1.0))) {
    throw std::invalid_argument("circular orientation progress is invalid");
  }
  // The clamp keeps rounding near the end from pushing the fraction past 1.
  progress = std::clamp(progress, 0.0, 1.0);
  Quaternion const orientation =
      progress <= via_progress
          ? interpolate_orientation(start_orientation_, via_orientation_, start_via_dot_,
                                    progress / via_progress)
          : interpolate_orientation(via_orientation_, end_orientation_, via_end_dot_,
                                    (progress - via_progress) / (1.0 - via_progress));
  // The label follows the index part, not the orientation branch chosen above.
  char const* label =
      first_part ? "Cartesian circular start-to-via path" : "Cartesian circular via-to-end path";
  return {pose_at(position, orientation), label, index};
}

}  // namespace tessimor::cartesian
