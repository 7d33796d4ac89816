/*
 * Connects the runtime by fetching one fresh feedback sample from every motor and deciding whether
 * the arms may start as READY or must start latched in FAULT. connect holds the
 * hardware-transaction mutex throughout. It takes the state mutex only in short blocks, so backend
 * calls never run under it. request_feedback_parallel asks each active side for feedback on its
 * own thread and gathers the missing CAN IDs. validate_fresh_feedback_snapshot then checks every
 * motor's age, identity and values, fills the per-motor report entries and updates side health.
 * Each outcome, success or failure, leaves its report in last_connect_report_.
 */
#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

namespace {

// Sentinel written into every missing-ID slot before the backend call and erased afterwards, so a
// slot the backend did not fill never reaches a caller.
constexpr std::uint32_t kNoMotorId = 0xFFFFFFFFU;

// Picks the failure code by precedence: a code 2 on either side wins, then any requested side with
// a code outside 0, 2, 3 and 4 gives 5. If neither side got a fresh motor the result is 3.
// Otherwise it is 5 when the request itself succeeded, meaning validation failed, and 4 when it
// did not. Example: left code 3 with no fresh motors and right not requested gives 3.
int failed_connect_result(const std::array<FeedbackSideResult, 2>& results, bool request_ok) {
  for (const FeedbackSideResult& side : results) {
    if (side.code == 2) return 2;
  }
  for (const FeedbackSideResult& side : results) {
    if (side.requested && side.code != 0 && side.code != 2 && side.code != 3 && side.code != 4) {
      return 5;
    }
  }
  if (results[0].report.fresh == 0 && results[1].report.fresh == 0) return 3;
  return request_ok ? 5 : 4;
}

}  // namespace

// Callers hold the state mutex; the side starts from default counters and is marked connected only
// when it is active.
void SafetyRuntime::reset_side_status_locked(std::uint8_t side) {
  side_status_[side] = SideFeedbackStatus{};
  side_status_[side].connected = side_active(side);
}

