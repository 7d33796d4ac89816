/*
 * Checks polynomial motion segments analytically rather than by sampling. `derivative` and
 * `roots_on_unit_interval` find where a polynomial over s in [0, 1] can reach an extreme value.
 * `validate_segment_extrema` evaluates each joint's position, velocity and acceleration only at
 * those candidates and throws on the first value outside its limit. The file also builds quintic
 * segments from boundary conditions, evaluates them with Horner's rule, and provides bit-mask
 * helpers that cover at most 32 joints.
 */
#include "runtime/runtime_trajectory_segments.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

namespace {

// One tolerance is shared by position, velocity and acceleration checks, so a value on its limit
// still passes after rounding.
constexpr double kLimitSlack = 1e-6;  // rad, rad/s, rad/s^2

// Horner's rule over ascending powers, walking from the highest coefficient down: {1, 2, 3} at s =
// 2 gives 3, then 3·2+2 = 8, then 8·2+1 = 17.
double evaluate(const std::vector<double>& coefficients, double s) {
  double value = 0.0;
  for (auto c = coefficients.rbegin(); c != coefficients.rend(); ++c) value = value * s + *c;
  return value;
}

// Compares sign bits, so 0.0 and -0.0 count as different signs; callers rule out exact or near
// zeros before relying on it.
bool same_sign_bit(double a, double b) { return std::signbit(a) == std::signbit(b); }

// s = 0, s = 1, then the roots of `slope` on the unit interval: where a polynomial whose
// derivative is `slope` takes its extreme values.
std::vector<double> extremum_candidates(const std::vector<double>& slope) {
  // The endpoints are always candidates because a polynomial on a closed interval can peak at an
  // end where its slope is not zero.
  std::vector<double> candidates{0.0, 1.0};
  const std::vector<double> roots = roots_on_unit_interval(slope);
  candidates.insert(candidates.end(), roots.begin(), roots.end());
  return candidates;
}

std::string segment_label(std::uint32_t segment_index) {
  // Segments are numbered from 1 in messages; widening to 64 bits keeps index 4294967295 from
  // wrapping to 0.
  return "trajectory segment " + std::to_string(static_cast<std::uint64_t>(segment_index) + 1);
}

}  // namespace

std::vector<double> derivative(const std::vector<double>& coefficients) {
  // An empty or constant polynomial has the zero polynomial as its derivative, which has no
  // reported roots.
  if (coefficients.size() < 2) return {0.0};
  std::vector<double> result(coefficients.size() - 1);
  for (std::size_t i = 1; i < coefficients.size(); ++i) {
    // For example, {1, 2, 3} (1 + 2s + 3s²) gives {2, 6}.
    result[i - 1] = static_cast<double>(i) * coefficients[i];
  }
  return result;
}

void append_unique(std::vector<double>& roots, double x) {
  // Roots just outside the interval from rounding are kept and clamped; near-duplicates, such as a
  // root found both at a knot and by bisection, are merged.
  if (x < -1e-10 || x > 1.0 + 1e-10) return;
  x = std::clamp(x, 0.0, 1.0);
  for (double root : roots) {
    if (std::fabs(root - x) <= 1e-8) return;
  }
  roots.push_back(x);
}

std::string joint_role(const NativeTrajectoryJoint& joint) {
  return joint.name.empty() ? std::string("unknown product joint") : joint.name;
}

std::vector<double> roots_on_unit_interval(std::vector<double> p) {
  while (p.size() > 1 && std::fabs(p.back()) <= 1e-10) p.pop_back();
  std::vector<double> roots;
  // A constant polynomial yields no roots, even when it is zero everywhere.
  if (p.size() <= 1) return roots;
  if (p.size() == 2) {
    append_unique(roots, -p[0] / p[1]);
    return roots;
  }
  // Between neighbouring roots of the derivative the polynomial is monotonic, so each such interval
  // holds at most one sign change.
  std::vector<double> knots = roots_on_unit_interval(derivative(p));
  std::sort(knots.begin(), knots.end());
  // The interval ends bound the first and last monotonic pieces.
  knots.insert(knots.begin(), 0.0);
  knots.push_back(1.0);
  // Knots where p only touches zero give no sign change, so they are collected here.
  for (double knot : knots) {
    if (std::fabs(evaluate(p, knot)) <= 1e-9) append_unique(roots, knot);
  }
  for (std::size_t k = 0; k + 1 < knots.size(); ++k) {
    double a = knots[k];
    double b = knots[k + 1];
    double fa = evaluate(p, a);
    const double fb = evaluate(p, b);
    // Only intervals with a strict sign change hold a root to bisect; exact zeros at the ends were
    // added above.
    if (fa == 0.0 || fb == 0.0 || same_sign_bit(fa, fb)) continue;
    double root = 0.0;
    bool found = false;
    // 80 halvings shrink an interval of [0, 1] below double resolution.
    for (int step = 0; step < 80; ++step) {
      const double m = (a + b) / 2.0;
      const double fm = evaluate(p, m);
      if (std::fabs(fm) <= 1e-13) {
        root = m;
        found = true;
        break;
      }
      // Keeps fa and f(b) on opposite sides of zero, so the root stays bracketed.
      if (same_sign_bit(fm, fa)) {
        a = m;
        fa = fm;
      } else {
        b = m;
      }
    }
    // Without an exact hit, the midpoint of the final bracket is taken.
    append_unique(roots, found ? root : (a + b) / 2.0);
  }
  std::sort(roots.begin(), roots.end());
  return roots;
}

