// Plan builders: every Cartesian move follows one chain (mode, side and reference checks, pose
// samples, one seeded IK solve per sample with the continuity check, timing, assembly). A start
// pose away from the planned pose is planned from its own IK branches with an approach in front.

#include "product/product_cartesian.h"

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "model/robot_model.h"
#include "product/product_cartesian_approach.h"
#include "product/product_cartesian_assembly.h"
#include "product/product_cartesian_path_ik.h"
#include "product/product_cartesian_pose.h"
#include "product/product_cartesian_timing.h"
#include "product/product_cartesian_validation.h"
#include "product/vesko_tables.h"

namespace tessimor {
namespace {

using cartesian::JointPath;
using cartesian::JointPoint;
using cartesian::TimedCartesianJointPath;
using ToolOffset = std::array<float, 6>;

constexpr unsigned kMaximumPathPoses = 64;

// Refuses every mode but PV with std::runtime_error rather than std::invalid_argument, so the
// start-branch search in plan_from_start, which only catches std::invalid_argument, never swallows
// a mode error.
void require_pv_mode(TessimorControlMode mode) {
  if (mode != TESSIMOR_CONTROL_MODE_PV) {
    throw std::runtime_error("product Cartesian motion requires PV mode");
  }
}

// The side indexes model_mutexes and tool_offsets, so it has to be checked before either is
// touched; only 0 and 1 pass.
void require_side(unsigned side) {
  if (side > 1) throw std::invalid_argument("Cartesian motion side must be LEFT(0) or RIGHT(1)");
}

// The side's tool offset, copied once per plan under its model mutex; every start check and
// private model of the plan uses this copy.
ToolOffset tool_offset_of(VeskoRuntimeResources& resources, unsigned side) {
  // The offset is read under the side's model mutex; the copy returned here is what every later
  // step of the plan sees, even if the shared offset changes meanwhile.
  std::lock_guard lock(resources.model_mutexes[side]);
  return resources.tool_offsets[side];
}

// Copies the sample's values into a fixed JointPoint; when there are fewer values than entries,
// the rest stay zero from the value-initialized point.
JointPoint joint_point(std::vector<float> const& values) {
  JointPoint point{};
  std::copy(values.begin(), values.end(), point.begin());
  return point;
}

// The joint path of one plan: point 0 is the reference, every further point the reference with
// the moving arm's entries replaced by the IK solution of one pose sample.
class JointPathBuilder {
 public:
  // previous_ starts as the reference's arm positions, so the first solved sample is seeded from,
  // and continuity-checked against, the reference. Point 0 of the path is the reference itself,
  // which is why callers skip their sample 0 and the path ends with as many points as they have
  // samples.
  JointPathBuilder(RobotModel& model, VeskoRuntimeResources& resources, unsigned side,
                   NativeTrajectorySample const& reference, std::size_t samples)
      : model_(model),
        resources_(resources),
        side_(side),
        previous_(cartesian::side_positions(reference.positions, side)) {
    path_.reserve(samples);
    path_.push_back(joint_point(reference.positions));
  }

  // Solves one sample, checks it against the last accepted solution, then builds the point from
  // point 0 so the other arm keeps its reference values. Only the entries from kVeskoJointsPerArm
  // * side_ onward are replaced, e.g. side 0 writes entries 0 to 6.
  void add(TessimorRobotPose const& pose, char const* label, unsigned long sample_index) {
    std::array<double, 7> const q =
        cartesian::solve_path_ik(model_, resources_, side_, pose, previous_, label);
    // The check must run before previous_ is overwritten, otherwise each solution would be
    // compared with itself and any jump would pass.
    require_cartesian_ik_continuity(side_, previous_, q, state_, label, sample_index);
    previous_ = q;
    JointPoint point = path_.front();
    for (std::size_t j = 0; j < q.size(); ++j) {
      point[kVeskoJointsPerArm * side_ + j] = static_cast<float>(q[j]);
    }
    path_.push_back(point);
  }

  JointPath const& path() const { return path_; }

