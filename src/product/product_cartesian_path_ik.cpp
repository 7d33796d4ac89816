/*
 * Solves inverse kinematics for each pose sample of a Cartesian path and checks the results.
 * solve_path_ik runs one seeded solve through the model, rejects a result that did not converge,
 * and then rejects one outside the joint limits held in resources.joints.
 * require_cartesian_ik_continuity compares two consecutive solutions and keeps per-joint direction
 * and travel in a state object across calls. The caller must therefore pass one state object to
 * every sample of a path, in sample order.
 */
#include "product/product_cartesian_path_ik.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "product/vesko_tables.h"
#include "runtime/number_text.h"

namespace tessimor {

namespace {

constexpr double kBranchJump = 0.35;     // rad, largest step of one joint between samples
constexpr double kCountedStep = 0.001;   // rad, smallest step that counts for a direction
constexpr double kChatterTravel = 0.01;  // rad, travel a second reversal must follow

// Each arm owns a block of kVeskoJointsPerArm entries in the shared joint table. For example, side
// 1 with j 2 gives kVeskoJointsPerArm + 2.
std::size_t joint_index(unsigned side, std::size_t j) { return kVeskoJointsPerArm * side + j; }

// Both bounds are inclusive and are widened to double before the comparison. The isfinite test
// also rejects an infinite q when the matching limit is itself infinite.
bool within_joint_limits(VeskoRuntimeResources::Joint const& joint, double q) {
  return std::isfinite(q) && q >= static_cast<double>(joint.lower_limit) &&
         q <= static_cast<double>(joint.upper_limit);
}

}  // namespace

void require_cartesian_ik_continuity(unsigned side, std::array<double, 7> const& previous,
                                     std::array<double, 7> const& next,
                                     CartesianIkContinuityState& state, char const* label,
                                     unsigned long sample_index) {
  // The side is checked first because it is later used to index the joint table and the role
  // names.
  if (side > 1) throw std::invalid_argument("Cartesian IK continuity side is invalid");
  std::string const name = label != nullptr ? label : "Cartesian path";
  for (std::size_t j = 0; j < 7; ++j) {
    double const step = next[j] - previous[j];
    // The sample and joint suffix is only built when a message is thrown, so samples that pass
    // never format any strings.
    auto const joint = [&] {
      return " at sample " + std::to_string(sample_index) + ": " +
             vesko_joint_role(static_cast<unsigned>(joint_index(side, j)));
    };
    // A NaN step would slip through the magnitude test below, because every comparison with NaN is
    // false. It is therefore rejected first.
    if (!std::isfinite(step)) {
      throw std::invalid_argument(name + " contains a non-finite IK joint step");
    }
    if (std::abs(step) > kBranchJump) {
      throw std::invalid_argument(name + " changes to a discontinuous IK branch" + joint() +
                                  " step=" + stream_number(step) + " rad exceeds " +
                                  stream_number(kBranchJump) + " rad");
    }
    // Steps under the counted size are skipped completely. They neither add travel nor change the
    // direction, so dithering below 0.001 rad never counts as a reversal.
    if (std::abs(step) < kCountedStep) continue;
    std::int8_t const direction = step > 0.0 ? 1 : -1;
    if (state.direction[j] == direction) {
      state.travel[j] += std::abs(step);
      continue;
    }
    // On a direction change, the first reversal only sets reversed. Later reversals need more than
    // 0.01 rad of travel since the last one. For example, +0.02, then -0.005 (travel 0.005), then
    // +0.004 throws, because 0.005 ≤ 0.01.
    if (state.direction[j] != 0) {
      if (state.reversed[j] && state.travel[j] <= kChatterTravel) {
        throw std::invalid_argument(name + " contains repeated IK joint direction chatter" +
                                    joint() + " reversed again after only " +
                                    stream_number(state.travel[j]) + " rad of travel");
      }
      state.reversed[j] = true;
    }
    // This also covers the first counted step, where direction is 0. Travel starts without marking
    // a reversal.
    state.direction[j] = direction;
    state.travel[j] = std::abs(step);
  }
}

namespace cartesian {

bool within_product_limits(VeskoRuntimeResources const& resources, unsigned side,
                           std::array<double, 7> const& q) {
  for (std::size_t j = 0; j < q.size(); ++j) {
    if (!within_joint_limits(resources.joints[joint_index(side, j)], q[j])) return false;
  }
  return true;
}

void require_product_limits(VeskoRuntimeResources const& resources, unsigned side,
                            std::array<double, 7> const& q, char const* label) {
  for (std::size_t j = 0; j < q.size(); ++j) {
    VeskoRuntimeResources::Joint const& joint = resources.joints[joint_index(side, j)];
    if (within_joint_limits(joint, q[j])) continue;
    throw std::invalid_argument(
        std::string(label) + " IK result exceeds product position limits: " +
        vesko_joint_role(static_cast<unsigned>(joint_index(side, j))) +
        " position=" + stream_number(q[j]) + " rad, allowed=[" + stream_number(joint.lower_limit) +
        ", " + stream_number(joint.upper_limit) + "] rad");
  }
}

void require_converged(TessimorIkResult const& result, char const* label) {
  // Exactly seven joints are required because solve_path_ik copies seven values out of result.q.
  if (result.converged == 0 || result.joint_count != 7) {
    throw std::invalid_argument(std::string(label) +
                                " is unreachable; IK error_norm=" + six_decimals(result.residual));
  }
}

TessimorIkResult empty_ik_result() {
  TessimorIkResult result;
  // Every field is zeroed first, so struct_size is the only non-zero field.
  std::memset(&result, 0, sizeof(result));
  result.struct_size = sizeof(TessimorIkResult);
  return result;
}

TessimorIkOptions ik_options(std::uint32_t restarts) {
  TessimorIkOptions options;
  std::memset(&options, 0, sizeof(options));
  options.struct_size = sizeof(TessimorIkOptions);
  options.max_iterations = 1000;
  options.max_restarts = restarts;
  return options;
}

std::array<double, 7> solve_path_ik(RobotModel& model, VeskoRuntimeResources& resources,
                                    unsigned side, TessimorRobotPose const& pose,
                                    std::array<double, 7> const& seed, char const* label) {
  // Zero restarts asks the solver for the seeded solve only.
  TessimorIkOptions const options = ik_options(0);
  TessimorIkResult result = empty_ik_result();
  model.ik_from_seed(&pose, seed.data(), 7, &options, &result);
  // Convergence is checked before q is copied, so an unconverged result is never limit-checked or
  // returned.
  require_converged(result, label);
  std::array<double, 7> q{};
  std::copy_n(result.q, q.size(), q.begin());
  // The limits are checked after convergence. A converged solution can still lie outside the
  // product range.
  require_product_limits(resources, side, q, label);
  return q;
}

}  // namespace cartesian
}  // namespace tessimor
