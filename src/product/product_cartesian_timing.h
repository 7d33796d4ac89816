#pragma once

// Timing of a Cartesian joint path: one minimum-jerk law from rest to rest over the whole path,
// stretched until finite-difference velocities and accelerations respect the limits, with the
// timed points made dense by recursive subdivision. Pure functions; every failure throws
// std::invalid_argument. Internal to src/product.

#include <array>
#include <cstddef>
#include <vector>

namespace tessimor::cartesian {

/// Joint angles of both arms (rad, logical): left joints 1 … 7, then right joints 1 … 7.
using JointPoint = std::array<float, 14>;
/// Untimed joint path, one point per pose sample.
using JointPath = std::vector<JointPoint>;

/// Most points of a timed path: two below the request capacity, leaving room for the reference.
inline constexpr std::size_t kTimedPointCapacity = 29998;

/// A joint path with its times. Equal lengths, at least two points, times strictly increasing
/// from 0 to the total duration; the ends are bit-identical to the path's ends.
struct TimedCartesianJointPath {
  std::vector<JointPoint> points;
  std::vector<double> times;  ///< s
};

/// Minimum-jerk law s(x) = 10x³ − 15x⁴ + 6x⁵ on normalised time x.
double minimum_jerk(double x);

/// Path position at normalised time `x`: fractional index s(x)·(n − 1), linear between points;
/// exactly the first point for x ≤ 0 and the last for x ≥ 1.
/// @throw std::invalid_argument "Cartesian path requires at least two points".
JointPoint sample_cartesian_joint_path(JointPath const& path, double x);

/// Times `path` under `velocity_limit` (rad/s) and `acceleration_limit` (rad/s²), both applied to
/// every joint, in at most 20 passes and at most 60 s; every timed interval lasts at least 4 ms.
/// @throw std::invalid_argument "Cartesian trajectory velocity and acceleration must be finite
/// and positive", "Cartesian path requires at least two points", "Cartesian trajectory cannot
/// satisfy velocity and acceleration limits within 60 seconds", "Cartesian adaptive trajectory
/// timing did not converge", "Cartesian automatic timing requires more than the native point
/// capacity", "Cartesian adaptive knot subdivision did not converge" or "Cartesian adaptive knot
/// timestamps are not strictly increasing".
TimedCartesianJointPath time_parameterize_cartesian_trajectory(JointPath const& path,
                                                               double velocity_limit,
                                                               double acceleration_limit);

}  // namespace tessimor::cartesian
