/*
 * Records one sample per control period into an in-memory list and writes the list out once as a
 * CSV file. record_control_trace starts from an all-NaN sample. Under the state mutex it fills the
 * runtime state, motion state and planned positions and velocities. It then matches the commands
 * by motor and reads feedback outside the lock, and each joint it fills sets a bit in the matching
 * valid mask. control_trace_header and control_trace_row emit the same column order: nine scalars,
 * six groups of fourteen joint values and three masks. write_control_trace dumps the list at most
 * once.
 */
#include "runtime/runtime_trace.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <mutex>

#include "runtime/runtime.h"

namespace tessimor {

namespace {

// Left arm joints 1 to 7, then right arm; index j in every column group and mask bit j refer to
// this name.
constexpr const char* kJointNames[ControlTraceSample::kJoints] = {
    "l-joint1", "l-joint2", "l-joint3", "l-joint4", "l-joint5", "l-joint6", "l-joint7",
    "r-joint1", "r-joint2", "r-joint3", "r-joint4", "r-joint5", "r-joint6", "r-joint7"};

// This order must match the append_column calls in control_trace_row, or the header would label
// the columns wrongly.
constexpr const char* kGroupPrefixes[] = {"planned_q_",         "planned_dq_", "command_q_",
                                          "pv_velocity_limit_", "actual_q_",   "actual_dq_"};

// Each value gets a leading comma because the row already begins with its scalar columns.
void append_column(std::string& row, const ControlTraceSample::Column& column) {
  for (float value : column) {
    row += ',';
    row += trace_number(value);
  }
}

}  // namespace

ControlTraceSample empty_control_trace_sample() {
  ControlTraceSample sample;
  // NaN marks "no data", so a joint without a plan, command or feedback stays distinguishable from
  // a real zero.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (ControlTraceSample::Column* column :
       {&sample.planned_q, &sample.planned_dq, &sample.command_q, &sample.pv_velocity_limit,
        &sample.actual_q, &sample.actual_dq}) {
    column->fill(nan);
  }
  return sample;
}

std::string control_trace_header() {
  std::string header =
      "sequence,timestamp_ns,runtime_state,motion_state,motion_id,progress,tracking_time_scale,"
      "tracking_position_error,command_transmitted";
  for (const char* prefix : kGroupPrefixes) {
    for (const char* joint : kJointNames) {
      header += ',';
      header += prefix;
      header += joint;
    }
  }
  header += ",planned_valid_mask,command_valid_mask,actual_valid_mask\n";
  return header;
}

std::string trace_number(float value) {
  // A NaN's sign bit would print as "-nan" on some C libraries.
  if (std::isnan(value)) return "nan";
  char buffer[32];
  // Nine significant digits are enough to round-trip any float.
  std::snprintf(buffer, sizeof(buffer), "%.9g", static_cast<double>(value));
  return buffer;
}

std::string control_trace_row(const ControlTraceSample& sample) {
  char scalars[128];
  // Five integers of at most 20 digits each plus separators stay well under 128 characters.
  std::snprintf(scalars, sizeof(scalars), "%" PRIu64 ",%" PRIu64 ",%d,%d,%" PRIu64, sample.sequence,
                static_cast<std::uint64_t>(sample.timestamp_ns),
                static_cast<int>(sample.runtime_state), static_cast<int>(sample.motion_state),
                sample.motion_id);
  std::string row = scalars;
  for (float value :
       {sample.progress, sample.tracking_time_scale, sample.tracking_position_error}) {
    row += ',';
    row += trace_number(value);
  }
  // The transmitted flag is written as 0 or 1.
  row += ',' + std::to_string(static_cast<int>(sample.command_transmitted));
  append_column(row, sample.planned_q);
  append_column(row, sample.planned_dq);
  append_column(row, sample.command_q);
  append_column(row, sample.pv_velocity_limit);
  append_column(row, sample.actual_q);
  append_column(row, sample.actual_dq);
  row += ',' + std::to_string(sample.planned_valid_mask) + ',' +
         std::to_string(sample.command_valid_mask) + ',' +
         std::to_string(sample.actual_valid_mask) + '\n';
  return row;
}

