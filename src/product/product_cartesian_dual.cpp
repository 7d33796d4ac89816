// Dual-arm point-to-point targets: one nearest-solution IK search per arm, both at once.

#include <future>
#include <mutex>
#include <stdexcept>

#include "product/product_cartesian.h"
#include "product/product_cartesian_path_ik.h"
#include "product/product_cartesian_pose.h"
#include "product/product_cartesian_validation.h"
#include "product/vesko_tables.h"

namespace tessimor {
namespace {

// Restart count handed to each arm's IK options.
constexpr std::uint32_t kIkRestarts = 1000;

// The seven angles of `side` reaching `pose`, nearest to the reference, within the product limits.
std::array<double, 7> solve_side(VeskoRuntimeResources& resources, unsigned side,
                                 NativeTrajectorySample const& reference, float const* pose,
                                 std::chrono::steady_clock::time_point deadline) {
  // The pose is converted inside the worker thread, so a bad pose surfaces through the future's
  // get.
  TessimorRobotPose const target = cartesian::robot_pose_from_rpy(pose);
  std::array<double, 7> const initial = cartesian::side_positions(reference.positions, side);
  TessimorIkOptions const options = cartesian::ik_options(kIkRestarts);
  TessimorIkResult result = cartesian::empty_ik_result();
  {
    // Each thread locks only its own side's mutex, so the two searches do not block each other.
    std::lock_guard lock(resources.model_mutexes[side]);
    RobotModel const* model = resources.models[side].get();
    if (model == nullptr) throw std::runtime_error("dual point-to-point model is unavailable");
    // Both searches stop at the caller's single deadline.
    model->ik_nearest_until(&target, initial.data(), 7, &options, deadline, &result);
  }
  char const* label =
      side == 0 ? "left Cartesian point-to-point target" : "right Cartesian point-to-point target";
  // Convergence and limits are checked after the lock is released.
  cartesian::require_converged(result, label);
  std::array<double, 7> q{};
  std::copy_n(result.q, q.size(), q.begin());
  cartesian::require_product_limits(resources, side, q, label);
  return q;
}

}  // namespace

std::array<float, 14> solve_dual_point_to_point_targets_from_reference(
    VeskoRuntimeResources& resources, TessimorControlMode mode,
    NativeTrajectorySample const& reference, float const* left_pose, float const* right_pose,
    std::chrono::steady_clock::time_point deadline) {
  if (mode != TESSIMOR_CONTROL_MODE_PV && mode != TESSIMOR_CONTROL_MODE_MIT) {
    throw std::invalid_argument("product inverse kinematics mode is invalid");
  }
  if (left_pose == nullptr || right_pose == nullptr) {
    throw std::invalid_argument("dual point-to-point requires both left and right target poses");
  }
  cartesian::require_cartesian_reference(reference, "dual point-to-point");
  std::array<float, 14> targets{};
  // All 14 entries are overwritten below; this copy only fills the array first.
  std::copy(reference.positions.begin(), reference.positions.end(), targets.begin());

  // Captures by reference are sound here because both futures are destroyed before this call
  // returns.
  auto const solve = [&](unsigned side, float const* pose) {
    return solve_side(resources, side, reference, pose, deadline);
  };
  // A future of std::async waits for its task when destroyed, so both searches have ended
  // before this call returns, whichever of them failed.
  std::future<std::array<double, 7>> left = std::async(std::launch::async, solve, 0U, left_pose);
  std::future<std::array<double, 7>> right = std::async(std::launch::async, solve, 1U, right_pose);
  // LEFT is read first, so its failure is the one rethrown; the right future's destructor then
  // waits for its search to end.
  std::array<double, 7> const left_q = left.get();
  std::array<double, 7> const right_q = right.get();
  // LEFT fills entries 0…6 and RIGHT fills 7…13.
  for (std::size_t j = 0; j < kVeskoJointsPerArm; ++j) {
    targets[j] = static_cast<float>(left_q[j]);
    targets[kVeskoJointsPerArm + j] = static_cast<float>(right_q[j]);
  }
  return targets;
}

}  // namespace tessimor