 private:
  RobotModel& model_;
  VeskoRuntimeResources& resources_;
  unsigned side_;
  std::array<double, 7> previous_;
  // Carried across every add call of one plan, so the continuity check can see the whole path
  // solved so far, not only the last step.
  CartesianIkContinuityState state_{};
  JointPath path_;
};

// Everything a core needs besides its poses.
struct PlanSetting {
  // Held by reference: a PlanSetting must not outlive the resources it was built from.
  VeskoRuntimeResources& resources;
  ToolOffset tool_offset;
  TessimorControlMode mode;
  unsigned side;
  float acceleration;  // rad/s²
  float velocity;      // rad/s
};

// Always passes PV as the mode; each core has already required PV by this point. The reference's
// velocities and accelerations become the plan's starting derivatives.
NativeCartesianTrajectoryPlan assemble(PlanSetting const& setting,
                                       TimedCartesianJointPath const& timed,
                                       NativeTrajectorySample const& reference,
                                       TessimorRuntimeOperation operation) {
  return cartesian::assemble_cartesian_trajectory_plan(
      timed, joint_point(reference.velocities), joint_point(reference.accelerations),
      setting.resources, TESSIMOR_CONTROL_MODE_PV, operation, setting.side, setting.acceleration,
      setting.velocity);
}

TimedCartesianJointPath timed(PlanSetting const& setting, JointPath const& path) {
  return cartesian::time_parameterize_cartesian_trajectory(path, setting.velocity,
                                                           setting.acceleration);
}

// A fresh model per call, built from the plan's copied tool offset, so planning never depends on
// the shared model's current offset.
RobotModel planning_model(PlanSetting const& setting) {
  return RobotModel(kVeskoProductId, setting.side, setting.tool_offset);
}

// Forward kinematics of the moving arm's reference joints; used as the first pose when no start
// pose is given.
TessimorRobotPose reference_pose(RobotModel const& model, PlanSetting const& setting,
                                 NativeTrajectorySample const& reference) {
  std::array<double, 7> const q = cartesian::side_positions(reference.positions, setting.side);
  TessimorRobotPose pose = cartesian::empty_robot_pose();
  model.fk(q.data(), 7, &pose);
  return pose;
}

NativeCartesianTrajectoryPlan build_linear_trajectory_plan_common(
    PlanSetting const& setting, NativeTrajectorySample const& reference,
    std::optional<TessimorRobotPose> const& start, float const* target_pose) {
  // Mode, side and reference are checked before any pose is parsed or solved, so bad input fails
  // without IK work.
  require_pv_mode(setting.mode);
  require_side(setting.side);
  cartesian::require_cartesian_reference(reference, "linear");
  if (start) {
    validate_cartesian_start_pose(setting.tool_offset, setting.side, reference, *start, "linear");
  }
  TessimorRobotPose const target = cartesian::robot_pose_from_rpy(target_pose);
  RobotModel model = planning_model(setting);
  // Sample 0 is the start pose or the reference's FK pose; it is never solved, since path point 0
  // is the reference.
  std::vector<TessimorRobotPose> samples{start ? *start
                                               : reference_pose(model, setting, reference)};
  cartesian::append_linear_pose_samples(samples, samples.front(), target);

  JointPathBuilder path(model, setting.resources, setting.side, reference, samples.size());
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // Only the final sample gets the target label, so an IK or continuity failure names the target
    // distinctly from the samples before it.
    bool const last = i + 1 == samples.size();
    path.add(samples[i], last ? "Cartesian linear target" : "Cartesian linear path sample", i);
  }
  return assemble(setting, timed(setting, path.path()), reference, TESSIMOR_OPERATION_MOVE_LINEAR);
}

NativeCartesianTrajectoryPlan build_linear_path_trajectory_plan_common(
    PlanSetting const& setting, NativeTrajectorySample const& reference,
    std::vector<TessimorRobotPose> const& poses) {
  require_pv_mode(setting.mode);
  require_side(setting.side);
  cartesian::require_cartesian_reference(reference, "linear path");
  RobotModel model = planning_model(setting);
  cartesian::PiecewiseLinearPosePath const poses_path =
      cartesian::piecewise_linear_pose_path(poses);
  std::vector<TessimorRobotPose> const& samples = poses_path.samples;

  JointPathBuilder path(model, setting.resources, setting.side, reference, samples.size());
  for (std::size_t i = 1; i < samples.size(); ++i) {
    bool const last = i + 1 == samples.size();
    path.add(samples[i],
             last ? "Cartesian linear path target" : "Cartesian piecewise linear path sample", i);
  }
  JointPath const& points = path.path();
  std::vector<std::uint64_t> const& controls = poses_path.control_point_indices;
  // The control indices must span the whole solved path: first 0, last equal to the last point
  // index. The path has one point per sample, with the reference standing in for sample 0.
  if (controls.size() < 2 || controls.front() != 0 || controls.back() != points.size() - 1) {
    throw std::invalid_argument("piecewise Cartesian path control-point indices are invalid");
  }
  // Each segment is timed on its own, so the arm comes to rest at every given pose.
  TimedCartesianJointPath joined;
  // Example with controls {0,5,9}: segment 1 times points 0 to 5; segment 2 times points 5 to 9
  // from zero, drops its first point as a duplicate of point 5 and shifts its times by the last
  // joined time. That gives 10 points in all.
  for (std::size_t s = 1; s < controls.size(); ++s) {
    std::uint64_t const a = controls[s - 1], b = controls[s];
    if (a >= b) throw std::invalid_argument("piecewise Cartesian path contains an empty segment");
    JointPath const segment(points.begin() + static_cast<std::ptrdiff_t>(a),
                            points.begin() + static_cast<std::ptrdiff_t>(b) + 1);
    TimedCartesianJointPath const part = timed(setting, segment);
    std::size_t const first = s == 1 ? 0 : 1;
    double const offset = s == 1 ? 0.0 : joined.times.back();
    joined.points.insert(joined.points.end(), part.points.begin() + first, part.points.end());
    for (std::size_t i = first; i < part.times.size(); ++i) {
      joined.times.push_back(part.times[i] + offset);
    }
  }
  // Checked after joining, since each segment is within the capacity on its own but the sum may
  // not be.
  if (joined.points.size() > cartesian::kNativePointCapacity) {
    throw std::invalid_argument(
        "piecewise Cartesian automatic timing requires more than the native point capacity");
  }
  return assemble(setting, joined, reference, TESSIMOR_OPERATION_MOVE_LINEAR);
}

NativeCartesianTrajectoryPlan build_circular_trajectory_plan_common(
    PlanSetting const& setting, NativeTrajectorySample const& reference,
    std::optional<TessimorRobotPose> const& start, float const* via_pose,
    float const* target_pose) {
  require_pv_mode(setting.mode);
  require_side(setting.side);
  TessimorRobotPose const via = cartesian::robot_pose_from_rpy(via_pose);
  TessimorRobotPose const target = cartesian::robot_pose_from_rpy(target_pose);
  RobotModel model = planning_model(setting);
  cartesian::require_cartesian_reference(reference, "circular");
  // Starts from the reference's FK pose; a given start pose replaces it only after it has been
  // validated against the reference.
  TessimorRobotPose first = reference_pose(model, setting, reference);
  if (start) {
    validate_cartesian_start_pose(setting.tool_offset, setting.side, reference, *start, "circular");
    first = *start;
  }
  // Counts and geometry are settled here, before any sample is solved.
  cartesian::CircularPoseSamples const samples(first, via, target);

  // One point for the reference plus one per circular sample k = 1 to count().
  JointPathBuilder path(model, setting.resources, setting.side, reference, samples.count() + 1);
  for (std::size_t k = 1; k <= samples.count(); ++k) {
    cartesian::CircularPoseSample const sample = samples.sample(k);
    // Each sample carries its own label and index, so failures report the circular sample's own
    // numbering.
    path.add(sample.pose, sample.label, sample.index);
  }
  return assemble(setting, timed(setting, path.path()), reference,
                  TESSIMOR_OPERATION_MOVE_CIRCULAR);
}

// A core run on one reference: the caller's own, or a start branch.
using Core = std::function<NativeCartesianTrajectoryPlan(NativeTrajectorySample const&)>;

// Plans from `start` when it matches the planned pose; otherwise from each start branch of the
// start pose in turn, with the approach from the reference in front of the first plan that
// completes.
NativeCartesianTrajectoryPlan plan_from_start(PlanSetting const& setting,
                                              NativeTrajectorySample const& reference,
                                              float const* start_floats,
                                              TessimorRobotPose const& start, char const* name,
                                              char const* branch_label,
                                              TessimorControlMode branch_mode, Core const& core) {
  // First try: when the start pose matches the reference, the core runs on the caller's reference
  // with no approach. Any other error, including a std::invalid_argument without the mismatch
  // text, propagates unchanged.
  try {
    validate_cartesian_start_pose(setting.tool_offset, setting.side, reference, start, name);
    return core(reference);
  } catch (std::invalid_argument const& error) {
    if (std::string_view(error.what()).find(kStartPoseMismatch) == std::string_view::npos) throw;
  }
  // The branches come back flat, kVeskoArmJoints floats per branch; e.g. three branches give 3 *
  // kVeskoArmJoints values. A trailing remainder is dropped by the division.
  std::vector<float> const branches = solve_cartesian_trajectory_approach_targets(
      setting.resources, branch_mode, setting.side, reference, start_floats, branch_label);
  std::size_t const count = branches.size() / kVeskoArmJoints;
  std::optional<std::string> path_failure;
  for (std::size_t c = 0; c < count; ++c) {
    // Each branch is the reference with its positions replaced and its velocities and
    // accelerations zeroed, so the core plans the path from rest at the start pose.
    NativeTrajectorySample branch = reference;
    auto const first = branches.begin() + static_cast<std::ptrdiff_t>(c * kVeskoArmJoints);
    branch.positions.assign(first, first + kVeskoArmJoints);
    branch.velocities.assign(kVeskoArmJoints, 0.0F);
    branch.accelerations.assign(kVeskoArmJoints, 0.0F);
    try {
      // Branches are tried in the solver's order and the first to complete wins. The approach from
      // the real reference to the start pose is prepended only to that plan. Errors other than
      // std::invalid_argument stop the search at once.
      NativeCartesianTrajectoryPlan plan = core(branch);
      cartesian::prepend_cartesian_approach(plan, setting.resources, setting.side, reference,
                                            start);
      return plan;
    } catch (std::invalid_argument const& error) {
      // Only the first branch's failure is kept, so later branches cannot hide the earliest
      // reason.
      if (!path_failure) path_failure = error.what();
    }
  }
  // With no branches, this reports attempted_branches=0 and an empty path_failure.
  throw std::invalid_argument(std::string("Cartesian ") + branch_label +
                              " start is reachable, but no start IK branch can continuously "
                              "complete the path; attempted_branches=" +
                              std::to_string(count) +
                              "; path_failure=" + path_failure.value_or(""));
}

// Both the side check and the offset read happen here, before any core runs, so an invalid side
// never reaches the mutex or offset arrays.
PlanSetting setting_of(VeskoRuntimeResources& resources, TessimorControlMode mode, unsigned side,
                       float acceleration, float velocity) {
  // The side is checked before its tool offset is read, with the message the checks give.
  require_side(side);
  return {resources, tool_offset_of(resources, side), mode, side, acceleration, velocity};
}

}  // namespace

