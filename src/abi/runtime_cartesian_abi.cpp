// Cartesian moves, inverse kinematics, cancellation and the tool offset of the runtime family.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "abi/abi_call.h"
#include "abi/runtime_abi.h"
#include "abi/runtime_cartesian.h"
#include "model/robot_model.h"
#include "product/product_cartesian.h"
#include "product/vesko_motor_backend.h"
#include "product/vesko_runtime.h"
#include "runtime/runtime.h"

namespace abi = tessimor::abi;

namespace tessimor::abi {

// Compares the identity fields first, so a sample from another motion or operation, or with a
// different joint count, is rejected before any position is read. Only after that is each joint
// position compared.
bool same_reference(NativeTrajectorySample const& first, NativeTrajectorySample const& second) {
  if (first.from_motion != second.from_motion || first.motion_id != second.motion_id ||
      first.operation != second.operation || first.positions.size() != second.positions.size()) {
    return false;
  }
  for (std::size_t i = 0; i < first.positions.size(); ++i) {
    // The tolerance is absolute for each joint. For example, 0.50000 and 0.50008 rad agree, but
    // 0.50000 and 0.50020 rad do not.
    if (std::fabs(first.positions[i] - second.positions[i]) > 1e-4F) return false;
  }
  return true;
}

}  // namespace tessimor::abi

namespace {

/// Where a move plans from: the end of the motion queue for a queued move, else where the arms
/// are supposed to be now.
tessimor::NativeTrajectorySample planned_reference(
    tessimor::SafetyRuntime& runtime, std::vector<tessimor::NativeTrajectoryJoint> const& joints,
    std::unique_lock<std::mutex> const& transaction, bool queued) {
  // Both reads happen under the caller's open transaction, so the sample matches the runtime state
  // at that moment. run_cartesian_move passes the same `queued` to both of its reads, so the two
  // samples it compares come from the same source.
  return queued ? runtime.planned_trajectory_tail_sample(joints, transaction)
                : runtime.planned_arm_sample(joints, transaction);
}

/// Returns the planning token when the move ends, started or not: after a start it is no longer
/// the current token and returning it changes nothing.
class PlanningToken {
 public:
  // Holds the runtime by reference, so the runtime must outlive the token.
  explicit PlanningToken(tessimor::SafetyRuntime& runtime) : runtime_(runtime) {}
  // Runs on every exit path, including the exceptions thrown by planning and by the reference
  // check, so an abandoned plan always hands its token back.
  ~PlanningToken() { runtime_.cancel_command_planning(value); }
  // Copying is deleted so that exactly one destructor returns a given token.
  PlanningToken(PlanningToken const&) = delete;
  PlanningToken& operator=(PlanningToken const&) = delete;
  // Set by begin_command_planning in the first transaction. It stays 0 if that call throws.
  std::uint64_t value = 0;

