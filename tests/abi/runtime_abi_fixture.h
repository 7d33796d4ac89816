#pragma once

// A runtime-family handle over the Vesko product on two simulated buses, reached the way the
// demo reaches it: the product bundle wrapped into a handle by the creation's own helper. Every
// exported function then runs on it unchanged.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "abi/runtime_abi.h"
#include "product/product_cartesian.h"
#include "product/vesko_motor_backend.h"
#include "product/vesko_runtime.h"
#include "runtime/native_trajectory.h"
#include "runtime/runtime.h"
#include "simulation/simulated_vesko_buses.h"
#include "support/wait_until.h"
#include "tessimor_runtime.h"

namespace tessimor::test {

/// Owns the simulated buses and the handle; the buses outlive the handle.
class SimulatedRuntimeHandle {
 public:
  explicit SimulatedRuntimeHandle(TessimorControlMode mode = TESSIMOR_CONTROL_MODE_PV,
                                  bool with_grippers = false)
      : SimulatedRuntimeHandle(mode, SimulatedVeskoOptions{.with_grippers = with_grippers}) {}
  SimulatedRuntimeHandle(TessimorControlMode mode, SimulatedVeskoOptions options)
      : buses_(options),
        handle_(abi::wrap_vesko_bundle(
            create_vesko_runtime(mode, options.with_grippers, buses_.opener()))) {}
  ~SimulatedRuntimeHandle() { tessimor_runtime_free(handle_); }
  SimulatedRuntimeHandle(SimulatedRuntimeHandle const&) = delete;
  SimulatedRuntimeHandle& operator=(SimulatedRuntimeHandle const&) = delete;

  TessimorRuntime* get() const { return handle_; }
  SafetyRuntime& runtime() const { return *handle_->runtime; }
  VeskoRuntimeResources& resources() const { return *handle_->resources; }
  SimulatedMotorBus& bus(unsigned side) { return buses_.bus(side); }

  /// Connects through the exported connect, which also configures the handle's mode on the
  /// motors.
  void connect() {
    ASSERT_EQ(tessimor_runtime_connect(handle_), 0) << tessimor_runtime_last_error();
    ASSERT_EQ(runtime().state(), TESSIMOR_RUNTIME_STATE_READY) << runtime().fault_reason();
  }

  /// The health record through the exported query.
  TessimorRuntimeHealth health() const {
    TessimorRuntimeHealth record{};
    record.struct_size = sizeof(record);
    EXPECT_EQ(tessimor_runtime_get_health(handle_, &record), 0) << tessimor_runtime_last_error();
    return record;
  }

  /// Connects and enables through the exported enable.
  void enable() {
    connect();
    ASSERT_EQ(tessimor_runtime_enable(handle_), 0) << tessimor_runtime_last_error();
  }

  /// Asks one product joint's motor (0 … 13) for a feedback frame and waits for it.
  void request_feedback(std::size_t joint) {
    ASSERT_TRUE(resources().arm_motors[joint]->request_fresh_state(std::chrono::milliseconds(500)));
  }

  /// Waits until one product joint's (0 … 13) latest feedback is older than `age_ns`.
  bool wait_for_feedback_older_than(std::size_t joint, std::uint64_t age_ns) {
    return wait_until(
        [&] {
          TessimorMotorState state{};
          TessimorFeedbackStats stats{};
          read_vesko_motor_state(resources().joints[joint].motor, state, stats);
          return stats.age_ns > age_ns;
        },
        std::chrono::seconds(5));
  }

  /// One arm's joint positions (rad, logical) as its motors last reported them.
  std::array<double, 7> feedback_positions(unsigned side) const {
    std::array<double, 7> q{};
    for (std::size_t j = 0; j < q.size(); ++j) {
      auto const& joint = resources().joints[7 * side + j];
      TessimorMotorState state{};
      TessimorFeedbackStats stats{};
      EXPECT_TRUE(read_vesko_motor_state(joint.motor, state, stats));
      q[j] = state.position * joint.direction;
    }
    return q;
  }

  /// Marks the last operation result, so that a call that records nothing can be told apart.
  void mark_last_operation() { runtime().record_operation_result(99, 0, "marker", {}); }

  /// The last operation result recorded on the safety runtime.
  OperationResult last_operation() const { return runtime().last_operation_result(); }