NativeCartesianTrajectoryPlan build_linear_trajectory_plan_from_reference(
    VeskoRuntimeResources& resources, TessimorControlMode mode, unsigned side,
    NativeTrajectorySample const& reference, float const* target_pose, float acceleration,
    float velocity) {
  // The mode is checked before the side, so a call that is wrong in both reports the mode.
  require_pv_mode(mode);
  PlanSetting const setting = setting_of(resources, mode, side, acceleration, velocity);
  return build_linear_trajectory_plan_common(setting, reference, std::nullopt, target_pose);
}

// There is no mode check up front: a non-PV mode is rejected as std::runtime_error by the first
// core call, either on the reference or on the first branch. The start pose is parsed before the
// side is checked.
NativeCartesianTrajectoryPlan build_linear_trajectory_plan_from_reference(
    VeskoRuntimeResources& resources, TessimorControlMode mode, unsigned side,
    NativeTrajectorySample const& reference, float const* start_pose, float const* target_pose,
    float acceleration, float velocity) {
  TessimorRobotPose const start = cartesian::robot_pose_from_rpy(start_pose);
  PlanSetting const setting = setting_of(resources, mode, side, acceleration, velocity);
  return plan_from_start(setting, reference, start_pose, start, "linear", "Linear", mode,
                         [&](NativeTrajectorySample const& from) {
                           return build_linear_trajectory_plan_common(setting, from, start,
                                                                      target_pose);
                         });
}

