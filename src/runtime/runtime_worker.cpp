/*
 * The safety worker thread wakes at least every 2 ms, or earlier at the ready-poll or control
 * deadline. Under the state mutex it decides which duties are due and records them in a TickPlan,
 * then runs them in run_tick without that mutex. run_tick acts in a fixed priority: grace expiry
 * and the watchdog end the tick with a safe stop, then come the ready poll, the arm control cycle,
 * the health check, the gripper cycle and the hold resend. Each duty runs through run_duty, and
 * its failures are counted against configured thresholds to choose between degrading, a safe stop
 * and a fault. Duties take the command mutex before the state mutex and recheck
 * hardware_transition_ and the state, since both may have changed since the plan was made.
 */
#include <algorithm>
#include <exception>
#include <string>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;
using std::chrono::nanoseconds;

// What one tick decided under the state mutex; acted upon without it.
struct SafetyRuntime::TickPlan {
  bool grace_expired = false;
  bool watchdog_fired = false;
  bool poll_due = false;
  bool cycle_due = false;
  bool health_due = false;
  bool gripper_due = false;
  bool merge_grippers = false;
  bool hold_due = false;
};

namespace {

// Converts a rate in hertz to its period: 500 Hz gives 1'000'000'000 / 500 = 2'000'000 ns.
nanoseconds period_of(std::uint64_t rate_hz) {
  return nanoseconds(static_cast<std::int64_t>(1'000'000'000ULL / rate_hz));
}

// Runs one duty of the worker. An exception escaping a duty would end the worker thread with the
// motors powered; it is answered as that duty's failure with the exception's text instead.
template <typename Duty>
bool run_duty(Duty&& duty, std::string& error) {
  try {
    return duty();
  } catch (const std::exception& failure) {
    error = failure.what();
  } catch (...) {
    error = "unknown failure in a worker duty";
  }
  return false;
}

// Feedback errors matched here fault at once instead of counting toward the miss thresholds. The
// match is by substring of the error text, so it depends on the exact wording of those messages.
bool immediate_feedback_fault(const std::string& error) {
  for (const char* phrase :
       {"motor fault status", "unexpectedly disabled", "transport disconnected", "not finite"}) {
    if (error.find(phrase) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The ready poll runs at the feedback rate but at most 10 Hz: 200 Hz gives a poll every 100 ms,
// while 5 Hz gives one every 200 ms.
nanoseconds SafetyRuntime::ready_poll_period() const {
  return period_of(std::min<std::uint32_t>(config_.feedback_rate_hz, 10));
}

void SafetyRuntime::worker_loop() {
  const nanoseconds control_period = period_of(control_rate_);
  const nanoseconds health_period = period_of(config_.feedback_rate_hz);
  const nanoseconds poll_period = ready_poll_period();
  const nanoseconds hold_period = period_of(config_.safe_hold_rate_hz);
  const nanoseconds grace = milliseconds_ns(config_.enable_grace_ms);
  const nanoseconds command_timeout = milliseconds_ns(config_.command_timeout_ms);

  // The state mutex stays held except during the clock read and while a tick's duties run.
  std::unique_lock lock(state_mutex_);
  for (;;) {
    // Health and hold deadlines do not shorten the wait; the 2 ms cap bounds how late they, the
    // grace timer and the watchdog are noticed.
    TimePoint wake = Clock::now() + std::chrono::milliseconds(2);
    if (!hardware_transition_) {
      if (state_ == TESSIMOR_RUNTIME_STATE_READY) {
        if (is_set(next_poll_deadline_) && next_poll_deadline_ < wake) wake = next_poll_deadline_;
      } else if (commanding_state(state_)) {
        if (is_set(next_control_deadline_) && next_control_deadline_ < wake) {
          wake = next_control_deadline_;
        }
      }
    }
    if (stop_) return;
    // Notifications end the wait only to stop; every other change is seen at the next tick.
    worker_wake_.wait_until(lock, wake, [this] { return stop_; });
    if (stop_) return;
    // No duty runs during a hardware transition; the loop goes back to waiting.
    if (hardware_transition_) continue;

    lock.unlock();
    const TimePoint now = Clock::now();
    lock.lock();

    TickPlan plan;
    // The state is copied once so that every decision in this plan uses the same value.
    const std::uint32_t state = state_;
    const bool hold_holding_fault =
        state == TESSIMOR_RUNTIME_STATE_FAULT && protective_hold_active_;
    // Grace expires only when the runtime has been ENABLED for enable_grace_ms with no command
    // sent, no ordinary install pending and no planning in flight. grace_expired_ is set here
    // under the mutex, before the safe stop runs.
    if (state == TESSIMOR_RUNTIME_STATE_ENABLED && !enabling_ && now - enable_time_ >= grace &&
        !command_sent_ && !ordinary_install_pending_ && active_planning_token_ == 0) {
      plan.grace_expired = true;
      grace_expired_ = true;
    }
    // The watchdog applies only to promoted command sets with the watchdog lifetime; sets with any
    // other lifetime never time out here.
    if ((state == TESSIMOR_RUNTIME_STATE_RUNNING || state == TESSIMOR_RUNTIME_STATE_DEGRADED ||
         state == TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED) &&
        command_sent_ && active_mailbox_.promote &&
        active_mailbox_.lifetime == TESSIMOR_COMMAND_LIFETIME_WATCHDOG &&
        now - last_command_time_ >= command_timeout) {
      plan.watchdog_fired = true;
    }
    if (commanding_state(state)) {
      plan.cycle_due = advance_deadline(next_control_deadline_, now, control_period);
    }
    if (state == TESSIMOR_RUNTIME_STATE_READY) {
      plan.poll_due = advance_deadline(next_poll_deadline_, now, poll_period);
    }
    if (state == TESSIMOR_RUNTIME_STATE_RUNNING || state == TESSIMOR_RUNTIME_STATE_DEGRADED ||
        state == TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED ||
        state == TESSIMOR_RUNTIME_STATE_SAFE_HOLD || state == TESSIMOR_RUNTIME_STATE_SAFE_STOP ||
        (hold_holding_fault && estop_)) {
      plan.health_due = advance_deadline(next_health_deadline_, now, health_period);
    }
    if (state == TESSIMOR_RUNTIME_STATE_SAFE_HOLD || state == TESSIMOR_RUNTIME_STATE_SAFE_STOP) {
      plan.hold_due = advance_deadline(next_hold_deadline_, now, hold_period);
    }
    // The gripper duty is skipped while enabling and until its own deadline passes; an unset
    // deadline counts as due.
    if (!enabling_ && commanding_state(state) &&
        !(is_set(next_gripper_deadline_) && next_gripper_deadline_ > now)) {
      const bool gripper_controlled =
          std::any_of(motors_.begin(), motors_.end(), [](const MotorRecord& record) {
            return record.descriptor.gripper != 0 && record.gripper_active;
          });
      if (gripper_controlled) {
        advance_deadline(next_gripper_deadline_, now, control_period);
        // In MIT mode a due arm cycle carries the gripper commands itself, so the separate gripper
        // duty does not run. The gripper deadline still advances either way.
        plan.merge_grippers = plan.cycle_due && control_mode_ == TESSIMOR_CONTROL_MODE_MIT;
        plan.gripper_due = !plan.merge_grippers;
      }
    }
    // In FAULT with a protective hold active, the hold keeps being resent at safe_hold_rate_hz.
    if (hold_holding_fault) plan.hold_due = advance_deadline(next_hold_deadline_, now, hold_period);
    lock.unlock();

    try {
      run_tick(plan, now);
    } catch (const std::exception& failure) {
      // Only the escalation itself can land here (for example an allocation failure while a
      // fault text is built); the arms are still held by the last hold that was sent.
      try {
        // A throw from enter_fault itself is swallowed so that the worker loop keeps running.
        enter_fault(failure.what(), false, true);
      } catch (...) {
      }
    } catch (...) {
      try {
        enter_fault("unknown failure in the safety worker", false, true);
      } catch (...) {
      }
    }
    lock.lock();
  }
}

// Any branch that returns ends the tick, so later duties wait for the next tick and their
// deadlines have already moved on.
void SafetyRuntime::run_tick(const TickPlan& plan, TimePoint now) {
  if (plan.grace_expired) {
    safe_stop_or_fault("enable grace expired before the first successful command",
                       "enable grace expired and protective hold is unavailable: ");
    return;
  }
  if (plan.watchdog_fired) {
    safe_stop_or_fault("command watchdog timed out",
                       "command watchdog timed out; protective hold unavailable: ");
    return;
  }
  if (plan.poll_due) {
    std::string error;
    run_duty([&] { return run_ready_poll(error); }, error);
    return;
  }
  if (plan.cycle_due) {
    std::string error;
    const bool ok =
        run_duty([&] { return run_arm_control_cycle(now, plan.merge_grippers, error); }, error);
    if (!ok) {
      std::uint32_t failures = 0;
      {
        std::lock_guard lock(state_mutex_);
        failures = send_failure_count_;
      }
      // Send failures below failure_threshold are tolerated and the next cycle retries. With a
      // threshold of 3, counts 1 and 2 return here, while 3 faults the trajectory and safe-stops.
      // A count of 0 means the failure was not a send failure, and it escalates at once.
      if (failures > 0 && failures < config_.failure_threshold) return;
      fault_trajectory(error);
      const std::string reason = "arm control cycle failed: " + error;
      safe_stop_or_fault(reason, reason + "; protective hold unavailable: ");
      return;
    }
  }
  if (plan.health_due) {
    std::string error;
    bool ran = false;
    const bool ok = run_duty([&] { return run_health_check(ran, error); }, error);
    // A check skipped for a hardware transaction or a changed state ends the tick as well.
    if (!ran && error.empty()) return;
    if (!ok) {
      std::uint32_t misses = 0;
      std::uint32_t state = 0;
      {
        std::lock_guard lock(state_mutex_);
        misses = ++feedback_miss_count_;
        state = state_;
      }
      // Escalation ladder: matched phrases fault at once. In DEGRADED, misses ≥ 3 ×
      // failure_threshold (9 for a threshold of 3) safe-stop. In RUNNING, misses ≥
      // failure_threshold degrade. Otherwise only a due hold is resent.
      if (immediate_feedback_fault(error)) {
        enter_fault(error, false, true, true);
      } else if (state == TESSIMOR_RUNTIME_STATE_DEGRADED &&
                 misses >= 3 * config_.failure_threshold) {
        safe_stop_or_fault("feedback safety timeout: " + error,
                           "feedback safety timeout; protective hold unavailable: ");
      } else if (state == TESSIMOR_RUNTIME_STATE_RUNNING && misses >= config_.failure_threshold) {
        enter_degraded("sustained feedback delay: " + error);
      } else if (plan.hold_due) {
        // A miss that changes nothing must not cost the hold: its deadline has already moved on,
        // and a motor that hears nothing for its CAN timeout switches off and drops its arm.
        handle_hold_resend();
      }
      return;
    }
  }
  if (plan.gripper_due) {
    std::string error;
    if (!run_duty([&] { return run_gripper_control_once(error); }, error)) {
      // A "batch failed" error counts as a send failure and leads to a safe stop; any other
      // gripper failure faults directly.
      if (error.find("batch failed") != std::string::npos) {
        {
          std::lock_guard lock(state_mutex_);
          ++send_failure_count_;
        }
        const std::string reason = "gripper control send failed: " + error;
        safe_stop_or_fault(reason, reason + "; protective hold unavailable: ");
      } else {
        enter_fault("gripper control fault: " + error, false, true, true);
      }
      return;
    }
  }
  // The hold resend comes last and is reached only if no earlier duty ended the tick.
  if (plan.hold_due) handle_hold_resend();
}

void SafetyRuntime::safe_stop_or_fault(const std::string& reason, const std::string& fault_prefix) {
  std::string error;
  if (enter_safe_stop(reason, error)) return;
  // A safe stop refused because a host transaction (a disable, say) took over since the decision is
  // no failure: the host has the motors now.
  enter_fault(fault_prefix + error, false, true, true);
}

bool SafetyRuntime::run_ready_poll(std::string& error) {
  // The command mutex is held for the whole snapshot so that no host command interleaves with it.
  // It is released before the state mutex is taken for the status update.
  std::unique_lock command(command_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    if (hardware_transition_ || state_ != TESSIMOR_RUNTIME_STATE_READY) return true;
  }
  std::vector<MissingMotor> missing;
  const bool fresh = request_fresh_snapshot(missing, error);
  command.unlock();
  std::lock_guard lock(state_mutex_);
  for (std::uint8_t side = 0; side < 2; ++side) {
    if (!side_active(side)) continue;
    SideFeedbackStatus& status = side_status_[side];
    if (fresh) {
      // After a fresh snapshot a side counts as healthy only if it is both connected and
      // transport-healthy. After a failure, an empty error keeps the side's previous message.
      status.healthy = status.connected && status.transport_healthy;
      status.message.clear();
    } else {
      status.healthy = false;
      if (!error.empty()) status.message = error;
    }
  }
  if (!fresh) ++feedback_miss_count_;
  return fresh;
}

bool SafetyRuntime::run_health_check(bool& ran, std::string& error) {
  std::lock_guard command(command_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    // Returning true with ran still false makes run_tick end the tick without counting a miss.
    if (hardware_transition_) return true;
    const bool checked_state =
        state_ == TESSIMOR_RUNTIME_STATE_RUNNING || state_ == TESSIMOR_RUNTIME_STATE_SAFE_HOLD ||
        state_ == TESSIMOR_RUNTIME_STATE_DEGRADED || state_ == TESSIMOR_RUNTIME_STATE_SAFE_STOP ||
        state_ == TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED ||
        (state_ == TESSIMOR_RUNTIME_STATE_FAULT && estop_ && protective_hold_active_);
    if (!checked_state) return true;
  }
  ran = true;
  return refresh_feedback_health(false, false, error, nullptr);
}

// A successful send resets the consecutive hold failures, and every failure also counts as a send
// failure. In FAULT an error is only appended to the fault reason if it is not already contained
// there. In other states, reaching safe_hold_failure_limit consecutive failures faults.
void SafetyRuntime::handle_hold_resend() {
  std::string error;
  const bool sent = run_duty([&] { return send_safe_hold_once(error); }, error);
  bool escalate = false;
  {
    std::lock_guard lock(state_mutex_);
    if (sent) {
      hold_failure_count_ = 0;
      return;
    }
    ++hold_failure_count_;
    ++send_failure_count_;
    if (state_ == TESSIMOR_RUNTIME_STATE_FAULT) {
      if (!error.empty() && fault_reason_.find(error) == std::string::npos) {
        fault_reason_ += "; protective hold send: " + error;
      }
    } else {
      escalate = hold_failure_count_ >= config_.safe_hold_failure_limit;
    }
  }
  if (escalate) enter_fault("safe hold failed: " + error, false, true, true);
}

}  // namespace tessimor
