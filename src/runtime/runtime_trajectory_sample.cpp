// Samples of motions and the planned reference that planners start every new motion from.
#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "runtime/runtime.h"
#include "runtime/runtime_trajectory_segments.h"

namespace tessimor {

namespace {

// Linear search by motor pointer that returns the first match, or nullptr when that motor has no
// command.
template <typename Command>
const Command* command_for(const std::vector<Command>& commands, void* motor) {
  for (const Command& command : commands) {
    if (command.motor == motor) return &command;
  }
  return nullptr;
}

void begin_sample(NativeTrajectorySample& sample, const TrajectoryControl& motion) {
  // from_motion tells callers that the sample came from a motion; a default sample leaves it false
  // and makes them fall back.
  sample.from_motion = true;
  sample.motion_id = motion.id;
  sample.operation = motion.operation;
}

}  // namespace

// Gives each joint's end position of the last segment, with zero velocity and acceleration. It
// returns a default sample when the plan is empty or the last segment's coefficient count differs
// from the joint count. The callers shown hold state_mutex_.
NativeTrajectorySample SafetyRuntime::trajectory_final_sample_locked(
    const TrajectoryControl& motion) {
  NativeTrajectorySample sample;
  const std::size_t n = motion.joints.size();
  if (motion.segments.empty() || n == 0 || motion.segments.back().coefficients.size() != n) {
    return sample;
  }
  begin_sample(sample, motion);
  for (const SegmentCoefficients& c : motion.segments.back().coefficients) {
    sample.positions.push_back(static_cast<float>(segment_end(c)));
  }
  sample.velocities.assign(n, 0.0F);
  sample.accelerations.assign(n, 0.0F);
  return sample;
}

// Only a running motion gives a sample. execution_kind 1 plans report the unheld reference written
// by prepare_trajectory_cycle instead of recomputing it from the clock.
NativeTrajectorySample SafetyRuntime::trajectory_sample_locked(TimePoint now) const {
  NativeTrajectorySample sample;
  const TrajectoryControl& motion = active_motion_;
  const std::size_t n = motion.joints.size();
  if (motion.state != TESSIMOR_MOTION_STATE_RUNNING || motion.segments.empty() || n == 0) {
    return sample;
  }
  begin_sample(sample, motion);
  if (motion.execution_kind == 1 && motion.pv_reference_positions.size() == n &&
      motion.pv_reference_velocities.size() == n) {
    sample.positions = motion.pv_reference_positions;
    sample.velocities = motion.pv_reference_velocities;
    sample.accelerations.assign(n, 0.0F);
    return sample;
  }

  const double tau = std::chrono::duration<double>(now - motion.start_time).count();
  // This is the same plan clock as the control cycle, held at approach_end_s during an unfinished
  // approach, but it leaves segment_index unchanged.
  double clock = tau < 0.0 ? 0.0 : std::min(tau, motion.duration_s);
  if (!motion.approach_complete && motion.approach_segment_count > 0) {
    clock = std::min(clock, motion.approach_end_s);
  }
  std::size_t segment = std::min<std::size_t>(motion.segment_index, motion.segments.size() - 1);
  while (segment + 1 < motion.segments.size() &&
         clock >= motion.segments[segment].start_s + motion.segments[segment].duration_s) {
    ++segment;
  }
  const TrajectorySegment& piece = motion.segments[segment];
  // A coefficient count that does not match yields a default sample with from_motion false.
  if (piece.coefficients.size() != n) return NativeTrajectorySample{};
  const double s = std::clamp(clock - piece.start_s, 0.0, piece.duration_s) / piece.duration_s;
  // Chain rule: velocity is scaled by g/duration and acceleration by g²/duration². For a duration
  // of 2 s and a slope of 1, the velocity is 0.5 rad/s times g; a paused Cartesian motion gets g =
  // 0.
  const double g = cartesian_operation(motion.operation) ? motion.tracking_time_scale : 1.0;
  const double duration = piece.duration_s;
  for (std::size_t j = 0; j < n; ++j) {
    const SegmentCoefficients& c = piece.coefficients[j];
    sample.positions.push_back(static_cast<float>(segment_position(c, s)));
    sample.velocities.push_back(static_cast<float>(segment_slope(c, s) / duration * g));
    sample.accelerations.push_back(
        static_cast<float>(segment_curvature(c, s) / (duration * duration) * g * g));
  }
  return sample;
}

NativeTrajectorySample SafetyRuntime::trajectory_sample() const {
  // The time is read before the lock is taken.
  const TimePoint now = Clock::now();
  std::lock_guard lock(state_mutex_);
  return trajectory_sample_locked(now);
}

// The caller must hold command_mutex_ through this unique_lock. A running motion's sample is
// preferred. Otherwise the sample is rebuilt from active_mailbox_ in the order of joints, and an
// invalid joint or a motor without a command throws.
NativeTrajectorySample SafetyRuntime::planned_arm_sample(
    const std::vector<NativeTrajectoryJoint>& joints,
    const std::unique_lock<std::mutex>& transaction) const {
  if (!transaction.owns_lock() || transaction.mutex() != &command_mutex_) {
    throw std::logic_error("planned arm reference requires the Runtime command transaction");
  }
  if (joints.empty()) throw std::invalid_argument("planned arm reference has no joints");
  const TimePoint now = Clock::now();
  {
    std::lock_guard lock(state_mutex_);
    NativeTrajectorySample running = trajectory_sample_locked(now);
    if (running.from_motion) return running;
  }

  // The arm command the worker executes; the caller's transaction keeps the worker from changing
  // it while it is read.
  const ArmMailbox& mailbox = active_mailbox_;
  if (!mailbox.valid) throw std::runtime_error("current planned arm reference is unavailable");
  NativeTrajectorySample sample;
  // The mode is inferred from the mailbox: an empty PV list means the MIT commands are in use.
  const bool mit = mailbox.pv_commands.empty();
  // Ordinary mailboxes with a matching reference_positions list report those values instead of the
  // command positions.
  const bool ordinary_reference =
      mailbox.ordinary && mailbox.reference_positions.size() == mailbox.pv_commands.size();
  for (const NativeTrajectoryJoint& joint : joints) {
    const float d = joint.direction;
    // Direction must be exactly ±1, so multiplying by d undoes the motor sign applied when the
    // command was built.
    if (joint.motor == nullptr || !finite(d) || std::fabs(d) != 1.0F) {
      throw std::invalid_argument("planned arm reference contains an invalid joint for " +
                                  joint_role(joint));
    }
    if (mit) {
      const TessimorMitCommand* command = command_for(mailbox.mit_commands, joint.motor);
      if (command == nullptr || !finite(joint.command_velocity_scale) ||
          !(joint.command_velocity_scale > 0.0F)) {
        throw std::runtime_error("current planned MIT reference is incomplete at " +
                                 joint_role(joint));
      }
      sample.positions.push_back(d * command->position);
      // Inverse of the cycle's MIT transform: with d = -1, a scale of 2 and a command velocity of
      // -0.4, the result is 0.2. PV commands carry a limit rather than a velocity, so their
      // velocity is zero.
      sample.velocities.push_back(d * command->velocity / joint.command_velocity_scale);
    } else {
      const TessimorPosVelCommand* command = command_for(mailbox.pv_commands, joint.motor);
      if (command == nullptr) {
        throw std::runtime_error("current planned PV reference is incomplete at " +
                                 joint_role(joint));
      }
      // The index is valid because command_for returns a pointer into pv_commands itself.
      const auto index = static_cast<std::size_t>(command - mailbox.pv_commands.data());
      sample.positions.push_back(
          d * (ordinary_reference ? mailbox.reference_positions[index] : command->position));
      sample.velocities.push_back(0.0F);
    }
  }
  sample.accelerations.assign(joints.size(), 0.0F);
  return sample;
}

// The end of the last queued motion comes first, then the end of the active running or completed
// motion, then the current arm command. state_mutex_ is released before the fallback, which takes
// it again itself.
NativeTrajectorySample SafetyRuntime::planned_trajectory_tail_sample(
    const std::vector<NativeTrajectoryJoint>& joints,
    const std::unique_lock<std::mutex>& transaction) const {
  if (!transaction.owns_lock() || transaction.mutex() != &command_mutex_) {
    throw std::logic_error("planned trajectory tail requires the Runtime command transaction");
  }
  {
    std::lock_guard lock(state_mutex_);
    if (!motion_queue_.empty()) {
      NativeTrajectorySample tail = trajectory_final_sample_locked(motion_queue_.back());
      if (tail.from_motion) return tail;
    }
    if (active_motion_.state == TESSIMOR_MOTION_STATE_RUNNING ||
        active_motion_.state == TESSIMOR_MOTION_STATE_COMPLETED) {
      NativeTrajectorySample tail = trajectory_final_sample_locked(active_motion_);
      if (tail.from_motion) return tail;
    }
  }
  return planned_arm_sample(joints, transaction);
}

}  // namespace tessimor