void SafetyRuntime::record_control_trace(TimePoint now, std::uint32_t mode,
                                         const TessimorPosVelCommand* pv, std::uint32_t pv_count,
                                         const TessimorMitCommand* mit, std::uint32_t mit_count,
                                         bool transmitted) {
  // 120 s of cycles, the room reserved at construction: the list never grows on the worker's path.
  const std::size_t limit = static_cast<std::size_t>(control_rate_) * 120;
  // Once the limit is reached, later periods are dropped, so the file keeps the first 120 s; at
  // 500 Hz that is 60000 samples.
  if (trace_path_.empty() || trace_samples_.size() >= limit) return;
  ControlTraceSample sample = empty_control_trace_sample();
  // Only recorded samples advance the sequence, since the early return comes first.
  sample.sequence = ++trace_sequence_;
  sample.timestamp_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  sample.command_transmitted = transmitted ? 1 : 0;

  // Per-joint copies let command matching and feedback reads below run without holding the state
  // mutex.
  struct TraceJoint {
    void* motor = nullptr;
    float direction = 1.0F;
    float feedback_velocity_scale = 1.0F;
  };
  std::array<TraceJoint, ControlTraceSample::kJoints> joints{};
  std::size_t joint_count = 0;
  {
    std::lock_guard lock(state_mutex_);
    sample.runtime_state = state_;
    const TessimorMotionStatus status = motion_status_locked(active_motion_);
    sample.motion_state = active_motion_.state;
    sample.motion_id = active_motion_.id;
    sample.progress = status.progress;
    sample.tracking_time_scale = active_motion_.tracking_time_scale;
    sample.tracking_position_error = active_motion_.tracking_position_error;
    // Joints beyond the trace's fourteen columns are not recorded.
    joint_count = std::min(active_motion_.joints.size(), joints.size());
    for (std::size_t j = 0; j < joint_count; ++j) {
      const NativeTrajectoryJoint& joint = active_motion_.joints[j];
      joints[j] = TraceJoint{joint.motor, joint.direction, joint.feedback_velocity_scale};
    }
    const NativeTrajectorySample planned = trajectory_sample_locked(now);
    // Outside a motion the planned columns stay NaN and the planned mask stays 0.
    if (planned.from_motion) {
      const std::size_t count = std::min(
          {ControlTraceSample::kJoints, planned.positions.size(), planned.velocities.size()});
      for (std::size_t j = 0; j < count; ++j) {
        sample.planned_q[j] = planned.positions[j];
        sample.planned_dq[j] = planned.velocities[j];
        sample.planned_valid_mask |= 1U << j;
      }
    }
  }

  for (std::size_t j = 0; j < joint_count; ++j) {
    const TraceJoint& joint = joints[j];
    // Only PV commands carry a velocity limit; in MIT mode pv_velocity_limit stays NaN.
    if (mode == TESSIMOR_CONTROL_MODE_PV) {
      for (std::uint32_t i = 0; i < pv_count; ++i) {
        // A linear search by motor pointer in which the first match wins; a joint without a
        // command keeps NaN and its mask bit clear.
        if (pv[i].motor != joint.motor) continue;
        // Scaled by the joint's direction, the same factor applied to feedback below, so command_q
        // and actual_q share one frame.
        sample.command_q[j] = joint.direction * pv[i].position;
        sample.pv_velocity_limit[j] = pv[i].velocity;
        sample.command_valid_mask |= 1U << j;
        break;
      }
    } else if (mode == TESSIMOR_CONTROL_MODE_MIT) {
      for (std::uint32_t i = 0; i < mit_count; ++i) {
        if (mit[i].motor != joint.motor) continue;
        sample.command_q[j] = joint.direction * mit[i].position;
        sample.command_valid_mask |= 1U << j;
        break;
      }
    }
    // Feedback age is not judged here: the trace shows what the motor last reported.
    const FeedbackReading reading = read_feedback(joint.motor);
    // Feedback counts only with both stats and state present and finite values; otherwise the
    // actual columns stay NaN.
    if (reading.has_stats && reading.has_state && finite(reading.state.position) &&
        finite(reading.state.velocity)) {
      sample.actual_q[j] = joint.direction * reading.state.position;
      // Velocity additionally takes the joint's feedback velocity scale, as the arrival check
      // does.
      sample.actual_dq[j] =
          joint.direction * reading.state.velocity * joint.feedback_velocity_scale;
      sample.actual_valid_mask |= 1U << j;
    }
  }
  trace_samples_.push_back(sample);
}

void SafetyRuntime::write_control_trace() {
  // A second call, or a runtime without a trace path, writes nothing.
  if (trace_written_ || trace_path_.empty()) return;
  // Set before the file is opened: the file is attempted at most once per runtime.
  trace_written_ = true;
  try {
    std::ofstream file(trace_path_, std::ios::out | std::ios::trunc);
    // If the file cannot be opened, the trace is given up silently and no retry follows, because
    // the flag is already set.
    if (!file) return;
    file << control_trace_header();
    for (const ControlTraceSample& sample : trace_samples_) {
      file << control_trace_row(sample);
      // The first write error stops the dump and leaves a truncated file.
      if (!file) return;
    }
  } catch (...) {
    // The trace is a diagnostic; failing to write it changes nothing about the runtime.
  }
}

}  // namespace tessimor