// Fills the report with the configured motors first, so a failure at any later step still
// describes every motor.
void SafetyRuntime::connect() {
  std::lock_guard hardware(hardware_mutex_);
  TessimorConnectReport report{};
  report.struct_size = sizeof(TessimorConnectReport);
  report.motor_count = static_cast<std::uint32_t>(motors_.size());
  // The report has per-motor entries for at most 32 motors; motor_count keeps the full count, so
  // 40 motors give 40 and 32.
  report.motor_entry_count = static_cast<std::uint32_t>(std::min<std::size_t>(motors_.size(), 32));
  report.active_side_count = (left_active_ ? 1U : 0U) + (right_active_ ? 1U : 0U);
  report.sides[0].side = 0;
  report.sides[0].requested = left_active_ ? 1 : 0;
  report.sides[1].side = 1;
  report.sides[1].requested = right_active_ ? 1 : 0;
  for (std::uint32_t i = 0; i < report.motor_entry_count; ++i) {
    TessimorConnectMotorReport& entry = report.motors[i];
    entry.side = motors_[i].descriptor.side;
    entry.configured_channel_id = motors_[i].has_identity ? motors_[i].channel_id : 0;
    // All ones marks "no feedback age yet", matching what validation writes for a motor without
    // feedback.
    entry.age_ns = ~std::uint64_t{0};
    copy_text(entry.role, sizeof(entry.role), motors_[i].descriptor.role);
  }

  {
    std::lock_guard lock(state_mutex_);
    if (stop_) {
      throw std::runtime_error("Runtime was terminally disconnected and cannot reconnect");
    }
    // A runtime that is already connected returns without touching hardware or replacing the last
    // connect report.
    if (state_ != TESSIMOR_RUNTIME_STATE_DISCONNECTED) return;
    // Only the first gripper found without a product profile is reported and counted. Its
    // per-motor message is written only when the motor falls within the 32 report entries.
    if (product_grippers_) {
      for (std::size_t i = 0; i < motors_.size(); ++i) {
        const MotorRecord& record = motors_[i];
        if (record.descriptor.gripper == 0 || record.product_bound) continue;
        static const std::string kProfileRequired =
            "built-in gripper product profile is required before connect";
        report.result = 1;
        report.invalid_motor_count = 1;
        if (i < 32)
          copy_text(report.motors[i].message, sizeof(report.motors[i].message), kProfileRequired);
        const std::string message = std::string(record.descriptor.role) + ": " + kProfileRequired;
        copy_text(report.message, sizeof(report.message), message);
        last_connect_report_ = report;
        throw std::runtime_error(message);
      }
    }
    // While this flag is set, run_arm_control_cycle sends nothing, so no command reaches the
    // motors during the feedback transaction.
    hardware_transition_ = true;
    reset_side_status_locked(0);
    reset_side_status_locked(1);
  }

  std::vector<MissingMotor> missing;
  std::string error;
  std::array<FeedbackSideResult, 2> results;
  // Runs without the state mutex; results is always filled so the per-side report below can read
  // both entries.
  const bool request_ok =
      request_feedback_parallel(config_.feedback_timeout_ms, missing, error, &results);
  for (std::uint8_t side = 0; side < 2; ++side) {
    TessimorConnectSideReport& entry = report.sides[side];
    entry.backend_code = results[side].code;
    entry.motors_requested = results[side].report.requested;
    entry.motors_fresh = results[side].report.fresh;
    entry.missing_id_count = static_cast<std::uint32_t>(results[side].missing_ids.size());
    // Only the first 32 missing IDs fit the report, while missing_id_count keeps the full number.
    for (std::size_t i = 0; i < std::min<std::size_t>(results[side].missing_ids.size(), 32); ++i) {
      entry.missing_ids[i] = results[side].missing_ids[i];
    }
    copy_text(entry.error, sizeof(entry.error), results[side].error);
    report.fresh_motor_count += results[side].report.fresh;
  }
  // Runs even when the request failed, so the report's per-motor entries and the error text cover
  // both problems.
  const bool valid = validate_fresh_feedback_snapshot(missing, error, &report);
  report.missing_motor_count = static_cast<std::uint32_t>(missing.size());

  // Any failure clears the transition flag, marks every active side disconnected and unhealthy,
  // and stores the report with its result code before throwing.
  if (!request_ok || !valid) {
    const std::string text = error.empty() ? "incomplete motor feedback" : error;
    {
      std::lock_guard lock(state_mutex_);
      report.result = failed_connect_result(results, request_ok);
      copy_text(report.message, sizeof(report.message), text);
      last_connect_report_ = report;
      hardware_transition_ = false;
      for (std::uint8_t side = 0; side < 2; ++side) {
        if (!side_active(side)) continue;
        side_status_[side].connected = false;
        side_status_[side].healthy = false;
        if (!error.empty()) side_status_[side].message = error;
      }
    }
    throw std::runtime_error("connect initial feedback transaction failed: " + text);
  }

  // Motors that already report a fault status, and whether every motor is disabled.
  std::vector<std::string> faulted;
  std::array<bool, 2> side_faulted{false, false};
  std::array<std::string, 2> side_text;
  bool all_disabled = true;
  for (const MotorRecord& record : motors_) {
    TessimorMotorState motor_state{};
    const int code = backend_->get_state(record.descriptor.handle, &motor_state);
    const bool usable = code == 0 && motor_state.valid != 0;
    // A valid status of 2 or more counts as a motor fault, while all_disabled stays true only if
    // every motor reads valid with status 0.
    if (usable && motor_state.status >= 2) {
      faulted.emplace_back(record.descriptor.role);
      side_faulted[record.descriptor.side] = true;
      append_part(side_text[record.descriptor.side], std::string(record.descriptor.role) +
                                                         ": motor fault status " +
                                                         std::to_string(motor_state.status));
    }
    if (!(usable && motor_state.status == 0)) all_disabled = false;
  }

  {
    std::lock_guard lock(state_mutex_);
    report.connected = 1;
    report.result = 0;
    // On success the counters describe a complete snapshot, overwriting any partial numbers
    // written during validation.
    report.fresh_motor_count = report.motor_count;
    report.missing_motor_count = 0;
    report.invalid_motor_count = 0;
    std::memset(report.message, 0, sizeof(report.message));
    last_connect_report_ = report;
    // A pending emergency stop takes precedence: the runtime starts in a latched FAULT even when
    // no motor reported a fault.
    if (estop_) {
      fault_latched_ = true;
      disable_confirmed_ = all_disabled;
      state_ = TESSIMOR_RUNTIME_STATE_FAULT;
      fault_reason_ = "emergency stop requested";
    } else if (!faulted.empty()) {
      fault_latched_ = true;
      disable_confirmed_ = all_disabled;
      state_ = TESSIMOR_RUNTIME_STATE_FAULT;
      fault_reason_ = "connect detected recoverable motor fault";
      for (const std::string& role : faulted) {
        fault_reason_ += ": " + role;
        presence_[role] = TESSIMOR_PRESENCE_FAULTED;
      }
    } else {
      fault_latched_ = false;
      state_ = TESSIMOR_RUNTIME_STATE_READY;
      disable_confirmed_ = all_disabled;
      fault_reason_.clear();
    }
    safety_reason_.clear();
    faulted_roles_ = faulted;
    unconfirmed_disable_roles_.clear();
    hardware_transition_ = false;
    // The worker's next feedback poll is scheduled one READY period from now.
    next_poll_deadline_ = Clock::now() + ready_poll_period();
    for (std::uint8_t side = 0; side < 2; ++side) {
      if (!side_active(side)) continue;
      side_status_[side].connected = true;
      side_status_[side].feedback_failures = 0;
      side_status_[side].healthy = !side_faulted[side];
      side_status_[side].message = side_text[side];
    }
  }
  notify_worker();
}

