/*
 * Gives a joint path time stamps for a Cartesian move, placing its points along a minimum-jerk law
 * of normalised time, so points crowd towards both ends. time_parameterize_cartesian_trajectory
 * starts from an estimated duration. Each pass runs a TimingPass that subdivides every knot
 * interval into timed points, then measures finite-difference velocities and accelerations against
 * the limits. The duration is stretched until one pass needs no stretch, and the function throws
 * beyond 60 s or after 20 passes.
 */
#include "product/product_cartesian_timing.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace tessimor::cartesian {
namespace {

constexpr double kMaximumDuration = 60.0;  // s
constexpr int kMaximumPasses = 20;
constexpr int kMaximumDepth = 31;
constexpr double kMinimumInterval = 0.004;  // s, shortest timed interval
// This tolerance on threshold comparisons stops values lying exactly on a bound from flipping
// through rounding.
constexpr double kSlack = 1e-12;
constexpr double kAcceptedRatio = 1.0001;
constexpr std::size_t kJoints = std::tuple_size_v<JointPoint>;

void require_two_points(JointPath const& path) {
  if (path.size() < 2) throw std::invalid_argument("Cartesian path requires at least two points");
}

// Differences of joint entries are formed in single precision, as the points are stored.
double difference(float a, float b) { return static_cast<double>(a - b); }

double largest_step(JointPoint const& a, JointPoint const& b) {
  double step = 0.0;
  for (std::size_t j = 0; j < kJoints; ++j) step = std::max(step, std::abs(difference(b[j], a[j])));
  return step;
}

// Largest travel of any joint along the whole path (rad).
double largest_travel(JointPath const& path) {
  // Travel is summed per joint, so a joint moving back and forth counts every stroke.
  std::array<double, kJoints> travel{};
  for (std::size_t i = 1; i < path.size(); ++i) {
    for (std::size_t j = 0; j < kJoints; ++j) {
      travel[j] += std::abs(difference(path[i][j], path[i - 1][j]));
    }
  }
  return *std::max_element(travel.begin(), travel.end());
}

// Normalised times at which the law reaches each path point; 60 bisection steps each.
std::vector<double> path_knots(std::size_t n) {
  // Knot k solves minimum_jerk(x) = k/(n−1). Because sampling scales by n−1, knot k lands on path
  // point k. For example, n = 3 gives a knot of 0.5 by symmetry.
  std::vector<double> knots(n, 0.0);
  for (std::size_t k = 1; k + 1 < n; ++k) {
    double const target = std::min(1.0, static_cast<double>(k) / static_cast<double>(n - 1));
    double lo = 0.0, hi = 1.0;
    // Sixty halvings narrow [0, 1] to 2⁻⁶⁰, below double resolution near 1.
    for (int step = 0; step < 60; ++step) {
      double const mid = (lo + hi) * 0.5;
      double const value = mid < 0.0 ? 0.0 : mid > 1.0 ? 1.0 : minimum_jerk(mid);
      (value < target ? lo : hi) = mid;
    }
    knots[k] = (lo + hi) * 0.5;
  }
  // The last knot is set to exactly 1. With two points, the loop never runs and the knots are {0,
  // 1}.
  knots.back() = 1.0;
  return knots;
}

// One timing pass at a fixed total duration: the subdivided timed path and the stretch factor
// its leaf intervals ask for.
class TimingPass {
 public:
  // Only a reference to the path is kept, so the path must outlive the pass.
  TimingPass(JointPath const& path, double duration) : path_(path), duration_(duration) {
    timed_.points.reserve(path.size());
    timed_.times.reserve(path.size());
  }