 private:
  tessimor::SafetyRuntime& runtime_;
};

/// One Cartesian move: takes the planning token and reads the planned reference in a first
/// command transaction, plans with only the motion command mutex held, then starts the plan in a
/// second transaction unless the reference changed meanwhile. `plan(resources, mode, reference,
/// acceleration, velocity)` builds the plan; `operation` 12 overrides the plan's operation.
/// Returns the new motion's id.
template <typename Plan>
std::uint64_t run_cartesian_move(TessimorRuntime* runtime, bool queued, std::uint32_t operation,
                                 char const* kind, Plan&& plan) {
  // The motion command mutex is held for the whole move, so two Cartesian moves on one handle
  // cannot interleave between reading the reference and starting.
  std::lock_guard motion(runtime->motion_mutex);
  tessimor::SafetyRuntime& safety = abi::checked_runtime(runtime);
  tessimor::VeskoRuntimeResources& resources = abi::checked_vesko(runtime);
  std::vector<tessimor::NativeTrajectoryJoint> const joints =
      tessimor::product_cartesian_joints(resources);
  // Declared before the second transaction, so the transaction is released before the token.
  PlanningToken token(safety);
  // Kept by value across planning so the later check compares against what planning actually used.
  tessimor::NativeTrajectorySample first;
  {
    // Taking the token and reading the reference in one transaction ties the token to exactly that
    // reference. The transaction ends with this block, before planning starts.
    auto const transaction = safety.begin_command_transaction();
    token.value = safety.begin_command_planning(transaction, queued);
    first = planned_reference(safety, joints, transaction, queued);
  }
  float velocity = 0.0F;
  {
    // The settings mutex guards speed_percent against the speed setters. Here it is held only for
    // this read.
    std::lock_guard settings(runtime->settings_mutex);
    // For example, a speed percent of 50 gives a velocity factor of 0.5.
    velocity = runtime->speed_percent / 100.0F;
  }
  // Acceleration grows with the square of the velocity factor: 0.5 gives 6 × 0.25 = 1.5, and 1.0
  // gives 6.
  float const acceleration = 6.0F * velocity * velocity;
  // The mode is read once, so a mode change during planning does not alter this plan.
  auto const mode = static_cast<TessimorControlMode>(runtime->control_mode.load());
  tessimor::NativeCartesianTrajectoryPlan built =
      plan(resources, mode, first, acceleration, velocity);
  // Only the pose move overrides the operation. Linear, path and circular moves keep the operation
  // their planner set.
  if (operation == TESSIMOR_OPERATION_MOVE_POSE) built.request.operation = operation;

  // This transaction stays open through both the check and the start, so nothing can change the
  // reference between them.
  auto const transaction = safety.begin_command_transaction();
  // A plan that cannot be shown to start from the current reference is refused. Nothing is queued,
  // and the token is returned by its destructor.
  if (!abi::same_reference(first, planned_reference(safety, joints, transaction, queued))) {
    throw std::invalid_argument(std::string(kind) +
                                " queue tail changed while planning; no motion was queued");
  }
  // The token from the first transaction is passed here, binding the start to that planning step.
  return safety.start_trajectory(built.request, transaction, queued, token.value);
}

/// A Cartesian move as an exported call of the product family, recorded as `operation`.
template <typename Plan>
int cartesian_move(TessimorRuntime* runtime, std::uint32_t operation, bool queued,
                   std::uint64_t* motion_id, char const* kind, Plan&& plan) {
  // Exceptions thrown by the body become the return code and are passed to the recorder built by
  // record_failure_as.
  return abi::product_call(
      [&] {
        // Checked inside the call so that a null argument becomes a recorded failure rather than a
        // dereference.
        if (runtime == nullptr) throw std::invalid_argument("runtime is null");
        if (motion_id == nullptr) throw std::invalid_argument("motion_id output is null");
        *motion_id = run_cartesian_move(runtime, queued, operation, kind, plan);
        // Success is recorded only after the motion id has been written.
        abi::record_operation(runtime, operation, 0, "");
      },
      abi::record_failure_as(runtime, operation));
}

/// Where the arms are from fresh feedback, when the runtime has no planned reference.
tessimor::NativeTrajectorySample feedback_reference(tessimor::SafetyRuntime const& runtime,
                                                    tessimor::VeskoRuntimeResources& resources) {
  // Widened to 64 bits before the multiply. For example, 5000 ms is 5,000,000,000 ns, which does
  // not fit in 32 bits.
  std::uint64_t const max_age_ns = std::uint64_t{runtime.config().max_feedback_age_ms} * 1000000;
  tessimor::NativeTrajectorySample reference;
  // Only the arm joints get a reference. Velocities and accelerations are zero, which describes
  // arms at rest.
  reference.positions.resize(tessimor::kVeskoArmJoints);
  reference.velocities.assign(tessimor::kVeskoArmJoints, 0.0F);
  reference.accelerations.assign(tessimor::kVeskoArmJoints, 0.0F);
  for (unsigned i = 0; i < tessimor::kVeskoArmJoints; ++i) {
    auto const& joint = resources.joints[i];
    TessimorMotorState state{};
    TessimorFeedbackStats stats{};
    // A joint counts as fresh only if the read succeeds, the state is valid, feedback has arrived,
    // and that feedback is no older than the configured maximum age.
    bool const fresh = tessimor::read_vesko_motor_state(joint.motor, state, stats) &&
                       state.valid != 0 && stats.has_feedback != 0 && stats.age_ns <= max_age_ns;
    // Multiplying by the joint direction turns the motor position into the logical sign used by
    // the planner.
    float const position = state.position * joint.direction;
    // One stale or non-finite joint refuses the whole reference and names that joint in the error.
    // A partial reference is never returned.
    if (!fresh || !tessimor::SafetyRuntime::finite(position)) {
      throw std::runtime_error("solve_ik requires fresh complete joint feedback at " +
                               tessimor::vesko_joint_role(i));
    }
    reference.positions[i] = position;
  }
  return reference;
}

/// The tool offset may change only while the runtime is DISCONNECTED, or READY with every motor
/// confirmed physically disabled.
void require_tool_offset_change_allowed(tessimor::SafetyRuntime const& runtime) {
  // Read once, so both checks below see the same state.
  std::uint32_t const state = runtime.state();
  if (state != TESSIMOR_RUNTIME_STATE_DISCONNECTED && state != TESSIMOR_RUNTIME_STATE_READY) {
    throw std::runtime_error("TCP offset can only be changed while disconnected or READY");
  }
  // READY alone is not enough: the runtime must also have confirmed that the motors are physically
  // disabled.
  if (state == TESSIMOR_RUNTIME_STATE_READY && !runtime.disable_confirmed()) {
    throw std::runtime_error("TCP offset requires confirmed physical disable in READY");
  }
}

/// A straight line, from the reference's tool pose or from `start_pose` when one is given.
int linear_move(TessimorRuntime* runtime, std::uint32_t side, float const* start_pose,
                float const* target_pose, bool queued, std::uint64_t* motion_id) {
  // The lambda captures the pose pointers by reference and runs during planning inside
  // run_cartesian_move, so the caller's arrays must stay valid until this call returns.
  return cartesian_move(
      runtime, TESSIMOR_OPERATION_MOVE_LINEAR, queued, motion_id, "linear",
      [&](tessimor::VeskoRuntimeResources& resources, TessimorControlMode mode,
          tessimor::NativeTrajectorySample const& reference, float acceleration, float velocity) {
        // A null start_pose picks the overload that plans from the reference's tool pose.
        // Otherwise the given start pose is passed too.
        return start_pose == nullptr
                   ? tessimor::build_linear_trajectory_plan_from_reference(
                         resources, mode, side, reference, target_pose, acceleration, velocity)
                   : tessimor::build_linear_trajectory_plan_from_reference(
                         resources, mode, side, reference, start_pose, target_pose, acceleration,
                         velocity);
      });
}

// Plans one motion through `pose_count` poses, recorded as a linear move with the "linear path"
// label in errors.
int linear_path_move(TessimorRuntime* runtime, std::uint32_t side, float const* poses,
                     std::uint32_t pose_count, bool queued, std::uint64_t* motion_id) {
  return cartesian_move(
      runtime, TESSIMOR_OPERATION_MOVE_LINEAR, queued, motion_id, "linear path",
      [&](tessimor::VeskoRuntimeResources& resources, TessimorControlMode mode,
          tessimor::NativeTrajectorySample const& reference, float acceleration, float velocity) {
        return tessimor::build_linear_path_trajectory_plan_from_reference(
            resources, mode, side, reference, poses, pose_count, acceleration, velocity);
      });
}

// Plans an arc through the via pose to the target, given the start pose and the reference. It is
// recorded as a circular move.
int circular_move(TessimorRuntime* runtime, std::uint32_t side, float const* start_pose,
                  float const* via_pose, float const* target_pose, bool queued,
                  std::uint64_t* motion_id) {
  return cartesian_move(
      runtime, TESSIMOR_OPERATION_MOVE_CIRCULAR, queued, motion_id, "circular",
      [&](tessimor::VeskoRuntimeResources& resources, TessimorControlMode mode,
          tessimor::NativeTrajectorySample const& reference, float acceleration, float velocity) {
        return tessimor::build_circular_trajectory_plan_from_reference(
            resources, mode, side, reference, start_pose, via_pose, target_pose, acceleration,
            velocity);
      });
}

}  // namespace