TessimorConnectReport SafetyRuntime::last_connect_report() const {
  std::lock_guard lock(state_mutex_);
  return last_connect_report_;
}

// Requests feedback from both active sides in parallel and returns false if any active side
// returns a nonzero code. missing lists every named missing motor, and error gathers one text per
// failing side.
bool SafetyRuntime::request_feedback_parallel(std::uint32_t timeout_ms,
                                              std::vector<MissingMotor>& missing,
                                              std::string& error,
                                              std::array<FeedbackSideResult, 2>* results) {
  std::array<FeedbackSideResult, 2> sides;
  std::array<std::uint32_t, 2> capacity{0, 0};
  // Each side gets one slot per configured motor, and at least one so the buffer is never empty.
  // The vectors are sized before the threads start.
  for (const MotorRecord& record : motors_) ++capacity[record.descriptor.side];
  for (std::uint8_t side = 0; side < 2; ++side) {
    sides[side].requested = side_active(side);
    // Allocated here so that the side threads only call the backend.
    sides[side].missing_ids.assign(std::max<std::uint32_t>(capacity[side], 1), kNoMotorId);
  }

  // Each side thread writes only its own entry of sides, so the threads share no result data.
  run_on_sides(left_active_, right_active_, [&](std::uint8_t side) {
    FeedbackSideResult& result = sides[side];
    const auto slots = static_cast<std::uint32_t>(result.missing_ids.size());
    result.report.struct_size = sizeof(TessimorFeedbackReport);
    result.code = backend_->request_feedback(side_context(side), timeout_ms, &result.report,
                                             result.missing_ids.data(), slots);
    if (result.code != 0) {
      const char* text = backend_->last_error_message();
      if (text != nullptr && text[0] != '\0') result.error = text;
    }
    // The backend may report more missing motors than there are slots; the count is clamped to the
    // buffer, then unwritten sentinel slots are dropped.
    result.missing_ids.resize(std::min(result.report.missing_count, slots));
    std::erase(result.missing_ids, kNoMotorId);
  });
  // Sentinel fill left on a side that was not requested is dropped so callers see an empty list
  // there.
  for (FeedbackSideResult& side : sides) {
    if (!side.requested) side.missing_ids.clear();
  }

  missing.clear();
  bool ok = true;
  for (std::uint8_t side = 0; side < 2; ++side) {
    if (!side_active(side)) continue;
    const FeedbackSideResult& result = sides[side];
    for (std::uint32_t id : result.missing_ids) missing.push_back(MissingMotor{side, id});
    if (result.code == 0) continue;
    if (result.missing_ids.empty()) {
      // The side named no motor: every motor of it counts as missing.
      for (const MotorRecord& record : motors_) {
        if (record.descriptor.side != side) continue;
        // The ID comes from the configured identity, else from the motor's current state, else
        // stays 0.
        std::uint32_t id = 0;
        if (record.has_identity) {
          id = record.channel_id;
        } else {
          TessimorMotorState motor_state{};
          if (backend_->get_state(record.descriptor.handle, &motor_state) == 0 &&
              motor_state.valid != 0) {
            id = motor_state.can_id;
          }
        }
        missing.push_back(MissingMotor{side, id});
      }
    }
    // Produces for example "<label> feedback code=3, expected=7, received=5, missing=2, missing
    // motor IDs: 4 6: <backend text>".
    std::string text = std::string(side_label(side)) +
                       " feedback code=" + std::to_string(result.code) +
                       ", expected=" + std::to_string(result.report.requested) +
                       ", received=" + std::to_string(result.report.fresh) +
                       ", missing=" + std::to_string(result.report.missing_count);
    if (!result.missing_ids.empty()) {
      text += ", missing motor IDs:";
      for (std::uint32_t id : result.missing_ids) {
        text += ' ';
        text += std::to_string(id);
      }
    }
    if (!result.error.empty()) text += ": " + result.error;
    append_part(error, text);
    ok = false;
  }
  if (results != nullptr) *results = std::move(sides);
  return ok;
}

