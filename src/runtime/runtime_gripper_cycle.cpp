/*
 * Runs the grippers each cycle: feedback is read without the state mutex, then each active
 * gripper's command is evaluated under it, and the sent batch becomes the hold list. Missing
 * feedback repeats a gripper's entry from that list, while any motor status other than 1 faults
 * the gripper and fails the whole cycle. A separate safe-hold pass re-evaluates the hold list from
 * fresh feedback, drops faulted or powered-off grippers, and in FAULT sends each side on its own.
 * The hold list is stored even when a hold send fails.
 */
#include <algorithm>
#include <string>

#include "runtime/gripper_control.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

// The gripper cycle's members: read the grippers' feedback, run the control law of
// gripper_control.cpp under the state mutex, send, and keep the gripper hold list.

namespace tessimor {

using namespace runtime_detail;

namespace {

// The returned pointer points into list and is only valid until that list changes.
const TessimorMitCommand* find_command(const std::vector<TessimorMitCommand>& list, void* motor) {
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const TessimorMitCommand& entry) { return entry.motor == motor; });
  return found == list.end() ? nullptr : &*found;
}

}  // namespace

// Readings are stored at the same index as the gripper's motor record.
void SafetyRuntime::read_gripper_feedback() {
  for (std::size_t i = 0; i < motors_.size(); ++i) {
    if (motors_[i].descriptor.gripper != 0) {
      gripper_readings_[i] = read_feedback(motors_[i].descriptor.handle);
    }
  }
}

// Takes the state mutex itself after reading feedback.
bool SafetyRuntime::prepare_gripper_commands_locked(TimePoint now,
                                                    std::vector<TessimorMitCommand>& commands,
                                                    std::string& error) {
  commands.clear();
  // Feedback is read before the state mutex is taken, so that no backend call runs under it.
  read_gripper_feedback();
  std::lock_guard lock(state_mutex_);
  const bool degraded = state_ == TESSIMOR_RUNTIME_STATE_DEGRADED;
  for (std::size_t i = 0; i < motors_.size(); ++i) {
    MotorRecord& g = motors_[i];
    // Inactive, non-gripper and powered-off records get no command at all.
    if (g.descriptor.gripper == 0 || !g.gripper_active ||
        powered_off(g.descriptor.handle, powered_off_)) {
      continue;
    }
    const FeedbackReading& reading = gripper_readings_[i];
    if (!reading.has_stats || !reading.has_state) {
      // No feedback is no failure: the last command is repeated and the health check judges it.
      ++g.missed_feedback_count;
      // A gripper with no entry in the hold list sends nothing this cycle.
      if (const TessimorMitCommand* last = find_command(gripper_hold_, g.descriptor.handle)) {
        commands.push_back(repeat_gripper_command(*last, g, active_gripper_profile(g), degraded));
      }
      continue;
    }
    g.feedback_age_ns = static_cast<std::int64_t>(reading.stats.age_ns);
    g.missed_feedback_count = 0;
    const std::uint8_t status = reading.state.status;
    // Status 0 is reported as unexpectedly disabled, any other non-1 value by number, for example
    // "gripper motor fault status 3"; the whole cycle fails and nothing is sent.
    if (status != 1) {
      g.gripper_state = kGripperFaulted;
      g.gripper_error = status == 0 ? "gripper unexpectedly disabled"
                                    : "gripper motor fault status " + std::to_string(status);
      mark_role_faulted_locked(g.descriptor.handle);
      error = std::string(g.descriptor.role) + ": " + g.gripper_error;
      return false;
    }
    // The scale passed is 0.25 while degraded and 1.0 otherwise.
    commands.push_back(evaluate_gripper(g, active_gripper_profile(g), reading.state.position,
                                        reading.state.torque, now, degraded ? 0.25F : 1.0F));
  }
  return true;
}

void SafetyRuntime::commit_gripper_commands_sent(const std::vector<TessimorMitCommand>& commands,
                                                 TimePoint now) {
  // An empty batch leaves the existing hold list unchanged.
  if (commands.empty()) return;
  std::lock_guard lock(state_mutex_);
  gripper_hold_ = commands;
  // A gripper command counts as the first command after enable; later ones do not feed the
  // command watchdog.
  if (gripper_command_generation_ > gripper_generation_sent_) {
    gripper_generation_sent_ = gripper_command_generation_;
    if (!command_sent_) last_command_time_ = now;
    command_sent_ = true;
    if (state_ == TESSIMOR_RUNTIME_STATE_ENABLED) state_ = TESSIMOR_RUNTIME_STATE_RUNNING;
  }
}