extern "C" {

// Moves one side straight to the target without queueing, and discards the motion id. Passing the
// pose-move operation both records the call as a pose move and overrides the plan's operation.
int tessimor_runtime_move_pose(TessimorRuntime* runtime, uint32_t side, const float* target_pose) {
  std::uint64_t motion_id = 0;
  return cartesian_move(
      runtime, TESSIMOR_OPERATION_MOVE_POSE, false, &motion_id, "linear",
      [&](tessimor::VeskoRuntimeResources& resources, TessimorControlMode mode,
          tessimor::NativeTrajectorySample const& reference, float acceleration, float velocity) {
        return tessimor::build_linear_trajectory_plan_from_reference(
            resources, mode, side, reference, target_pose, acceleration, velocity);
      });
}

// Non-queued linear move: it plans from the arms' current planned position, and the caller gets no
// motion id.
int tessimor_runtime_move_linear(TessimorRuntime* runtime, uint32_t side, const float* start_pose,
                                 const float* target_pose) {
  std::uint64_t motion_id = 0;
  return linear_move(runtime, side, start_pose, target_pose, false, &motion_id);
}

// Queued linear move: it plans from the end of the motion queue and returns the new motion's id
// through motion_id.
int tessimor_runtime_move_linear_trajectory(TessimorRuntime* runtime, uint32_t side,
                                            const float* start_pose, const float* target_pose,
                                            uint64_t* motion_id) {
  return linear_move(runtime, side, start_pose, target_pose, true, motion_id);
}

// Non-queued path move. The motion id is discarded.
int tessimor_runtime_move_linear_path(TessimorRuntime* runtime, uint32_t side, const float* poses,
                                      uint32_t pose_count) {
  std::uint64_t motion_id = 0;
  return linear_path_move(runtime, side, poses, pose_count, false, &motion_id);
}

// Queued path move, planned from the queue tail. The motion id is returned to the caller.
int tessimor_runtime_move_linear_path_trajectory(TessimorRuntime* runtime, uint32_t side,
                                                 const float* poses, uint32_t pose_count,
                                                 uint64_t* motion_id) {
  return linear_path_move(runtime, side, poses, pose_count, true, motion_id);
}

// Non-queued circular move. The motion id is discarded.
int tessimor_runtime_move_circular(TessimorRuntime* runtime, uint32_t side, const float* start_pose,
                                   const float* via_pose, const float* target_pose) {
  std::uint64_t motion_id = 0;
  return circular_move(runtime, side, start_pose, via_pose, target_pose, false, &motion_id);
}

// Queued circular move, planned from the queue tail. The motion id is returned to the caller.
int tessimor_runtime_move_circular_trajectory(TessimorRuntime* runtime, uint32_t side,
                                              const float* start_pose, const float* via_pose,
                                              const float* target_pose, uint64_t* motion_id) {
  return circular_move(runtime, side, start_pose, via_pose, target_pose, true, motion_id);
}

// Solves both arms' joint targets for two tool poses without commanding any motion. The results
// are written to joint_positions in product joint order.
int tessimor_runtime_solve_ik(TessimorRuntime* runtime, const float* left_pose,
                              const float* right_pose, float* joint_positions, uint32_t count) {
  return abi::product_call([&] {
    // Argument checks come before the null runtime check, so a malformed request is refused the
    // same way whether or not a runtime was given.
    if (left_pose == nullptr || right_pose == nullptr) {
      throw std::invalid_argument("solve_ik requires both left and right target poses");
    }
    if (joint_positions == nullptr) throw std::invalid_argument("solve_ik joint output is null");
    if (count != tessimor::kVeskoArmJoints) {
      throw std::invalid_argument("solve_ik joint output count must be 14");
    }
    // Each pose is six floats, and all of them must be finite.
    abi::require_finite(left_pose, 6, "left target pose");
    abi::require_finite(right_pose, 6, "right target pose");
    if (runtime == nullptr) throw std::invalid_argument("runtime is null");
    // Taking the motion mutex keeps Cartesian moves on this handle from running while the
    // reference is read and the solve runs.
    std::lock_guard motion(runtime->motion_mutex);
    tessimor::SafetyRuntime& safety = abi::checked_runtime(runtime);
    tessimor::VeskoRuntimeResources& resources = abi::checked_vesko(runtime);
    std::vector<tessimor::NativeTrajectoryJoint> const joints =
        tessimor::product_cartesian_joints(resources);
    tessimor::NativeTrajectorySample reference;
    {
      auto const transaction = safety.begin_command_transaction();
      // The planned arm position is preferred, so an arm that is still moving is solved from where
      // it is being commanded to be.
      try {
        reference = safety.planned_arm_sample(joints, transaction);
      } catch (std::runtime_error const& error) {
        // With no arm command yet (before enable, or after a disable) the arms are where their
        // fresh feedback says.
        if (std::string_view(error.what()) != "current planned arm reference is unavailable") throw;
        reference = feedback_reference(safety, resources);
      }
    }
    // The solver gets an 8 ms budget counted from this point, after the reference has been read.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(8);
    std::array<float, tessimor::kVeskoArmJoints> const solved =
        tessimor::solve_dual_point_to_point_targets_from_reference(
            resources, static_cast<TessimorControlMode>(runtime->control_mode.load()), reference,
            left_pose, right_pose, deadline);
    // joint_positions is written only after a successful solve. On any failure it is left
    // untouched.
    std::copy(solved.begin(), solved.end(), joint_positions);
  });
}

int tessimor_runtime_cancel_motion(TessimorRuntime* runtime, uint64_t motion_id) {
  // A null runtime is refused before product_call, because the failure recorder below is built
  // from the runtime.
  if (runtime == nullptr) return abi::refuse(1, "runtime is null");
  // The failure is recorded once the body has left, with the motion command mutex released.
  return abi::product_call(
      [&] {
        // Holding the motion mutex orders the cancel against Cartesian moves that are planning or
        // starting.
        std::lock_guard motion(runtime->motion_mutex);
        abi::checked_runtime(runtime).cancel_motion(motion_id);
        abi::record_operation(runtime, TESSIMOR_OPERATION_CANCEL_MOTION, 0, "");
      },
      abi::record_failure_as(runtime, TESSIMOR_OPERATION_CANCEL_MOTION));
}

int tessimor_runtime_cancel_all_motions(TessimorRuntime* runtime) {
  // Same null handling as the single cancel, with its own refusal code.
  if (runtime == nullptr) return abi::refuse(2, "runtime is null");
  return abi::product_code_two_call(
      [&] {
        std::lock_guard motion(runtime->motion_mutex);
        abi::checked_runtime(runtime).cancel_all_motions();
        // A cancel of all motions is recorded as a stop operation.
        abi::record_operation(runtime, TESSIMOR_OPERATION_STOP_MOTION, 0, "");
      },
      abi::record_failure_as(runtime, TESSIMOR_OPERATION_STOP_MOTION));
}

int tessimor_runtime_stop_motion(TessimorRuntime* runtime) {
  // Identical to cancelling all motions, including how the call is recorded.
  return tessimor_runtime_cancel_all_motions(runtime);
}

int tessimor_runtime_set_tcp_offset(TessimorRuntime* runtime, const TessimorTcpOffset* offset) {
  return abi::product_call(
      [&] {
        // Refuses a null record or one whose size does not match.
        abi::require_exact_record(offset, "TCP offset input is null or too small");
        // The side indexes the per-side model, offset and mutex arrays below, so it must be 0 or
        // 1.
        if (offset->side > TESSIMOR_ROBOT_SIDE_RIGHT) {
          throw std::invalid_argument("TCP offset side must be LEFT(0) or RIGHT(1)");
        }
        // All six values are checked for finiteness before anything is built.
        std::array<float, 6> const values = {offset->x,    offset->y,     offset->z,
                                             offset->roll, offset->pitch, offset->yaw};
        for (float const value : values) {
          if (!tessimor::SafetyRuntime::finite(value)) {
            throw std::invalid_argument("TCP offset contains NaN or Inf");
          }
        }
        tessimor::VeskoRuntimeResources& resources = abi::checked_vesko(runtime);
        // The first state check happens before the relatively costly model construction.
        require_tool_offset_change_allowed(*runtime->runtime);
        // Built outside the side mutex, so users of the current model are not blocked while the
        // new one is made.
        auto model = std::make_unique<tessimor::RobotModel>(tessimor::kVeskoProductId, offset->side, values);
        {
          std::lock_guard side_model(resources.model_mutexes[offset->side]);
          // Checked again at the swap: an enable that began while the model was being built must
          // not find a model other than the one it started with.
          require_tool_offset_change_allowed(*runtime->runtime);
          // The offset and the model are replaced together under the side mutex, so readers never
          // see one without the other.
          resources.tool_offsets[offset->side] = values;
          // After the swap, `model` holds the previous model. It is destroyed when the lambda
          // returns, after the side mutex has been released.
          std::swap(resources.models[offset->side], model);
        }
        abi::record_operation(runtime, TESSIMOR_OPERATION_SET_TCP_OFFSET, 0, "");
      },
      abi::record_failure_as(runtime, TESSIMOR_OPERATION_SET_TCP_OFFSET));
}

int tessimor_runtime_reset_tcp_offset(TessimorRuntime* runtime, uint32_t side) {
  TessimorTcpOffset offset{};
  // Looking up the default runs without a failure recorder, so a failure here is returned but not
  // recorded as a TCP offset change.
  int const code = abi::product_code_two_call([&] {
    std::array<float, 6> const values =
        tessimor::default_vesko_tcp_offset(abi::checked_vesko(runtime).with_grippers);
    offset = abi::tcp_offset_record(side, values);
  });
  if (code != 0) return code;
  // Goes through the full set path, which applies the state checks and records the change.
  return tessimor_runtime_set_tcp_offset(runtime, &offset);
}

}  // extern "C"
