// Arrival of the active motion, judged from the motors' latest feedback after each period in which
// the motion reached the end of its plan or of its approach, or holds its end.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"
#include "runtime/runtime_trajectory_segments.h"

namespace tessimor {

using namespace runtime_detail;

namespace {

// A PV hold whose per-joint position window grows wider than this counts as drifting.
constexpr float kHoldRangeLimit = 0.012F;                                // rad, PV only
constexpr auto kHoldWindow = std::chrono::nanoseconds(199'999'999);      // held when exceeded
constexpr auto kHoldInstability = std::chrono::nanoseconds(49'999'999);  // reopened when exceeded
// Hand-over is allowed only when the tracking error is at most this value; the negated comparison
// below also rejects NaN.
constexpr float kHandOverTrackingError = 0.04F;                          // rad
// The largest allowed gap between one motion's end and the next motion's start.
constexpr double kHandOverMatch = 1e-5;                                  // rad
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

enum class Evaluation { kCompletedHold, kApproach, kFinal };

struct Tolerances {
  float position = 0.0F;  // rad
  float velocity = 0.0F;  // rad/s
};

Tolerances tolerances_of(std::uint32_t mode) {
  // PV judges arrival more tightly (0.02 rad, 0.05 rad/s) than MIT (0.05 rad, 0.1 rad/s).
  return mode == TESSIMOR_CONTROL_MODE_PV ? Tolerances{0.02F, 0.05F} : Tolerances{0.05F, 0.1F};
}

// Joint 4 of each arm settles less tightly than the others.
float settle_tolerance(const std::string& label) {
  constexpr std::string_view kLooseJoint = "joint4";
  // A suffix match, so a label such as "l-joint4" gets 0.012 rad and every other label 0.005 rad.
  const bool loose =
      label.size() >= kLooseJoint.size() &&
      label.compare(label.size() - kLooseJoint.size(), kLooseJoint.size(), kLooseJoint) == 0;
  return loose ? 0.012F : 0.005F;
}

// Joints 32 and above get no bit and so never appear in the masks.
std::uint32_t bit(std::size_t joint) { return joint < 32 ? std::uint32_t{1} << joint : 0; }

const char* flag(bool value) { return value ? "true" : "false"; }

double seconds_since(RuntimeTimePoint now, RuntimeTimePoint start) {
  return std::chrono::duration<double>(now - start).count();
}

// What one evaluation of the motors' feedback found.
struct ArrivalFeedback {
  // The flags start at "all good" and any failing joint clears them.
  bool all_new = true;
  bool any_new = false;
  bool within_position = true;
  bool within_tolerance = true;
  bool settled = true;
  bool evaluated = false;
  std::uint32_t evaluated_mask = 0;
  std::uint32_t measured_mask = 0;
  std::uint32_t settled_mask = 0;
  int missing = -1;  // first joint without fresh enabled feedback
  int worst = -1;    // joint furthest out of its tolerances
  double worst_ratio = -1.0;
  float worst_position = 0.0F;
  float worst_speed = 0.0F;
  float worst_error = 0.0F;
  std::string check_message;
};

// Min +inf and max -inf make the first widen set both bounds to the sample; until then the range
// is -inf and never exceeds a limit.
void empty_window(TrajectoryControl& motion) {
  std::fill(motion.hold_min_positions.begin(), motion.hold_min_positions.end(), kInf);
  std::fill(motion.hold_max_positions.begin(), motion.hold_max_positions.end(), -kInf);
}

// Widens joint `j`'s hold window to include `position`; a window bound without a measurement (NaN)
// takes the position.
void widen(TrajectoryControl& motion, std::size_t j, float position) {
  motion.hold_min_positions[j] = std::fmin(motion.hold_min_positions[j], position);
  motion.hold_max_positions[j] = std::fmax(motion.hold_max_positions[j], position);
}

}  // namespace

// Archives the outgoing active motion before replacing it, and sets the deadline to now so the new
// motion is controlled in the next worker pass without waiting.
void SafetyRuntime::activate_next_queued_locked(TimePoint now) {
  archive_trajectory_locked(active_motion_);
  TrajectoryControl next = std::move(motion_queue_.front());
  motion_queue_.pop_front();
  activate_trajectory_locked(std::move(next), now);
  next_control_deadline_ = now;
}

void SafetyRuntime::hand_over_locked(TimePoint now) {
  TrajectoryControl& motion = active_motion_;
  // Elapsed is set to the full estimate so the archived status reports progress 1.
  motion.elapsed_s = motion.estimated_completion_s;
  motion.state = TESSIMOR_MOTION_STATE_COMPLETED;
  motion.message.clear();
  activate_next_queued_locked(now);
}

// Precondition: the queue is non-empty, because front() is read unconditionally.
bool SafetyRuntime::may_hand_over_locked() const {
  const TrajectoryControl& motion = active_motion_;
  const TrajectoryControl& next = motion_queue_.front();
  const std::size_t n = motion.joints.size();
  if (!cartesian_operation(next.operation) || next.approach_segment_count != 0 ||
      !motion.tracking_error_valid || !(motion.tracking_position_error <= kHandOverTrackingError) ||
      next.joints.size() != n || next.segments.empty() ||
      motion.segments.back().coefficients.size() != n ||
      next.segments.front().coefficients.size() != n) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // Each joint must drive the same motor and match the next motion's start to within 1e-5 rad.
    const double end_position = segment_end(motion.segments.back().coefficients[i]);
    if (motion.joints[i].motor != next.joints[i].motor ||
        !(std::fabs(end_position - next.segments.front().coefficients[i][0]) <= kHandOverMatch)) {
      return false;
    }
  }
  return true;
}

