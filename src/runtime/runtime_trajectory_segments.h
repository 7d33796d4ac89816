#pragma once

// Polynomial segments of motions: building, evaluation and the analytic check of their extreme
// values against the joints' limits, with the small stateless helpers of motions. Internal to
// src/runtime.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/native_trajectory.h"

namespace tessimor {

/// Coefficients of one joint's position polynomial over normalised segment time s in [0, 1], in
/// ascending powers (rad).
using SegmentCoefficients = std::array<double, 6>;

/// Coefficients i x c[i] for i = 1 ... n - 1 of a polynomial given in ascending powers; a
/// polynomial of at most one coefficient gives the single coefficient 0.
std::vector<double> derivative(const std::vector<double>& coefficients);

/// Adds candidate root `x` of the unit interval to `roots`: dropped below -1e-10 or above
/// 1 + 1e-10, otherwise clamped to [0, 1] and appended unless an entry lies within 1e-8 of it.
void append_unique(std::vector<double>& roots, double x);

/// The joint's name for messages, or "unknown product joint" when it has none.
std::string joint_role(const NativeTrajectoryJoint& joint);

/// Real roots in [0, 1] of a polynomial in ascending powers, ascending, no two within 1e-8.
std::vector<double> roots_on_unit_interval(std::vector<double> coefficients);

/// Checks one segment of `duration_s` (> 0) between its knots: every joint's position against its
/// limits (widened to the segment's start for a joint whose motion started outside them, as
/// `start_directions` tells: +1 below, -1 above, 0 inside) and, with `check_dynamics`, its
/// velocity against the maximum and PV velocity limits and its acceleration against the maximum.
/// `coefficients`, `joints` and `start_directions` hold one entry per joint. Throws
/// `std::invalid_argument` naming segment `segment_index` + 1 and the first joint out of limits.
void validate_segment_extrema(double duration_s,
                              const std::vector<SegmentCoefficients>& coefficients,
                              const std::vector<NativeTrajectoryJoint>& joints,
                              const std::vector<std::int8_t>& start_directions,
                              std::uint32_t segment_index, bool check_dynamics);

/// The quintic c0 + c1 s + ... + c5 s^5 that starts at position `c0` with the normalised velocity
/// `c1` and half normalised acceleration `c2`, and closes the remaining position `d`, normalised
/// velocity `dv` and normalised acceleration `da` at s = 1 (the differences left by c0, c1, c2).
SegmentCoefficients quintic_coefficients(double c0, double c1, double c2, double d, double dv,
                                         double da);

/// Position at the segment's end (s = 1): the sum of its coefficients (rad).
double segment_end(const SegmentCoefficients& c);
/// Position p(s) of a segment polynomial (rad), Horner's rule.
double segment_position(const SegmentCoefficients& c, double s);
/// Normalised velocity p'(s); divide by the segment duration for rad/s.
double segment_slope(const SegmentCoefficients& c, double s);
/// Normalised acceleration p''(s); divide by the squared segment duration for rad/s^2.
double segment_curvature(const SegmentCoefficients& c, double s);

/// Mask with one bit per joint of a motion of `joints` joints (all 32 bits for 32 or more).
std::uint32_t all_joints_mask(std::size_t joints);
/// True when bit `joint` of `mask` is set (false beyond bit 31).
bool joint_bit(std::uint32_t mask, std::size_t joint);
/// True for move linear and move circular, the operations that track a Cartesian path.
bool cartesian_operation(std::uint32_t operation);

}  // namespace tessimor