bool SafetyRuntime::run_gripper_control_once(std::string& error) {
  std::lock_guard command(command_mutex_);
  {
    std::lock_guard lock(state_mutex_);
    // A hardware transition or a non-commanding state is not an error; the cycle simply sends
    // nothing.
    if (hardware_transition_ || !commanding_state(state_)) return true;
  }
  const TimePoint now = Clock::now();
  if (!prepare_gripper_commands_locked(now, gripper_batch_, error)) return false;
  // No active gripper means nothing to send, which is not a failure.
  if (gripper_batch_.empty()) return true;
  if (backend_->send_mit(group_, gripper_batch_.data(),
                         static_cast<std::uint32_t>(gripper_batch_.size())) != 0) {
    error = motor_error("gripper control batch failed");
    return false;
  }
  commit_gripper_commands_sent(gripper_batch_, now);
  return true;
}

bool SafetyRuntime::send_gripper_hold_once(std::string& error) {
  // The command-transaction mutex first: the work lists below are its scratch.
  std::lock_guard command(command_mutex_);
  std::vector<TessimorMitCommand>& commands = gripper_hold_work_;
  std::uint32_t state = 0;
  {
    std::lock_guard lock(state_mutex_);
    if (gripper_hold_.empty()) return true;
    state = state_;
    commands.clear();
    for (const TessimorMitCommand& entry : gripper_hold_) {
      // Entries for powered-off motors or records that are no longer grippers are dropped before
      // any feedback is read.
      if (!powered_off(entry.motor, powered_off_) && find_gripper(entry.motor) != nullptr) {
        commands.push_back(entry);
      }
    }
  }
  const TimePoint now = Clock::now();
  gripper_hold_readings_.clear();
  for (const TessimorMitCommand& entry : commands) {
    // Readings are taken without the state mutex and stay index-aligned with commands.
    gripper_hold_readings_.push_back(read_feedback(entry.motor));
  }

  {
    std::lock_guard lock(state_mutex_);
    std::size_t kept = 0;
    for (std::size_t i = 0; i < commands.size(); ++i) {
      MotorRecord& g = *find_gripper(commands[i].motor);
      const FeedbackReading& reading = gripper_hold_readings_[i];
      TessimorMitCommand entry = commands[i];
      // A faulted gripper is dropped from the hold list; stale or missing feedback keeps its entry
      // unchanged, and only fresh feedback re-evaluates it.
      if (reading.has_stats && reading.has_state) {
        g.gripper_feedback_position = reading.state.position;
        g.feedback_age_ns = static_cast<std::int64_t>(reading.stats.age_ns);
        g.gripper_feedback_valid = true;
        g.feedback_torque = reading.state.torque;
        if (reading.state.status != 1) {
          g.gripper_state = kGripperFaulted;
          g.gripper_error = reading.state.status == 0 ? "safe-hold gripper unexpectedly disabled"
                                                      : "safe-hold gripper motor fault";
          mark_role_faulted_locked(g.descriptor.handle);
          continue;
        }
        if (reading.fresh) {
          evaluate_gripper_hold(g, active_gripper_profile(g), reading.state.position,
                                reading.state.torque, now, entry);
        } else {
          // Stale feedback: the gripper stays held at its last reference.
          g.missed_feedback_count = 1;
        }
      } else {
        ++g.missed_feedback_count;
      }
      // Compacts kept entries to the front in place; the resize below cuts off the rest.
      commands[kept++] = entry;
    }
    commands.resize(kept);
    // When every entry was dropped, the hold list is cleared and nothing is sent.
    if (commands.empty()) {
      gripper_hold_.clear();
      return true;
    }
  }

  bool sent = true;
  // The state read before the feedback pass decides between one batch and one batch per side.
  if (state == TESSIMOR_RUNTIME_STATE_FAULT) {
    // Each side is held on its own, so a failing side does not leave the other one unheld.
    for (std::uint8_t side = 0; side < 2; ++side) {
      gripper_hold_side_.clear();
      for (const TessimorMitCommand& entry : commands) {
        if (find_motor(entry.motor)->descriptor.side == side) gripper_hold_side_.push_back(entry);
      }
      if (gripper_hold_side_.empty()) continue;
      if (backend_->send_mit(group_, gripper_hold_side_.data(),
                             static_cast<std::uint32_t>(gripper_hold_side_.size())) != 0) {
        append_part(error, std::string(side_label(side)) + " protective gripper hold send failed");
        sent = false;
      }
    }
  } else if (backend_->send_mit(group_, commands.data(),
                                static_cast<std::uint32_t>(commands.size())) != 0) {
    error = motor_error("safe-hold gripper send failed");
    sent = false;
  }
  // Also after a failed send: the evaluated commands are what the grippers are held by now.
  std::lock_guard lock(state_mutex_);
  // Faulted grippers are thereby gone from the hold list for later passes.
  gripper_hold_ = commands;
  return sent;
}

}  // namespace tessimor