// Enters the completed hold; the hold window is seeded with the arrival positions, so its range
// starts at 0.
void SafetyRuntime::complete_trajectory_locked(TimePoint now, const std::vector<float>& positions) {
  TrajectoryControl& motion = active_motion_;
  const std::size_t n = motion.joints.size();
  motion.state = TESSIMOR_MOTION_STATE_COMPLETED;
  motion.message.clear();
  motion.settling_hold = true;
  motion.arrived_joint_mask = all_joints_mask(n);
  motion.stationary_hold = true;
  // The arm holds the end at the gentle final-hold limits from now on.
  if (control_mode_ == TESSIMOR_CONTROL_MODE_PV && n > 0 &&
      active_mailbox_.pv_commands.size() == n) {
    // PV velocities drop to the final-hold limits only when the mailbox holds exactly one command
    // per joint.
    for (std::size_t i = 0; i < n; ++i) {
      active_mailbox_.pv_commands[i].velocity = motion.joints[i].pv_final_hold_velocity_limit;
    }
  }
  motion.unstable_since = TimePoint{};
  motion.hold_min_positions.assign(positions.begin(), positions.end());
  motion.hold_max_positions.assign(positions.begin(), positions.end());
  // With a motion queued, completion activates it at once and the completed motion goes to the
  // archive.
  if (!motion_queue_.empty()) activate_next_queued_locked(now);
}

void SafetyRuntime::end_trajectory_approach_locked(TimePoint now) {
  TrajectoryControl& motion = active_motion_;
  motion.approach_complete = true;
  const double approach_s =
      motion.estimated_approach_s > 0.0 ? motion.estimated_approach_s : motion.approach_end_s;
  // The main phase continues from the planned end of the approach, however long the arm took.
  if (seconds_since(now, motion.start_time) > approach_s) {
    // Example: approach_s 2.0 s with the arm taking 2.5 s moves start_time to now − 2.0 s, so the
    // elapsed time resumes at 2.0 s.
    motion.start_time = now - std::chrono::nanoseconds(static_cast<std::int64_t>(approach_s * 1e9));
  }
  motion.tracking_position_error = 0.0F;
  motion.tracking_error_valid = false;
  motion.tracking_time_scale = 1.0F;
  motion.tracking_pause_since = TimePoint{};
  motion.tracking_error_joint.clear();
  motion.last_cycle_time = now;
  motion.last_sent_time_s = motion.approach_end_s;
  motion.last_sent_positions.clear();
  motion.arrival_started_at = TimePoint{};
  motion.settle_started_at = TimePoint{};
  motion.unstable_since = TimePoint{};
  motion.stable_samples = 0;
  motion.arrival_evaluated = false;
  motion.stationary_hold = false;
  motion.settling_hold = false;
  motion.arrived_joint_mask = 0;
  motion.message.clear();
  // A zero-wait deadline lets the main phase start in the next worker pass.
  next_control_deadline_ = now;
}