bool SafetyRuntime::request_fresh_snapshot(std::vector<MissingMotor>& missing,
                                           std::string& error) {
  // Both steps run before the results are combined, so validation still runs and appends its text
  // after a failed request.
  const bool requested =
      request_feedback_parallel(config_.feedback_timeout_ms, missing, error, nullptr);
  const bool valid = validate_fresh_feedback_snapshot(missing, error, nullptr);
  return requested && valid;
}

bool SafetyRuntime::validate_fresh_feedback_snapshot(const std::vector<MissingMotor>& missing,
                                                     std::string& error,
                                                     TessimorConnectReport* report) {
  std::array<std::vector<std::uint32_t>, 2> missing_by_side;
  // Missing IDs are deduplicated per side; entries naming a side above 1 are ignored.
  for (const MissingMotor& entry : missing) {
    if (entry.side > 1) continue;
    auto& ids = missing_by_side[entry.side];
    if (std::find(ids.begin(), ids.end(), entry.can_id) == ids.end()) ids.push_back(entry.can_id);
  }
  const std::uint64_t max_age = max_feedback_age_ns();
  // Inactive sides start false but are never read for status, since only active sides are updated
  // below.
  std::array<bool, 2> side_ok{left_active_, right_active_};
  std::array<std::uint64_t, 2> oldest{0, 0};

  struct Check {
    bool has_feedback = false;
    bool fresh = false;
    bool valid = false;
    bool has_channel = false;
    std::uint32_t channel = 0;
    TessimorFeedbackStats stats{};
    TessimorMotorState state{};
    bool state_available = false;
    std::string message;
  };
  std::vector<Check> checks(motors_.size());
  for (std::size_t i = 0; i < motors_.size(); ++i) {
    const MotorRecord& record = motors_[i];
    Check& check = checks[i];
    const std::uint8_t side = record.descriptor.side;
    check.has_feedback =
        backend_->get_feedback_stats(record.descriptor.handle, &check.stats) == 0 &&
        check.stats.has_feedback != 0;
    check.state_available =
        backend_->get_state(record.descriptor.handle, &check.state) == 0 && check.state.valid != 0;
    if (record.has_identity) {
      check.has_channel = true;
      check.channel = record.channel_id;
    } else if (check.state_available) {
      check.has_channel = true;
      check.channel = check.state.can_id;
    }
    if (check.has_feedback) oldest[side] = std::max(oldest[side], check.stats.age_ns);
    check.fresh = check.has_feedback && check.stats.age_ns <= max_age;
    const auto& side_missing = missing_by_side[side];
    // Each motor gets the first failing check in this order: feedback, age, state, configured CAN
    // ID, finite values, and finally being listed missing. An empty message means valid.
    if (!check.has_feedback) {
      check.message = "no motor feedback";
    } else if (check.stats.age_ns > max_age) {
      check.message = "feedback is stale: actual_age_ns=" + std::to_string(check.stats.age_ns) +
                      ", threshold_age_ns<=" + std::to_string(max_age);
    } else if (!check.state_available) {
      check.message = "motor state is unavailable";
    } else if (record.has_identity && check.state.can_id != record.channel_id) {
      check.message = "feedback CAN ID does not match configured identity: actual=" +
                      std::to_string(check.state.can_id) +
                      ", configured=" + std::to_string(record.channel_id);
    } else if (!finite(check.state.position) || !finite(check.state.velocity) ||
               !finite(check.state.torque)) {
      check.message = "feedback contains a non-finite value";
    } else if (std::find(side_missing.begin(), side_missing.end(), check.state.can_id) !=
               side_missing.end()) {
      check.message = "did not return new feedback in the connect/READY transaction";
    }
    check.valid = check.message.empty();
    if (!check.valid) side_ok[side] = false;
  }

  // Motors without a channel take the side's remaining missing IDs when the counts match.
  std::array<std::vector<std::uint32_t>, 2> unattributed = missing_by_side;
  for (std::uint8_t side = 0; side < 2; ++side) {
    std::vector<std::size_t> without_channel;
    for (std::size_t i = 0; i < motors_.size(); ++i) {
      if (motors_[i].descriptor.side != side || checks[i].valid) continue;
      if (checks[i].has_channel) {
        std::erase(unattributed[side], checks[i].channel);
      } else {
        without_channel.push_back(i);
      }
    }
    // Valid motors are skipped, and only invalid motors' known channels are removed from the
    // side's missing IDs. Example: missing {3, 5}, one invalid motor on channel 3 and one with no
    // channel leave {5}. The counts match, so the second motor is named CAN ID 5.
    if (!without_channel.empty() && unattributed[side].size() == without_channel.size()) {
      for (std::size_t k = 0; k < without_channel.size(); ++k) {
        checks[without_channel[k]].has_channel = true;
        checks[without_channel[k]].channel = unattributed[side][k];
      }
    }
  }

  std::string text;
  std::array<bool, 2> unnamed{false, false};
  for (std::size_t i = 0; i < motors_.size(); ++i) {
    if (checks[i].valid) continue;
    const MotorRecord& record = motors_[i];
    const std::uint8_t side = record.descriptor.side;
    if (!checks[i].has_channel) unnamed[side] = true;
    append_part(text, "CH" + std::to_string(side) + "/" + record.descriptor.role + " (CAN ID " +
                          (checks[i].has_channel ? std::to_string(checks[i].channel)
                                                 : std::string("unavailable")) +
                          "): " + checks[i].message);
  }
  for (std::uint8_t side = 0; side < 2; ++side) {
    // When an invalid motor on a side still has no CAN ID, the side's whole missing list is
    // appended, so the IDs appear at least once.
    if (!unnamed[side] || missing_by_side[side].empty()) continue;
    text += "; CH" + std::to_string(side) + " missing CAN IDs:";
    for (std::uint32_t id : missing_by_side[side]) {
      text += ' ';
      text += std::to_string(id);
    }
  }
  const bool valid = text.empty();

  if (report != nullptr) {
    report->motor_entry_count =
        static_cast<std::uint32_t>(std::min<std::size_t>(motors_.size(), 32));
    report->invalid_motor_count = 0;
    // invalid_motor_count counts only the motors that get a report entry.
    for (std::uint32_t i = 0; i < report->motor_entry_count; ++i) {
      const Check& check = checks[i];
      TessimorConnectMotorReport& entry = report->motors[i];
      entry.side = motors_[i].descriptor.side;
      entry.has_feedback = check.has_feedback ? 1 : 0;
      entry.feedback_fresh = check.fresh ? 1 : 0;
      entry.valid = check.valid ? 1 : 0;
      entry.configured_channel_id = motors_[i].has_identity ? motors_[i].channel_id : 0;
      entry.feedback_can_id = check.state_available ? check.state.can_id : 0;
      entry.feedback_count = check.has_feedback ? check.stats.feedback_count : 0;
      entry.age_ns = check.has_feedback ? check.stats.age_ns : ~std::uint64_t{0};
      copy_text(entry.role, sizeof(entry.role), motors_[i].descriptor.role);
      copy_text(entry.message, sizeof(entry.message), check.message);
      if (!check.valid) ++report->invalid_motor_count;
    }
  }

  {
    std::lock_guard lock(state_mutex_);
    for (std::size_t i = 0; i < motors_.size(); ++i) {
      MotorRecord& record = motors_[i];
      // Only grippers that passed every check refresh their cached feedback position, age and
      // torque.
      if (record.descriptor.gripper == 0 || !checks[i].valid) continue;
      record.gripper_feedback_position = checks[i].state.position;
      record.gripper_feedback_valid = true;
      record.feedback_age_ns = static_cast<std::int64_t>(checks[i].stats.age_ns);
      record.feedback_torque = checks[i].state.torque;
    }
    std::uint64_t largest = 0;
    for (std::uint8_t side = 0; side < 2; ++side) {
      if (!side_active(side)) continue;
      SideFeedbackStatus& status = side_status_[side];
      status.oldest_feedback_age_ns = static_cast<std::int64_t>(oldest[side]);
      largest = std::max(largest, oldest[side]);
      if (side_ok[side]) {
        status.feedback_failures = 0;
      } else {
        ++status.feedback_failures;
        status.healthy = false;
        status.message = text;
      }
    }
    // The time of the oldest sample among the active sides: with a largest age of 4 ms, the fresh
    // time is set 4 ms before now.
    if (valid) {
      last_fresh_feedback_time_ =
          Clock::now() - std::chrono::nanoseconds(static_cast<std::int64_t>(largest));
      feedback_miss_count_ = 0;
    }
  }
  if (!text.empty()) append_part(error, text);
  return valid;
}

}  // namespace tessimor