// The poses are read as pose_count consecutive groups of six floats, e.g. pose_count 3 reads 18
// floats. The first group doubles as the start pose passed to plan_from_start.
NativeCartesianTrajectoryPlan build_linear_path_trajectory_plan_from_reference(
    VeskoRuntimeResources& resources, TessimorControlMode mode, unsigned side,
    NativeTrajectorySample const& reference, float const* poses, unsigned pose_count,
    float acceleration, float velocity) {
  require_pv_mode(mode);
  require_side(side);
  if (poses == nullptr) throw std::invalid_argument("linear path poses are null");
  if (pose_count < 2 || pose_count > kMaximumPathPoses) {
    throw std::invalid_argument("linear path pose_count must be within [2,64]");
  }
  std::vector<TessimorRobotPose> path_poses;
  path_poses.reserve(pose_count);
  for (unsigned k = 0; k < pose_count; ++k) {
    path_poses.push_back(cartesian::robot_pose_from_rpy(poses + 6 * static_cast<std::size_t>(k)));
  }
  PlanSetting const setting = setting_of(resources, mode, side, acceleration, velocity);
  return plan_from_start(
      setting, reference, poses, path_poses.front(), "linear path", "Linear Path",
      TESSIMOR_CONTROL_MODE_PV, [&](NativeTrajectorySample const& from) {
        return build_linear_path_trajectory_plan_common(setting, from, path_poses);
      });
}