// Takes the state mutex itself and drops it while reading feedback, so it must be called inside
// the caller's command transaction, as the comment further down relies on.
void SafetyRuntime::update_trajectory_completion(TimePoint now) {
  std::unique_lock lock(state_mutex_);
  TrajectoryControl& motion = active_motion_;
  const std::uint32_t entry_state = motion.state;
  if ((entry_state != TESSIMOR_MOTION_STATE_RUNNING &&
       entry_state != TESSIMOR_MOTION_STATE_COMPLETED) ||
      motion.segments.empty()) {
    // Motions that are absent, faulted or cancelled, and plans without segments, are not judged.
    return;
  }
  const std::size_t n = motion.joints.size();
  const double elapsed = motion.elapsed_s;

  // Which phase is judged. The approach counts as reached at the end of its reference or at its
  // estimated time, whichever comes first, since the elapsed time stops at that estimate.
  Evaluation evaluation = Evaluation::kFinal;
  const std::size_t approach_segments =
      std::min<std::size_t>(motion.approach_segment_count, motion.segments.size());
  // Example: approach_end_s 1.5 and estimate 1.2 give 1.2 s.
  const double approach_reached_s =
      motion.estimated_approach_s > 0.0
          ? std::min(motion.approach_end_s, motion.estimated_approach_s)
          : motion.approach_end_s;
  // The checks run in order: a completed hold first, then a pending approach, then a Cartesian
  // hand-over once elapsed passes both the plan duration and the estimate.
  if (entry_state == TESSIMOR_MOTION_STATE_COMPLETED) {
    evaluation = Evaluation::kCompletedHold;
  } else if (!motion.approach_complete && approach_segments > 0 && elapsed >= approach_reached_s) {
    evaluation = Evaluation::kApproach;
  } else if (elapsed >= motion.duration_s && elapsed >= motion.estimated_completion_s &&
             !motion_queue_.empty() && cartesian_operation(motion.operation) &&
             may_hand_over_locked()) {
    // Consecutive Cartesian moves that meet end to start run on without stopping.
    hand_over_locked(now);
    return;
  }
  // The approach is judged against the end of its last approach segment, and every other phase
  // against the end of the whole plan.
  const TrajectorySegment& judged = evaluation == Evaluation::kApproach
                                        ? motion.segments[approach_segments - 1]
                                        : motion.segments.back();
  // A plan whose segment does not match the joint count is skipped every period without error.
  if (judged.coefficients.size() != n) return;

  // Start of arrival tracking for this phase.
  if (entry_state == TESSIMOR_MOTION_STATE_RUNNING && !is_set(motion.arrival_started_at)) {
    // Runs once per phase, because end_trajectory_approach_locked clears arrival_started_at and so
    // starts the main phase fresh.
    motion.arrival_started_at = now;
    motion.settle_started_at = TimePoint{};
    motion.unstable_since = TimePoint{};
    motion.feedback_counts.assign(n, 0);
    motion.hold_min_positions.assign(n, kInf);
    motion.hold_max_positions.assign(n, -kInf);
    motion.stable_samples = 0;
    motion.arrival_evaluated = false;
  }
  // These guard against a joint count that changed since the arrays were sized.
  if (motion.feedback_counts.size() != n) motion.feedback_counts.assign(n, 0);
  if (motion.hold_min_positions.size() != n) motion.hold_min_positions.assign(n, kInf);
  if (motion.hold_max_positions.size() != n) motion.hold_max_positions.assign(n, -kInf);

  // What the evaluation needs, copied so that feedback is read without the state mutex. The
  // caller's command transaction keeps every other thread from replacing the motion meanwhile; a
  // termination may still end it, which is noticed once the lock is taken again.
  arrival_joints_.resize(n);
  // Labels fall back from the joint name to the motor's role, then to a fixed text.
  for (std::size_t j = 0; j < n; ++j) {
    ArrivalJoint& entry = arrival_joints_[j];
    entry.joint = motion.joints[j];
    entry.target = static_cast<float>(segment_end(judged.coefficients[j]));
    entry.powered_off = powered_off(entry.joint.motor, powered_off_);
    const auto role = roles_.find(entry.joint.motor);
    entry.label = !entry.joint.name.empty() ? entry.joint.name
                  : role != roles_.end()    ? role->second
                                            : std::string("unknown product joint");
  }
  const std::uint64_t id = motion.id;
  const std::uint32_t operation = motion.operation;
  const std::uint32_t mode = control_mode_;
  // False on a phase's first evaluation, which then counts as new feedback below.
  const bool baseline_valid = motion.arrival_evaluated;
  arrival_baseline_ = motion.feedback_counts;
  const ArrivalCheck check = evaluation == Evaluation::kApproach ? motion.approach_arrival_check
                                                                 : motion.final_arrival_check;
  lock.unlock();

  // Feedback of every powered joint against its target.
  const Tolerances tolerance = tolerances_of(mode);
  const bool pv_mode = mode == TESSIMOR_CONTROL_MODE_PV;
  ArrivalFeedback found;
  found.any_new = !baseline_valid;
  // Joints without a measurement keep NaN, which widen ignores.
  arrival_positions_.assign(n, kNaN);
  arrival_counts_.assign(n, 0);
  for (std::size_t j = 0; j < n; ++j) {
    const ArrivalJoint& entry = arrival_joints_[j];
    // Powered-off joints are skipped entirely and never block arrival.
    if (entry.powered_off) continue;
    found.evaluated = true;
    found.evaluated_mask |= bit(j);
    const FeedbackReading reading = read_feedback(entry.joint.motor);
    const TessimorFeedbackStats& stats = reading.stats;
    const TessimorMotorState& state = reading.state;
    // Fresh feedback needs status 1 (enabled) and finite position and velocity.
    const bool fresh = reading.fresh && reading.has_state && state.status == 1 &&
                       finite(state.position) && finite(state.velocity);
    // A joint without fresh feedback fails every tolerance, but the loop goes on to judge the
    // others.
    if (!fresh) {
      if (found.missing < 0) found.missing = static_cast<int>(j);
      found.all_new = false;
      found.within_position = false;
      found.within_tolerance = false;
      continue;
    }
    found.measured_mask |= bit(j);
    arrival_counts_[j] = stats.feedback_count;
    if (baseline_valid && j < arrival_baseline_.size()) {
      // A changed feedback count marks new feedback; an unchanged one means not all feedback is
      // new.
      if (stats.feedback_count != arrival_baseline_[j]) {
        found.any_new = true;
      } else {
        found.all_new = false;
      }
    }
    const float d = entry.joint.direction;
    // Direction and velocity scale bring feedback into the plan's frame, as the trace does.
    const float q = d * state.position;
    const float v = d * state.velocity * entry.joint.feedback_velocity_scale;
    arrival_positions_[j] = q;
    const float error = std::fabs(q - entry.target);
    const float speed = std::fabs(v);
    // Example in PV: target 1.000 and q 1.015 give error 0.015, inside 0.02, yet unsettled even
    // for joint 4, whose settle tolerance is 0.012.
    if (error > tolerance.position) {
      found.within_position = false;
      found.within_tolerance = false;
    }
    if (speed > tolerance.velocity) found.within_tolerance = false;
    if (pv_mode) {
      const float settle = settle_tolerance(entry.label);
      if (error > settle) found.settled = false;
      if (error <= settle && speed <= tolerance.velocity) found.settled_mask |= bit(j);
    }
    // The worst joint is the one with the largest ratio; e.g. in PV error 0.03 and speed 0.01 give
    // max(0.2, 1.5) = 1.5.
    const double ratio = std::max(static_cast<double>(speed) / tolerance.velocity,
                                  static_cast<double>(error) / tolerance.position);
    if (ratio > found.worst_ratio) {
      found.worst_ratio = ratio;
      found.worst = static_cast<int>(j);
      found.worst_position = q;
      found.worst_speed = speed;
      found.worst_error = error;
    }
  }
  // A custom check runs only in PV mode with every evaluated joint fresh; its verdict replaces the
  // settled flag, and an exception counts as unsettled with its text kept.
  if (pv_mode && check && found.missing < 0) {
    try {
      found.settled = check(std::span<const float>(arrival_positions_), found.check_message);
    } catch (const std::exception& failure) {
      found.settled = false;
      found.check_message = failure.what();
    }
  }

  // The motion may have ended or been replaced while feedback was read.
  lock.lock();
  // A result for a motion replaced or changed while unlocked is discarded.
  if (motion.id != id || motion.state != entry_state) return;
  if (evaluation == Evaluation::kApproach) {
    // The reported segment moves to the judged segment once its phase is reached.
    motion.segment_index = static_cast<std::uint32_t>(approach_segments - 1);
  } else if (elapsed >= motion.estimated_completion_s) {
    motion.segment_index = static_cast<std::uint32_t>(motion.segments.size() - 1);
  }

  auto label_of = [&](int joint) { return arrival_joints_[static_cast<std::size_t>(joint)].label; };
  auto worst_clause = [&] {
    const ArrivalJoint& entry = arrival_joints_[static_cast<std::size_t>(found.worst)];
    return "; " + entry.label + " target=" + stream_number(entry.target) +
           " actual=" + stream_number(found.worst_position) +
           " position_error=" + stream_number(found.worst_error) +
           " velocity=" + stream_number(found.worst_speed);
  };
  auto details = [&] {
    if (found.missing >= 0) return std::vector<std::string>{label_of(found.missing)};
    if (found.worst >= 0) return std::vector<std::string>{label_of(found.worst)};
    return std::vector<std::string>{};
  };

  // A motion none of whose joints is powered has nothing left to wait for.
  if (entry_state == TESSIMOR_MOTION_STATE_RUNNING && !found.evaluated) {
    // With no powered joint there is nothing to wait for, so the phase ends at once.
    if (evaluation == Evaluation::kApproach) {
      end_trajectory_approach_locked(now);
    } else {
      complete_trajectory_locked(now, arrival_positions_);
    }
    return;
  }

  // A completed motion keeps watching its hold and reopens when it stays unsteady.
  if (evaluation == Evaluation::kCompletedHold) {
    // The hold is only re-judged on feedback that moved on.
    if (!found.evaluated || !found.any_new) return;
    motion.feedback_counts = arrival_counts_;
    float widest = 0.0F;
    int widest_joint = -1;
    for (std::size_t j = 0; j < n; ++j) {
      if (arrival_joints_[j].powered_off || !finite(arrival_positions_[j])) continue;
      widen(motion, j, arrival_positions_[j]);
      const float range = motion.hold_max_positions[j] - motion.hold_min_positions[j];
      // Only PV holds check their window width.
      if (pv_mode && range > kHoldRangeLimit && range > widest) {
        widest = range;
        widest_joint = static_cast<int>(j);
      }
    }
    // A steady sample clears any pending instability.
    if (found.within_tolerance && widest_joint < 0) {
      motion.unstable_since = TimePoint{};
      return;
    }
    if (!is_set(motion.unstable_since)) {
      // The first unsteady sample only starts the instability timer.
      motion.unstable_since = now;
      return;
    }
    // The hold must stay unsteady for more than about 50 ms before the motion reopens.
    if (now - motion.unstable_since <= kHoldInstability) return;
    std::string message =
        "completed trajectory hold became unstable; waiting for physical restabilization";
    if (found.missing >= 0) {
      message += "; fresh enabled feedback unavailable for " + label_of(found.missing);
    } else if (widest_joint >= 0) {
      message += "; " + label_of(widest_joint) + " position_range=" + stream_number(widest) +
                 " stable_range_limit=" + stream_number(kHoldRangeLimit);
    } else if (found.worst >= 0) {
      message += worst_clause();
    }
    // Reopens the motion as running and restarts arrival tracking with an empty window.
    motion.state = TESSIMOR_MOTION_STATE_RUNNING;
    motion.arrival_started_at = now;
    motion.settle_started_at = TimePoint{};
    motion.unstable_since = TimePoint{};
    motion.stable_samples = 0;
    // The holds survive only if every joint is still within its position tolerance.
    motion.stationary_hold = found.within_position;
    motion.settling_hold = found.within_position;
    empty_window(motion);
    motion.message = message;
    last_operation_ = OperationResult{operation, 4, message, details()};
    return;
  }

  // Hold bookkeeping of a running motion, only on feedback that moved on.
  const bool settling_phase =
      evaluation == Evaluation::kFinal && motion.estimated_completion_s > motion.duration_s;
  // Bookkeeping runs only on the first evaluation or on new feedback, so repeated stale samples
  // neither widen windows nor count as stable.
  if (!baseline_valid || found.any_new) {
    motion.feedback_counts = arrival_counts_;
    motion.arrival_evaluated = true;
    // Measured joints take their fresh settled bit and unmeasured joints keep the old one; e.g.
    // old 0b11, measured 0b01 and settled 0b00 give 0b10.
    motion.arrived_joint_mask = (motion.arrived_joint_mask & ~found.measured_mask) |
                                (found.settled_mask & found.measured_mask);
    // The settling hold is on only when every evaluated joint has arrived.
    motion.settling_hold =
        found.evaluated_mask != 0 && (found.evaluated_mask & ~motion.arrived_joint_mask) == 0;
    auto widen_window = [&] {
      for (std::size_t j = 0; j < n; ++j) {
        if ((found.measured_mask & bit(j)) == 0 || !finite(arrival_positions_[j])) continue;
        widen(motion, j, arrival_positions_[j]);
      }
      ++motion.stable_samples;
    };
    // Any joint out of position resets every hold and the window.
    if (!found.within_position) {
      motion.stationary_hold = false;
      motion.settling_hold = false;
      motion.stable_samples = 0;
      motion.settle_started_at = TimePoint{};
      empty_window(motion);
    } else if (settling_phase) {
      // In the settling phase the window is started once, then keeps widening.
      if (!is_set(motion.settle_started_at)) {
        motion.settle_started_at = now;
        motion.stable_samples = 0;
        empty_window(motion);
      }
      widen_window();
    } else if (found.settled || motion.stationary_hold) {
      // In MIT mode found.settled stays true unless a check clears it, so any in-position sample
      // lands here; the first one restarts arrival and the window.
      if (!motion.stationary_hold) {
        motion.stationary_hold = true;
        motion.arrival_started_at = now;
        motion.settle_started_at = now;
        motion.stable_samples = 0;
        empty_window(motion);
      } else if (!is_set(motion.settle_started_at)) {
        motion.settle_started_at = now;
      }
      widen_window();
    } else {
      // Reached in PV mode when joints are in position but not settled: the window restarts.
      motion.stable_samples = 0;
      motion.settle_started_at = TimePoint{};
      empty_window(motion);
    }
  }

  // Arrival: a hold window of 200 ms within tolerance (PV: without drift).
  bool range_ok = true;
  // Outside PV mode range_ok stays true; a joint with an empty window has range -inf and never
  // fails.
  float widest = 0.0F;
  int widest_joint = -1;
  if (pv_mode) {
    for (std::size_t j = 0; j < n; ++j) {
      if (arrival_joints_[j].powered_off) continue;
      const float range = motion.hold_max_positions[j] - motion.hold_min_positions[j];
      if (range > kHoldRangeLimit) {
        range_ok = false;
        if (range > widest) {
          widest = range;
          widest_joint = static_cast<int>(j);
        }
      }
    }
  }
  bool arrived = false;
  if (is_set(motion.settle_started_at)) {
    // The window must have lasted more than 200 ms.
    const bool held = now - motion.settle_started_at > kHoldWindow;
    const bool steady = settling_phase ? found.settled && found.within_position && range_ok && held
                                       : found.within_tolerance && range_ok && held;
    // In the settling phase, arrival must also wait until elapsed reaches the estimated
    // completion.
    arrived = steady && (!settling_phase || elapsed >= motion.estimated_completion_s);
    if (!steady && !range_ok && held) {
      // Drift inside a held window: start a new window from here.
      motion.stable_samples = 1;
      // The new window starts from this sample, counted as its first stable sample.
      motion.settle_started_at = now;
      motion.hold_min_positions = arrival_positions_;
      motion.hold_max_positions = arrival_positions_;
    }
  }
  if (arrived) {
    if (evaluation == Evaluation::kApproach) {
      end_trajectory_approach_locked(now);
    } else {
      complete_trajectory_locked(now, arrival_positions_);
    }
    return;
  }

  // Timeout, counted from the motion's start.
  const double estimate = motion.estimated_completion_s;
  // The margin is 25% of the estimate, kept within 4 to 10 s: an 8 s estimate gives 4 s, 20 s
  // gives 5 s and 60 s gives 10 s.
  const double margin = 0.25 * estimate < 4.0 ? 4.0 : std::min(10.0, 0.25 * estimate);
  // An approach is timed against its estimate, or against its planned end when no estimate is set.
  const double base = evaluation == Evaluation::kApproach
                          ? (motion.estimated_approach_s > 0.0 ? motion.estimated_approach_s
                                                               : motion.approach_end_s)
                          : estimate;
  // Counted from start_time, which end_trajectory_approach_locked may have moved forward.
  if (seconds_since(now, motion.start_time) < base + margin) return;
  std::string message =
      std::string(evaluation == Evaluation::kApproach ? "trajectory approach arrival timed out "
                                                      : "trajectory arrival timed out ") +
      stream_number(margin) + " s after estimated time " + stream_number(base) + " s" +
      "; stationary_hold=" + flag(motion.stationary_hold) +
      "; settling_hold=" + flag(motion.settling_hold) +
      "; stable_samples=" + std::to_string(motion.stable_samples) +
      "; all_feedback_new=" + flag(found.all_new) + "; any_feedback_new=" + flag(found.any_new);
  if (found.missing >= 0) {
    message += "; fresh enabled feedback unavailable for " + label_of(found.missing);
  } else if (found.within_tolerance && widest_joint >= 0) {
    // A drifting window is named only when the joints are otherwise within tolerance; missing
    // feedback takes precedence.
    message += "; " + label_of(widest_joint) + " position_range=" + stream_number(widest) +
               " stable_range_limit=" + stream_number(kHoldRangeLimit);
  } else if (!found.check_message.empty()) {
    message += "; " + found.check_message;
  } else if (found.worst >= 0) {
    message += worst_clause() + " tolerances=[position<=" + stream_number(tolerance.position) +
               ", velocity<=" + stream_number(tolerance.velocity) + "]";
  }
  terminate_trajectory_locked(TESSIMOR_MOTION_STATE_FAULTED, message);
  // Replaces the result terminate_trajectory_locked recorded with one that also names the failing
  // joint.
  last_operation_ = OperationResult{operation, 4, message, details()};
}

}  // namespace tessimor
