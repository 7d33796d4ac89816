#pragma once

// Trajectory requests over the runtime fixture's arms, and a fixture that starts motions and, where
// a test needs exact times, takes the control periods over from the worker.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime_fixture.h"

namespace tessimor::test {

/// A waypoint at `time_s` with `positions` (logical rad) and derived velocities and accelerations.
inline NativeTrajectoryWaypoint waypoint(double time_s, std::vector<float> positions) {
  NativeTrajectoryWaypoint point;
  point.time_s = time_s;
  point.velocities.assign(positions.size(), 0.0F);
  point.accelerations.assign(positions.size(), 0.0F);
  point.positions = std::move(positions);
  return point;
}

/// Fixture with requests over every arm motor: joints named "l-joint1" ..., limits [-2, 2] rad,
/// 2 rad/s, 8 rad/s^2, 20 N*m, MIT gains 20 / 1, PV limit 1.5 rad/s and final hold 0.1 rad/s.
class TrajectoryFixture : public RuntimeFixture {
 protected:
  using TimePoint = SafetyRuntime::TimePoint;

  std::vector<NativeTrajectoryJoint> trajectory_joints() const {
    std::vector<NativeTrajectoryJoint> joints;
    for (const TessimorMotorDescriptor& descriptor : descriptors) {
      if (descriptor.gripper != 0) continue;
      NativeTrajectoryJoint joint;
      const std::string role = descriptor.role;
      joint.name = role.substr(role.find('/') + 1);
      joint.motor = descriptor.handle;
      joint.lower = -2.0F;
      joint.upper = 2.0F;
      joint.max_velocity = 2.0F;
      joint.max_acceleration = 8.0F;
      joint.max_torque = 20.0F;
      joint.kp = 20.0F;
      joint.kd = 1.0F;
      joint.pv_velocity_limit = 1.5F;
      joint.pv_final_hold_velocity_limit = 0.1F;
      joints.push_back(joint);
    }
    return joints;
  }

  /// The motors' present positions, one per arm motor.
  std::vector<float> current_positions() {
    std::vector<float> positions;
    for (const TessimorMotorDescriptor& descriptor : descriptors) {
      if (descriptor.gripper == 0) positions.push_back(backend->position(descriptor.handle));
    }
    return positions;
  }

  /// Puts the arm motors at rest at `positions` (one per arm motor, motor sign), as new feedback.
  void place_motors(const std::vector<float>& positions) {
    std::size_t j = 0;
    for (const TessimorMotorDescriptor& descriptor : descriptors) {
      if (descriptor.gripper != 0) continue;
      backend->set_velocity(descriptor.handle, 0.0F);
      backend->set_position(descriptor.handle, positions[j++]);
    }
  }

  /// `positions` with `offset` added to every entry.
  static std::vector<float> shifted(std::vector<float> positions, float offset) {
    for (float& position : positions) position += offset;
    return positions;
  }

  /// A request in `mode` through `waypoints`; `execution_kind` 1 is a linear PV plan.
  NativeTrajectoryRequest request(std::uint32_t mode, std::uint32_t execution_kind,
                                  std::vector<NativeTrajectoryWaypoint> waypoints,
                                  std::uint32_t operation = TESSIMOR_OPERATION_MOVE_POSE) const {
    NativeTrajectoryRequest request;
    request.control_mode = mode;
    request.operation = operation;
    request.execution_kind = execution_kind;
    request.pv_velocity = 1.5F;
    request.pv_acceleration = 8.0F;
    request.pv_velocity_cap = 1.5F;
    request.joints = trajectory_joints();
    request.waypoints = std::move(waypoints);
    return request;
  }

  /// From the present positions to `offset` away from them in `duration_s`.
  NativeTrajectoryRequest move_by(std::uint32_t mode, std::uint32_t execution_kind, float offset,
                                  double duration_s,
                                  std::uint32_t operation = TESSIMOR_OPERATION_MOVE_POSE) {
    const std::vector<float> start = current_positions();
    return request(mode, execution_kind,
                   {waypoint(0.0, start), waypoint(duration_s, shifted(start, offset))}, operation);
  }

  /// Starts `request` in a transaction of its own without a planning token.
  std::uint64_t start(NativeTrajectoryRequest request, bool queued = false) {
    auto transaction = runtime->begin_command_transaction();
    return runtime->start_trajectory(std::move(request), transaction, queued, 0);
  }

  /// The message of the `std::exception` that starting `request` throws.
  std::string start_refusal(NativeTrajectoryRequest request, bool queued = false) {
    try {
      start(std::move(request), queued);
    } catch (const std::exception& error) {
      return error.what();
    }
    return "<started>";
  }

  /// Stops the worker's ticks for good, so that the test runs the control periods itself, and
  /// restarts the active motion's clock at the returned time.
  TimePoint freeze() {
    SafetyRuntimeTestPeer peer(*runtime);
    const TimePoint t0 = SafetyRuntime::Clock::now();
    peer.locked([&](SafetyRuntime& r) {
      peer.hardware_transition() = true;
      if (peer.active_motion().state == TESSIMOR_MOTION_STATE_RUNNING) {
        r.activate_trajectory_locked(peer.active_motion(), t0);
      }
    });
    return t0;
  }

  /// One period at `t0` + `seconds` (see `SafetyRuntimeTestPeer::trajectory_period`).
  bool period(TimePoint t0, double seconds, bool* at_end = nullptr, std::string* error = nullptr) {
    SafetyRuntimeTestPeer peer(*runtime);
    bool end = false;
    std::string text;
    const bool ok = peer.trajectory_period(
        t0 + std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)), end, text);
    if (at_end != nullptr) *at_end = end;
    if (error != nullptr) *error = text;
    return ok;
  }

  TrajectoryControl active() {
    TrajectoryControl copy;
    SafetyRuntimeTestPeer peer(*runtime);
    peer.locked([&](SafetyRuntime&) { copy = peer.active_motion(); });
    return copy;
  }

  ArmMailbox mailbox() {
    ArmMailbox copy;
    SafetyRuntimeTestPeer peer(*runtime);
    peer.locked([&](SafetyRuntime&) { copy = peer.active_mailbox(); });
    return copy;
  }

  std::uint32_t motion_state(std::uint64_t id) { return runtime->motion_status(id).state; }

  bool wait_for_motion_state(std::uint64_t id, std::uint32_t state,
                             std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return wait_until([&] { return motion_state(id) == state; }, timeout);
  }
};

}  // namespace tessimor::test