  void run(std::vector<double> const& knots) {
    std::size_t const n = path_.size();
    timed_.points.push_back(path_.front());
    timed_.times.push_back(0.0);
    for (std::size_t k = 0; k + 1 < n; ++k) {
      // The ends of the path are used directly, while inner knots are resampled, which gives their
      // path point up to float rounding.
      JointPoint const from = k == 0 ? path_.front() : sample_cartesian_joint_path(path_, knots[k]);
      JointPoint const to =
          k + 2 == n ? path_.back() : sample_cartesian_joint_path(path_, knots[k + 1]);
      subdivide(knots[k], from, knots[k + 1], to, 0);
    }
    // The ends are reset to exact values after subdivision, so rounding in x·duration cannot shift
    // the start or end time.
    timed_.points.front() = path_.front();
    timed_.points.back() = path_.back();
    timed_.times.front() = 0.0;
    timed_.times.back() = duration_;
  }

  double stretch() const { return stretch_; }
  void demand_stretch(double factor) { stretch_ = std::max(stretch_, factor); }
  TimedCartesianJointPath& timed() { return timed_; }

 private:
  void subdivide(double x0, JointPoint const& q0, double x1, JointPoint const& q1, int depth) {
    if (timed_.points.size() > kTimedPointCapacity - 1) {
      throw std::invalid_argument(
          "Cartesian automatic timing requires more than the native point capacity");
    }
    double const dt = (x1 - x0) * duration_;
    double const xm = (x0 + x1) * 0.5;
    JointPoint const qm = sample_cartesian_joint_path(path_, xm);
    double midpoint_error = 0.0;
    for (std::size_t j = 0; j < kJoints; ++j) {
      double const chord = static_cast<double>(q0[j] + q1[j]) * 0.5;
      midpoint_error = std::max(midpoint_error, std::abs(static_cast<double>(qm[j]) - chord));
    }
    // An interval is split when it lasts over 50 ms, when any joint steps over 0.02 rad, or when
    // the straight chord misses the sampled midpoint by over 0.001 rad.
    bool const split = dt > 0.05 + kSlack || largest_step(q0, q1) > 0.02 + kSlack ||
                       midpoint_error > 0.001 + kSlack;
    if (split) {
      if (depth > kMaximumDepth) {
        throw std::invalid_argument("Cartesian adaptive knot subdivision did not converge");
      }
      // An interval is only halved while each half still lasts at least 4 ms. For example, dt
      // 0.006 would give 0.003 halves, so it asks for 0.008/0.006·1.01 ≈ 1.347 instead.
      if (0.5 * dt + kSlack >= kMinimumInterval) {
        subdivide(x0, q0, xm, qm, depth + 1);
        subdivide(xm, qm, x1, q1, depth + 1);
        return;
      }
      // Halves would last under 4 ms: keep the interval and stretch the whole path instead.
      demand_stretch(dt < kSlack ? 8.08e9 : 0.008 / dt * 1.01);
    } else if (dt + kSlack < kMinimumInterval) {
      // An unsplit interval shorter than 4 ms asks to reach 4 ms with a 1% margin. For example, dt
      // 0.002 gives a stretch of 2.02.
      demand_stretch(dt < kSlack ? 4.04e9 : 0.004 / dt * 1.01);
    }
    // Only the end of each leaf is pushed. Its start was already pushed by run or by the previous
    // leaf.
    timed_.points.push_back(q1);
    timed_.times.push_back(x1 * duration_);
  }

  JointPath const& path_;
  double duration_;
  double stretch_ = 1.0;
  TimedCartesianJointPath timed_;
};

// How far the finite-difference velocities and accelerations of `timed` exceed the limits, as a
// factor on the duration (1 when they do not), including the stop within the last interval.
double limit_ratio(TimedCartesianJointPath const& timed, double duration, double velocity_limit,
                   double acceleration_limit) {
  std::vector<JointPoint> const& q = timed.points;
  std::vector<double> const& t = timed.times;
  double ratio = 1.0;
  std::array<double, kJoints> previous{};
  for (std::size_t i = 1; i < q.size(); ++i) {
    double const dt = t[i] - t[i - 1];
    if (!std::isfinite(dt) || dt <= 0.0) {
      throw std::invalid_argument("Cartesian adaptive knot timestamps are not strictly increasing");
    }
    // The first interval starts from zero velocity over dt. Later intervals use the central span
    // between midpoints.
    double const acceleration_span = i == 1 ? dt : (t[i] - t[i - 2]) * 0.5;
    for (std::size_t j = 0; j < kJoints; ++j) {
      double const velocity = difference(q[i][j], q[i - 1][j]) / dt;
      double const acceleration = (velocity - previous[j]) / acceleration_span;
      // Velocity scales as 1/duration and acceleration as 1/duration², so the square root turns an
      // acceleration ratio into a duration factor. For example, an acceleration ratio of 4 asks
      // for a factor of 2.
      ratio = std::max({ratio, std::abs(velocity) / velocity_limit,
                        std::sqrt(std::abs(acceleration) / acceleration_limit)});
      previous[j] = velocity;
    }
  }
  // This models braking from the last velocities to rest within the final interval.
  double const last_interval = duration - t[q.size() - 2];
  for (double velocity : previous) {
    ratio = std::max(ratio, std::sqrt(std::abs(velocity / last_interval) / acceleration_limit));
  }
  return ratio;
}

}  // namespace