 private:
  SimulatedVeskoBuses buses_;
  TessimorRuntime* handle_;
};

/// The calling thread's last-error text.
inline std::string last_error() { return tessimor_runtime_last_error(); }

/// Logical joint positions (rad) where both arms are well away from singularities.
inline constexpr std::array<float, 14> kHome = {0.1F,  0.5F,  0.1F, 1.2F, 0.1F, 0.3F,  0.1F,
                                                -0.1F, -0.5F, 0.1F, 1.2F, 0.1F, -0.3F, 0.1F};

/// Moves both arms home with an ordinary PV command and waits until the motors are there.
inline void move_home(SimulatedRuntimeHandle& handle) {
  ASSERT_EQ(tessimor_runtime_set_joint_pv(handle.get(), kHome.data(), 14, 100.0F), 0)
      << last_error();
  ASSERT_TRUE(wait_until(
      [&] {
        for (std::size_t i = 0; i < 14; ++i) {
          float const motor = kHome[i] * handle.resources().joints[i].direction;
          if (std::fabs(handle.bus(i / 7).snapshot(i % 7 + 1).position - motor) > 2e-3F) {
            return false;
          }
        }
        return true;
      },
      std::chrono::seconds(30)));
}

/// Both arms' joint positions (logical rad) where their simulated motors stand.
inline std::array<float, 14> standing_positions(SimulatedRuntimeHandle& handle) {
  std::array<float, 14> positions{};
  for (std::size_t i = 0; i < 14; ++i) {
    positions[i] =
        handle.bus(i / 7).snapshot(i % 7 + 1).position * handle.resources().joints[i].direction;
  }
  return positions;
}

/// Starts a joint trajectory of both arms through `waypoints` (logical rad, quintic segments),
/// through the runtime's own seam, at once or `queued` behind the running motion; returns its
/// motion id (0 when refused).
inline std::uint64_t start_joint_trajectory(SimulatedRuntimeHandle& handle,
                                            TessimorControlMode mode,
                                            std::vector<NativeTrajectoryWaypoint> waypoints,
                                            bool queued = false) {
  NativeTrajectoryRequest request;
  request.control_mode = mode;
  request.operation = TESSIMOR_OPERATION_MOVE_POSE;
  request.execution_kind = 0;
  request.joints = product_cartesian_joints(handle.resources());
  request.waypoints = std::move(waypoints);
  auto transaction = handle.runtime().begin_command_transaction();
  return handle.runtime().start_trajectory(std::move(request), transaction, queued, 0);
}

/// A joint trajectory of both arms at rest from `from` to `target` (logical rad) in `duration_s`.
inline std::uint64_t start_joint_trajectory(SimulatedRuntimeHandle& handle,
                                            TessimorControlMode mode,
                                            std::array<float, 14> const& from,
                                            std::array<float, 14> const& target, double duration_s,
                                            bool queued = false) {
  NativeTrajectoryWaypoint start;
  NativeTrajectoryWaypoint end;
  start.positions.assign(from.begin(), from.end());
  end.positions.assign(target.begin(), target.end());
  end.time_s = duration_s;
  for (NativeTrajectoryWaypoint* point : {&start, &end}) {
    point->velocities.assign(14, 0.0F);
    point->accelerations.assign(14, 0.0F);
  }
  return start_joint_trajectory(handle, mode, {start, end}, queued);
}

/// One arm's tool pose through the exported pose query: x, y, z, roll, pitch, yaw.
inline std::array<float, 6> pose_of(TessimorRuntime* handle, std::uint32_t side) {
  TessimorProductPose pose{};
  pose.struct_size = sizeof(pose);
  EXPECT_EQ(tessimor_runtime_get_pose(handle, static_cast<int32_t>(side), &pose), 0)
      << last_error();
  return {pose.x, pose.y, pose.z, pose.roll, pose.pitch, pose.yaw};
}

/// The state of motion `id` through the exported status query.
inline std::uint32_t motion_state(TessimorRuntime* handle, std::uint64_t id) {
  TessimorMotionStatus status{};
  status.struct_size = sizeof(status);
  EXPECT_EQ(tessimor_runtime_get_motion_status(handle, id, &status), 0) << last_error();
  return status.state;
}

/// Waits up to 30 s for motion `id` to complete; otherwise fails with the motion's last state and
/// message and the runtime's health.
inline testing::AssertionResult motion_completes(TessimorRuntime* handle, std::uint64_t id) {
  TessimorMotionStatus status{};
  status.struct_size = sizeof(status);
  auto const completed = [&] {
    EXPECT_EQ(tessimor_runtime_get_motion_status(handle, id, &status), 0) << last_error();
    return status.state == TESSIMOR_MOTION_STATE_COMPLETED;
  };
  if (wait_until(completed, std::chrono::seconds(30))) return testing::AssertionSuccess();
  TessimorRuntimeHealth health{};
  health.struct_size = sizeof(health);
  EXPECT_EQ(tessimor_runtime_get_health(handle, &health), 0) << last_error();
  return testing::AssertionFailure()
         << "motion " << id << " in state " << status.state << " (" << status.message
         << ") after " << status.elapsed_s << " of " << status.estimated_completion_s
         << " s; runtime " << SafetyRuntime::state_name(health.state) << ": "
         << health.safety_reason << "; fault: " << health.fault_reason;
}

}  // namespace tessimor::test