void validate_segment_extrema(double duration_s,
                              const std::vector<SegmentCoefficients>& coefficients,
                              const std::vector<NativeTrajectoryJoint>& joints,
                              const std::vector<std::int8_t>& start_directions,
                              std::uint32_t segment_index, bool check_dynamics) {
  for (std::size_t j = 0; j < joints.size(); ++j) {
    const NativeTrajectoryJoint& joint = joints[j];
    // Copies the fixed six-term array into a vector for the generic helpers.
    const std::vector<double> c(coefficients[j].begin(), coefficients[j].end());
    // Position extremes lie at roots of d, velocity extremes at roots of e, and acceleration
    // extremes at roots of f.
    const std::vector<double> d = derivative(c);
    const std::vector<double> e = derivative(d);
    const std::vector<double> f = derivative(e);
    const std::string name = joint_role(joint);

    const double start = evaluate(c, 0.0);
    double lo = joint.lower;
    double hi = joint.upper;
    bool widened = false;
    // A joint that started outside its limits may stay out on the way back, but no further out
    // than where this segment starts.
    if (start_directions[j] > 0 && start < lo) {
      lo = start;
      widened = true;
    } else if (start_directions[j] < 0 && start > hi) {
      hi = start;
      widened = true;
    }
    for (double s : extremum_candidates(d)) {
      const double v = evaluate(c, s);
      if (v < lo - kLimitSlack || v > hi + kLimitSlack) {
        throw std::invalid_argument(
            segment_label(segment_index) +
            (widened ? " expands out-of-limit recovery: " : " exceeds product position limits: ") +
            name + " position=" + stream_number(v) + " rad, allowed=[" + stream_number(lo) + ", " +
            stream_number(hi) + "] rad inside the segment");
      }
    }
    // Callers turn this off for linear segments.
    if (!check_dynamics) continue;

    for (double s : extremum_candidates(e)) {
      // The slope is per unit of s; a slope of 2 rad over a 0.5 s segment is 4 rad/s.
      const double w = evaluate(d, s) / duration_s;
      if (std::fabs(w) > joint.max_velocity + kLimitSlack) {
        throw std::invalid_argument(
            segment_label(segment_index) + ": " + name + " velocity=" + stream_number(w) +
            " rad/s exceeds product limit=" + stream_number(joint.max_velocity) +
            " rad/s inside the segment");
      }
      // A PV limit of zero or less is not checked.
      if (joint.pv_velocity_limit > 0.0F && std::fabs(w) > joint.pv_velocity_limit + kLimitSlack) {
        throw std::invalid_argument(
            segment_label(segment_index) + ": " + name + " velocity=" + stream_number(w) +
            " rad/s exceeds PV limit=" + stream_number(joint.pv_velocity_limit) +
            " rad/s inside the segment");
      }
    }
    for (double s : extremum_candidates(f)) {
      // Curvature is per s², so it is divided by duration squared.
      const double a = evaluate(e, s) / (duration_s * duration_s);
      if (std::fabs(a) > joint.max_acceleration + kLimitSlack) {
        throw std::invalid_argument(
            segment_label(segment_index) + ": " + name + " acceleration=" + stream_number(a) +
            " rad/s^2 exceeds product limit=" + stream_number(joint.max_acceleration) +
            " rad/s^2 inside the segment");
      }
    }
  }
}

SegmentCoefficients quintic_coefficients(double c0, double c1, double c2, double d, double dv,
                                         double da) {
  // These terms make p(1) = c0+c1+c2+d, p'(1) = c1+2c2+dv and p''(1) = 2c2+da. For example, d = 1
  // with dv = da = 0 gives {0, 0, 0, 10, −15, 6}.
  return {c0,
          c1,
          c2,
          10.0 * d - 4.0 * dv + da / 2.0,
          -15.0 * d + 7.0 * dv - da,
          6.0 * d - 3.0 * dv + da / 2.0};
}

double segment_end(const SegmentCoefficients& c) {
  double end = 0.0;
  // The sum of the coefficients equals p(1).
  for (double coefficient : c) end += coefficient;
  return end;
}

double segment_position(const SegmentCoefficients& c, double s) {
  return c[0] + s * (c[1] + s * (c[2] + s * (c[3] + s * (c[4] + s * c[5]))));
}

double segment_slope(const SegmentCoefficients& c, double s) {
  // The coefficients of p' are c[1], 2c[2], 3c[3], 4c[4], 5c[5], evaluated by Horner's rule.
  return c[1] + s * (2.0 * c[2] + s * (3.0 * c[3] + s * (4.0 * c[4] + s * 5.0 * c[5])));
}

double segment_curvature(const SegmentCoefficients& c, double s) {
  // The coefficients of p'' are 2c[2], 6c[3], 12c[4], 20c[5].
  return 2.0 * c[2] + s * (6.0 * c[3] + s * (12.0 * c[4] + s * 20.0 * c[5]));
}

std::uint32_t all_joints_mask(std::size_t joints) {
  // A shift by 32 is undefined, so 32 or more joints get all ones; 6 joints give 0b111111 = 63.
  return joints >= 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << joints) - 1;
}

bool joint_bit(std::uint32_t mask, std::size_t joint) {
  // The bound check keeps the shift defined.
  return joint < 32 && (mask & (std::uint32_t{1} << joint)) != 0;
}

bool cartesian_operation(std::uint32_t operation) {
  return operation == TESSIMOR_OPERATION_MOVE_LINEAR ||
         operation == TESSIMOR_OPERATION_MOVE_CIRCULAR;
}

}  // namespace tessimor
