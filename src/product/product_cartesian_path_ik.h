#pragma once

// Inverse kinematics along a Cartesian path: one local solve per pose sample, seeded by the
// previous sample's solution and checked against the product limits, and the continuity check
// that keeps the joint path on one IK branch. Runs on the planning thread.

#include <array>
#include <cstdint>

#include "model/robot_model.h"
#include "product/vesko_resources.h"
#include "tessimor_runtime.h"

namespace tessimor {

/// Per-path memory of the continuity check, one per joint of the moving arm. Zero-initialise it
/// before the first sample and keep it over every sample of the path.
struct CartesianIkContinuityState {
  std::array<std::int8_t, 7> direction{};  ///< 0 no counted step yet, else ±1 of the last one
  std::array<double, 7> travel{};          ///< rad moved in that direction since it was taken
  std::array<bool, 7> reversed{};          ///< the joint has reversed at least once
};

/// Checks the step from `previous` to `next` (rad, `side`'s joints 1 … 7) of path sample
/// `sample_index` and updates `state`: no joint may step by more than 0.35 rad, and after its
/// first reversal a joint must travel more than 0.01 rad before reversing again (steps under
/// 0.001 rad do not count). Joints are checked in order; those before a failing one are updated.
/// A null `label` reads "Cartesian path".
/// @throw std::invalid_argument "Cartesian IK continuity side is invalid", or `label` + " contains
/// a non-finite IK joint step", "… changes to a discontinuous IK branch at sample …", "… contains
/// repeated IK joint direction chatter at sample …".
void require_cartesian_ik_continuity(unsigned side, std::array<double, 7> const& previous,
                                     std::array<double, 7> const& next,
                                     CartesianIkContinuityState& state, char const* label,
                                     unsigned long sample_index);

namespace cartesian {

/// True when every value of `q` (rad, `side`'s joints 1 … 7) is finite and within the product's
/// position limits, bounds included.
bool within_product_limits(VeskoRuntimeResources const& resources, unsigned side,
                           std::array<double, 7> const& q);

/// Throws std::invalid_argument `label` + " IK result exceeds product position limits: " + the
/// first joint of `q` that is not finite or outside its product limits, with its value and range.
void require_product_limits(VeskoRuntimeResources const& resources, unsigned side,
                            std::array<double, 7> const& q, char const* label);

/// Throws std::invalid_argument `label` + " is unreachable; IK error_norm=" + the residual unless
/// `result` converged with seven joints.
void require_converged(TessimorIkResult const& result, char const* label);

/// A zeroed IK result record of struct size 152.
TessimorIkResult empty_ik_result();

/// IK options of struct size 48 with `max_iterations` 1000 and `max_restarts` `restarts`.
TessimorIkOptions ik_options(std::uint32_t restarts);

/// Solves `pose` with one local IK solve of `model` (the planner's own, with the side's tool
/// offset) seeded by `seed`, and checks the solution against the product limits of `side`.
/// @throw std::invalid_argument `label` + " is unreachable; IK error_norm=…", `label` + " IK
/// result exceeds product position limits: …", or what the solver throws.
std::array<double, 7> solve_path_ik(RobotModel& model, VeskoRuntimeResources& resources,
                                    unsigned side, TessimorRobotPose const& pose,
                                    std::array<double, 7> const& seed, char const* label);

}  // namespace cartesian
}  // namespace tessimor