NativeCartesianTrajectoryPlan build_circular_trajectory_plan_from_reference(
    VeskoRuntimeResources& resources, TessimorControlMode mode, unsigned side,
    NativeTrajectorySample const& reference, float const* start_pose, float const* via_pose,
    float const* target_pose, float acceleration, float velocity) {
  TessimorRobotPose const start = cartesian::robot_pose_from_rpy(start_pose);
  // As with the linear start overload, the mode is first checked inside the core, not before the
  // start-branch search.
  PlanSetting const setting = setting_of(resources, mode, side, acceleration, velocity);
  return plan_from_start(setting, reference, start_pose, start, "circular", "Circular", mode,
                         [&](NativeTrajectorySample const& from) {
                           return build_circular_trajectory_plan_common(setting, from, start,
                                                                        via_pose, target_pose);
                         });
}

NativeCartesianTrajectoryPlan build_circular_trajectory_plan_from_reference(
    VeskoRuntimeResources& resources, TessimorControlMode mode, unsigned side,
    NativeTrajectorySample const& reference, float const* via_pose, float const* target_pose,
    float acceleration, float velocity) {
  // The mode is checked before setting_of, matching the linear overload without a start pose.
  require_pv_mode(mode);
  PlanSetting const setting = setting_of(resources, mode, side, acceleration, velocity);
  return build_circular_trajectory_plan_common(setting, reference, std::nullopt, via_pose,
                                               target_pose);
}

}  // namespace tessimor