// s(0) = 0, s(1) = 1 and s(0.5) = 0.5, with zero slope at both ends.
double minimum_jerk(double x) { return ((6.0 * x - 15.0) * x + 10.0) * x * x * x; }

JointPoint sample_cartesian_joint_path(JointPath const& path, double x) {
  require_two_points(path);
  if (x <= 0.0) return path.front();
  if (x >= 1.0) return path.back();
  std::size_t const n = path.size();
  // The law maps x to a fractional point index. For example, n = 5 with x = 0.5 gives u = 2, i = 2
  // and a fraction of 0. The min keeps i + 1 in range when u rounds to n − 1.
  double const u = minimum_jerk(x) * static_cast<double>(n - 1);
  std::size_t const i = std::min(static_cast<std::size_t>(std::floor(u)), n - 2);
  double const fraction = u - static_cast<double>(i);
  JointPoint q;
  for (std::size_t j = 0; j < kJoints; ++j) {
    q[j] = static_cast<float>(static_cast<double>(path[i][j]) +
                              difference(path[i + 1][j], path[i][j]) * fraction);
  }
  return q;
}

TimedCartesianJointPath time_parameterize_cartesian_trajectory(JointPath const& path,
                                                               double velocity_limit,
                                                               double acceleration_limit) {
  if (!std::isfinite(velocity_limit) || velocity_limit <= 0.0 ||
      !std::isfinite(acceleration_limit) || acceleration_limit <= 0.0) {
    throw std::invalid_argument(
        "Cartesian trajectory velocity and acceleration must be finite and positive");
  }
  require_two_points(path);
  double const travel = largest_travel(path);
  // 1.875 is the peak of the law's derivative; a path without travel still takes 0.1 s.
  double duration = std::max(
      {std::sqrt(6.0 * travel / acceleration_limit), 1.875 * travel / velocity_limit, 0.1});
  // The knots depend only on the point count, so they are computed once and reused by every pass.
  std::vector<double> const knots = path_knots(path.size());
  for (int pass = 1;; ++pass) {
    if (!std::isfinite(duration) || duration > kMaximumDuration) {
      throw std::invalid_argument(
          "Cartesian trajectory cannot satisfy velocity and acceleration limits within 60 "
          "seconds");
    }
    TimingPass timing(path, duration);
    timing.run(knots);
    double const ratio = limit_ratio(timing.timed(), duration, velocity_limit, acceleration_limit);
    // The limit ratio gets a 1% margin and joins the subdivision requests through their shared
    // maximum.
    if (ratio > kAcceptedRatio) timing.demand_stretch(1.01 * ratio);
    if (timing.stretch() <= kAcceptedRatio) return std::move(timing.timed());
    // Every pass starts again from scratch, because a longer duration changes which intervals
    // split.
    duration *= timing.stretch();
    // The pass limit is tested after the acceptance check, so pass 20 can still return.
    if (pass == kMaximumPasses) {
      throw std::invalid_argument("Cartesian adaptive trajectory timing did not converge");
    }
  }
}

}  // namespace tessimor::cartesian
