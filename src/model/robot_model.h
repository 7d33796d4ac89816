#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tessimor_runtime.h"

namespace tessimor {

/// Kinematic and dynamic model of one 7-joint arm of the Vesko product, with one tool frame
/// fixed to joint 7. Immutable once constructed. Its const queries may run on any number of
/// threads at once, each on its own work data; only gravity_realtime() writes shared state.
///
/// Joint vectors are 7 values, joint 1 first: rad, rad/s, rad/s², N·m. Matrices are row-major.
/// Every checked query throws std::invalid_argument on a bad argument and then writes nothing.
class RobotModel {
 public:
  /// Builds the model of `side` (0 LEFT, 1 RIGHT) of `product_id` ("vesko_v1_0" only). With
  /// `tool0` the tool frame ("<p>-tool0") sits at the fixed tool0 offset (x −0.004 m, z −0.178 m
  /// in joint 7's frame); without it the tool frame ("<p>-link7") is joint 7's own frame.
  /// @throw std::invalid_argument for an unknown product id or a side above 1.
  RobotModel(std::string product_id, unsigned side, bool tool0);

  /// Builds the model with the tool frame ("<p>-tcp") at `tcp_offset` from joint 7: x, y, z (m),
  /// roll, pitch, yaw (rad), rotation Rz(yaw)·Ry(pitch)·Rx(roll).
  /// @throw std::invalid_argument for an unknown product id, a side above 1 or a non-finite
  /// offset value.
  RobotModel(std::string product_id, unsigned side, std::array<float, 6> const& tcp_offset);

  ~RobotModel();
  RobotModel(RobotModel&&) noexcept;
  RobotModel& operator=(RobotModel&&) noexcept;
  RobotModel(RobotModel const&) = delete;
  RobotModel& operator=(RobotModel const&) = delete;

  /// Fills `info` (struct_size exactly 1424): joint count, side, product id, tool frame name,
  /// joint names and position limits.
  void get_info(TessimorRobotModelInfo* info) const;

  /// Tool pose in the arm's base frame at q. Writes position, rotation and transform of `pose`
  /// (struct_size exactly 232) and keeps its struct_size.
  void fk(double const* q, unsigned q_count, TessimorRobotPose* pose) const;

  /// 6 × 7 tool-frame Jacobian at q into `out` (42 values). Rows 0-2 linear (m/s per rad/s), rows
  /// 3-5 angular. `reference_frame`: 0 local, 1 world, 2 local world aligned.
  void jacobian(double const* q, unsigned q_count, unsigned reference_frame, double* out,
                unsigned out_count) const;

  /// Generalized gravity torques g(q) into `out` (7 values, N·m).
  void gravity(double const* q, unsigned q_count, double* out, unsigned out_count) const;

  /// C(q, dq)·dq + g(q) into `out` (7 values, N·m).
  void nonlinear_effects(double const* q, unsigned q_count, double const* dq, unsigned dq_count,
                         double* out, unsigned out_count) const;

  /// Inverse dynamics M(q)·ddq + C(q, dq)·dq + g(q) into `out` (7 values, N·m).
  void rnea(double const* q, unsigned q_count, double const* dq, unsigned dq_count,
            double const* ddq, unsigned ddq_count, double* out, unsigned out_count) const;

  /// Forward dynamics M(q)⁻¹·(torque − C(q, dq)·dq − g(q)) into `out` (7 values, rad/s²).
  void aba(double const* q, unsigned q_count, double const* dq, unsigned dq_count,
           double const* torque, unsigned torque_count, double* out, unsigned out_count) const;

  /// Joint-space mass matrix M(q) into `out` (49 values), exactly symmetric.
  void mass_matrix(double const* q, unsigned q_count, double* out, unsigned out_count) const;

  /// Coriolis matrix C(q, dq) into `out` (49 values).
  void coriolis_matrix(double const* q, unsigned q_count, double const* dq, unsigned dq_count,
                       double* out, unsigned out_count) const;

  /// Gravity torques g(q) (N·m) for the worker's control cycle: checks nothing, allocates
  /// nothing and reuses the model's own work data, so it must never run on two threads at once
  /// for one model. Other queries may run beside it.
  void gravity_realtime(std::array<double, 7> const& q, std::array<double, 7>& out);

  /// Inverse kinematics for the host: a local solve from `initial_q`, then random restarts until
  /// one converges. Fills `result` (struct_size exactly 152; kept) also when nothing converged.
  /// `options` may be null (defaults, random seed 0).
  /// @throw std::invalid_argument for a bad target, result, options or initial_q.
  void ik(TessimorRobotPose const* target, double const* initial_q, unsigned count,
          TessimorIkOptions const* options, TessimorIkResult* result) const;

  /// One local solve that stays near its seed `initial_q`, for following a path sample by
  /// sample: converged when within 0.5 mm and 0.035 rad of the target (the tolerance option
  /// plays no part). Throws like ik().
  void ik_from_seed(TessimorRobotPose const* target, double const* initial_q, unsigned count,
                    TessimorIkOptions const* options, TessimorIkResult* result) const;

  /// The converged solution nearest to `initial_q` among the initial guess, the fallback seeds
  /// and random restarts. Throws like ik().
  void ik_nearest(TessimorRobotPose const* target, double const* initial_q, unsigned count,
                  TessimorIkOptions const* options, TessimorIkResult* result) const;

  /// ik_nearest() that stops at `deadline` (steady clock).
  /// @throw std::runtime_error "IK time budget exceeded without a converged solution" when the
  /// deadline cut the search short before anything converged; `result` is filled then too.
  void ik_nearest_until(TessimorRobotPose const* target, double const* initial_q, unsigned count,
                        TessimorIkOptions const* options,
                        std::chrono::steady_clock::time_point deadline,
                        TessimorIkResult* result) const;

  /// Every distinct converged solution found from the initial guess, the fallback seeds and (when
  /// none of these converged) random restarts, nearest to `initial_q` first; `result` holds the
  /// nearest one. The deadline only ends the search; it never raises an error.
  std::vector<std::array<double, 7>> ik_endpoint_candidates_until(
      TessimorRobotPose const* target, double const* initial_q, unsigned count,
      TessimorIkOptions const* options, std::chrono::steady_clock::time_point deadline,
      TessimorIkResult* result) const;

  struct Impl;
  /// Starting points of the nearest-solution searches, see detail::vesko_ptp_fallback_ik_seeds.
  using SeedTable = std::array<std::array<double, 7>, 8>;
  /// Distinct converged joint vectors of one endpoint search.
  using CandidateList = std::vector<std::array<double, 7>>;

 private:
  void ik_impl(TessimorRobotPose const* target, double const* initial_q, unsigned count,
               TessimorIkOptions const* options, TessimorIkResult* result, bool nearest,
               std::chrono::steady_clock::time_point const* deadline, SeedTable const* seeds,
               bool multistart, bool from_seed, CandidateList* candidates) const;

  std::unique_ptr<Impl> impl_;
};

namespace detail {

/// The eight fixed starting points of the nearest-solution searches for one arm: the zero pose
/// with joint 4 bent by π/2, the zero pose, the range middles and five low-discrepancy points,
/// each clamped into [lower, upper].
/// @throw std::invalid_argument for a side above 1, or limits that are non-finite or reversed.
std::array<std::array<double, 7>, 8> vesko_ptp_fallback_ik_seeds(
    unsigned side, std::array<double, 7> const& lower, std::array<double, 7> const& upper);

}  // namespace detail

}  // namespace tessimor
