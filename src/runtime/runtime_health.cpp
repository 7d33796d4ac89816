/*
 * Reads per-motor feedback and per-side transport health from the backend. It turns them into
 * issue bitmasks and readable messages, then stores the results in side_status_, faulted_roles_
 * and the fresh-feedback clock. refresh_feedback_health is the main path: it refreshes transport
 * health, collects one entry per motor in motors_ order and adds enable-state checks. It then
 * updates shared state under state_mutex_ and returns pass or fail with an error text. Backend
 * queries run without state_mutex_ held; the lock is taken only to copy or write shared fields.
 */
#include <algorithm>
#include <stdexcept>
#include <string>

#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

namespace tessimor {

using namespace runtime_detail;

namespace {

// These issue bits are ORed into TessimorMotorFeedbackHealth::issues. kEnableMismatch must keep
// the same value as the copy in runtime_health_record.cpp.
constexpr std::uint32_t kStatsUnavailable = 0x01;
constexpr std::uint32_t kStale = 0x02;
constexpr std::uint32_t kStateUnavailable = 0x04;
constexpr std::uint32_t kNotFinite = 0x08;
constexpr std::uint32_t kFaultStatus = 0x10;
constexpr std::uint32_t kEnableMismatch = 0x20;

// Keeps first-seen order and drops repeats, so a motor flagged for both enable mismatch and fault
// status is listed once.
void add_unique(std::vector<std::string>& list, const std::string& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

std::uint64_t SafetyRuntime::max_feedback_age_ns() const {
  // The value is widened before multiplying so the product cannot overflow 32 bits; for example,
  // 50 ms gives 50'000'000 ns.
  return static_cast<std::uint64_t>(config_.max_feedback_age_ms) * 1'000'000;
}

// Both backend queries always run. Stats count only when the call returns 0 and reports feedback;
// state counts only when the call returns 0 and is marked valid. fresh needs usable stats with an
// age at or below the configured maximum.
FeedbackReading SafetyRuntime::read_feedback(void* motor) const {
  FeedbackReading reading;
  reading.has_stats =
      backend_->get_feedback_stats(motor, &reading.stats) == 0 && reading.stats.has_feedback != 0;
  reading.has_state = backend_->get_state(motor, &reading.state) == 0 && reading.state.valid != 0;
  reading.fresh = reading.has_stats && reading.stats.age_ns <= max_feedback_age_ns();
  return reading;
}

// Returns true at once when the backend offers no transport health. Otherwise each active side is
// queried outside state_mutex_, then its side_status_ is updated under the lock. A failed query or
// an unhealthy transport marks the side bad, and a closed connection also marks every motor on
// that side faulted. error keeps only the first problem and is left alone if already filled, while
// the return value reflects every side.
bool SafetyRuntime::refresh_transport_health(std::string& error) {
  if (!backend_->has_transport_health()) return true;
  bool result = true;
  for (std::uint8_t side = 0; side < 2; ++side) {
    if (!side_active(side)) continue;
    TessimorDriverTransportHealth health{};
    const int code = backend_->get_transport_health(side_context(side), &health);
    // The error text is built before state_mutex_ is taken.
    const std::string query_error = code != 0 ? motor_error("transport health query failed") : "";
    std::lock_guard lock(state_mutex_);
    SideFeedbackStatus& status = side_status_[side];
    bool problem = false;
    if (code != 0) {
      status.transport_healthy = false;
      status.healthy = false;
      status.message = query_error;
      problem = true;
    } else {
      status.connected = health.open != 0;
      status.transport_healthy = health.healthy != 0;
      status.frames_sent = health.frames_sent;
      status.frames_received = health.frames_received;
      status.send_errors = health.send_errors;
      status.receive_errors = health.receive_errors;
      status.ns_since_send = health.ns_since_send;
      status.ns_since_receive = health.ns_since_receive;
      const std::string last_error(health.last_error,
                                   strnlen(health.last_error, sizeof(health.last_error)));
      // An empty last_error keeps the previous message. A clean pass in refresh_feedback_health is
      // what clears it.
      if (!last_error.empty()) status.message = last_error;
      if (!status.connected) {
        for (const MotorRecord& record : motors_) {
          if (record.descriptor.side == side) mark_role_faulted_locked(record.descriptor.handle);
        }
        problem = true;
      } else if (!status.transport_healthy) {
        problem = true;
      }
    }
    if (problem) {
      result = false;
      if (error.empty()) {
        error = std::string(side_label(side)) +
                (status.connected ? " transport unhealthy" : " transport disconnected");
        if (!status.message.empty()) error += ": " + status.message;
      }
    }
  }
  return result;
}

// Returns one entry per motor in motors_ order, which refresh_feedback_health relies on to pair
// entries with records by index. It sets every issue bit except kEnableMismatch, which needs the
// caller's expectation of enabled or disabled.
std::vector<TessimorMotorFeedbackHealth> SafetyRuntime::collect_motor_feedback_health() const {
  std::vector<TessimorMotorFeedbackHealth> entries;
  entries.reserve(motors_.size());
  for (const MotorRecord& record : motors_) {
    TessimorMotorFeedbackHealth entry{};
    entry.side = record.descriptor.side;
    entry.gripper = record.descriptor.gripper != 0 ? 1 : 0;
    copy_text(entry.role, sizeof(entry.role), record.descriptor.role);
    // -1 marks an unknown age and stays in place when stats are unavailable.
    entry.feedback_age_ns = -1;
    const FeedbackReading reading = read_feedback(record.descriptor.handle);
    const TessimorFeedbackStats& stats = reading.stats;
    const TessimorMotorState& motor_state = reading.state;
    const bool state_usable = reading.has_state;
    entry.stats_valid = reading.has_stats ? 1 : 0;
    entry.state_valid = state_usable ? 1 : 0;
    // A recorded identity takes precedence over the CAN ID reported in live state.
    if (record.has_identity) {
      entry.channel_id = record.channel_id;
      entry.channel_id_valid = 1;
    } else if (state_usable) {
      entry.channel_id = motor_state.can_id;
      entry.channel_id_valid = 1;
    }
    if (entry.stats_valid != 0) {
      entry.feedback_age_ns = static_cast<std::int64_t>(stats.age_ns);
      entry.feedback_count = stats.feedback_count;
      if (reading.fresh) {
        entry.fresh = 1;
      } else {
        entry.issues |= kStale;
      }
    } else {
      entry.issues |= kStatsUnavailable;
    }
    if (state_usable) {
      entry.status = motor_state.status;
      entry.position = motor_state.position;
      entry.velocity = motor_state.velocity;
      entry.torque = motor_state.torque;
      if (finite(motor_state.position) && finite(motor_state.velocity) &&
          finite(motor_state.torque)) {
        entry.finite = 1;
      } else {
        entry.issues |= kNotFinite;
      }
      // Status 0 and 1 are accepted here; anything above 1 is a fault.
      if (motor_state.status > 1) entry.issues |= kFaultStatus;
    } else {
      entry.issues |= kStateUnavailable;
    }
    entries.push_back(entry);
  }
  return entries;
}

// Returns true only when all of these hold: every active side is clean, no motor is faulted,
// transport is fine, and, with expect_disabled, every motor is confirmed disabled. With
// expect_disabled false, status 0 is a mismatch unless the motor is powered off. With it true,
// status 1 is unconfirmed unless the motor is a gripper and allow_enabled_grippers is set.
bool SafetyRuntime::refresh_feedback_health(bool expect_disabled, bool allow_enabled_grippers,
                                            std::string& error, bool* delay_only) {
  if (delay_only != nullptr) *delay_only = false;
  const bool transport_ok = refresh_transport_health(error);
  bool immediate = !transport_ok;
  std::vector<void*> powered_off_copy;
  {
    std::lock_guard lock(state_mutex_);
    // powered_off_ is copied under the lock so the checks below run without holding it.
    powered_off_copy = powered_off_;
  }
  // Inactive sides start false and never turn true. The pass test compares against the active
  // flags, so they still match.
  std::array<bool, 2> side_ok{left_active_, right_active_};
  std::array<std::uint64_t, 2> oldest{0, 0};
  std::vector<std::string> faulted;
  std::vector<void*> faulted_handles;
  std::vector<std::string> unconfirmed;
  std::array<std::vector<std::string>, 2> messages;
  const std::uint64_t max_age = max_feedback_age_ns();

  std::vector<TessimorMotorFeedbackHealth> entries = collect_motor_feedback_health();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    TessimorMotorFeedbackHealth& entry = entries[i];
    const MotorRecord& record = motors_[i];
    const std::string role(record.descriptor.role);
    const std::uint8_t side = record.descriptor.side;
    // An unknown age (-1) counts as the oldest possible.
    oldest[side] = std::max(oldest[side], static_cast<std::uint64_t>(entry.feedback_age_ns));
    if (entry.state_valid != 0) {
      if (!expect_disabled && entry.status == 0 &&
          !powered_off(record.descriptor.handle, powered_off_copy)) {
        entry.issues |= kEnableMismatch;
        add_unique(faulted, role);
        faulted_handles.push_back(record.descriptor.handle);
      } else if (expect_disabled && entry.status == 1 &&
                 !(allow_enabled_grippers && record.descriptor.gripper != 0)) {
        entry.issues |= kEnableMismatch;
        add_unique(unconfirmed, role);
      }
    }
    if (entry.issues == 0) continue;
    side_ok[side] = false;
    // Non-finite data, fault status and enable mismatch make the failure immediate; missing or
    // stale feedback alone does not.
    if ((entry.issues & (kNotFinite | kFaultStatus | kEnableMismatch)) != 0) immediate = true;
    if ((entry.issues & kFaultStatus) != 0) {
      add_unique(faulted, role);
      faulted_handles.push_back(record.descriptor.handle);
    }
    // While disable is expected, a motor whose state cannot be trusted counts as unconfirmed,
    // because its disable cannot be seen.
    if (expect_disabled &&
        (entry.issues & (kStatsUnavailable | kStale | kStateUnavailable | kNotFinite)) != 0) {
      add_unique(unconfirmed, role);
    }
    // Produces, for example, "CH1/<role> (CAN ID unavailable): motor state unavailable;
    // actual=missing; ...", with several issues joined by commas.
    std::string message = "CH" + std::to_string(side) + "/" + role + " (CAN ID " +
                          (entry.channel_id_valid != 0 ? std::to_string(entry.channel_id)
                                                       : std::string("unavailable")) +
                          "): ";
    std::string parts;
    auto add = [&parts](const std::string& part) {
      if (!parts.empty()) parts += ", ";
      parts += part;
    };
    if ((entry.issues & kStatsUnavailable) != 0) {
      add("feedback statistics unavailable; actual=missing; threshold=valid fresh feedback "
          "required");
    }
    if ((entry.issues & kStale) != 0) {
      add("feedback exceeds maximum age; actual_age_ns=" + std::to_string(entry.feedback_age_ns) +
          "; threshold_age_ns<=" + std::to_string(max_age));
    }
    if ((entry.issues & kStateUnavailable) != 0) {
      add("motor state unavailable; actual=missing; threshold=valid motor state required");
    }
    if ((entry.issues & kNotFinite) != 0) {
      add("motor feedback is not finite; actual={position=" + stream_number(entry.position) +
          ", velocity=" + stream_number(entry.velocity) +
          ", torque=" + stream_number(entry.torque) + "}; threshold=all feedback values finite");
    }
    if ((entry.issues & kFaultStatus) != 0) {
      add("motor fault status reported; actual_status=" + std::to_string(entry.status) +
          "; threshold_status<=1");
    }
    if ((entry.issues & kEnableMismatch) != 0) {
      add(expect_disabled ? "motor is not disabled; actual_status=" + std::to_string(entry.status) +
                                "; threshold_status=0"
                          : std::string("motor unexpectedly disabled; actual_status=0; "
                                        "threshold_status=1"));
    }
    messages[side].push_back(message + parts);
  }
  const TimePoint now = Clock::now();

  auto joined = [](const std::vector<std::string>& list, const char* separator) {
    std::string text;
    for (const std::string& item : list) {
      if (!text.empty()) text += separator;
      text += item;
    }
    return text;
  };

  {
    std::lock_guard lock(state_mutex_);
    // faulted_roles_ is replaced on every call, so a recovered motor drops out.
    // unconfirmed_disable_roles_ changes only on calls that expect disable.
    faulted_roles_ = faulted;
    for (void* handle : faulted_handles) mark_role_faulted_locked(handle);
    if (expect_disabled) unconfirmed_disable_roles_ = unconfirmed;
    std::uint64_t largest = 0;
    for (std::uint8_t side = 0; side < 2; ++side) {
      if (!side_active(side)) continue;
      SideFeedbackStatus& status = side_status_[side];
      status.oldest_feedback_age_ns = static_cast<std::int64_t>(oldest[side]);
      largest = std::max(largest, oldest[side]);
      // A side whose motors are all clean has its failure count reset, but it is healthy only if
      // its transport is also connected and healthy. A side with issues gets its motor messages
      // joined and its failure count raised.
      if (side_ok[side]) {
        status.feedback_failures = 0;
        if (status.connected && status.transport_healthy) {
          status.healthy = true;
          status.message.clear();
        } else {
          status.healthy = false;
        }
      } else {
        status.healthy = false;
        status.message = joined(messages[side], "; ");
        ++status.feedback_failures;
      }
    }
    const bool passed = side_ok[0] == left_active_ && side_ok[1] == right_active_ &&
                        faulted.empty() && transport_ok &&
                        (!expect_disabled || unconfirmed.empty());
    if (passed) {
      // The time is back-dated by the oldest age across active sides. An unknown age never reaches
      // here, because that entry also carries kStatsUnavailable and fails the pass test.
      last_fresh_feedback_time_ =
          now - std::chrono::nanoseconds(static_cast<std::int64_t>(largest));
      feedback_miss_count_ = 0;
      return true;
    }
  }
  // For example, one stale motor while motors are expected enabled gives true; the same while
  // disable is expected gives false.
  if (delay_only != nullptr) *delay_only = !immediate && !expect_disabled;
  for (std::uint8_t side = 0; side < 2; ++side) {
    if (!side_active(side) || side_ok[side] || messages[side].empty()) continue;
    // Per-side messages are appended after any transport text already in error.
    append_part(error, std::string(side_label(side)) +
                           " feedback unhealthy: " + joined(messages[side], "; "));
  }
  // Fallback text for when no per-side message or transport text was produced.
  if (error.empty()) {
    if (!faulted.empty()) {
      error = "motor fault status reported";
    } else {
      error = "not all motors are confirmed disabled";
      if (!unconfirmed.empty()) error += ": " + joined(unconfirmed, ", ");
    }
  }
  return false;
}

// Returns 5 when both sides are wholly affected, and 3 or 4 when only side 0 or only side 1 is.
// Otherwise it returns 1 for one motor with issues, 2 for several and 0 for none. A side is wholly
// affected when its transport is disconnected or unhealthy, or when every motor on it lacks fresh
// data and nothing has arrived for longer than the maximum age. For example, three stale motors on
// side 1, 250 ms since receive, a 100 ms limit and a clean side 0 give 4. health() calls it with
// state_mutex_ held.
int SafetyRuntime::classify_feedback_issue_scope(
    const std::vector<TessimorMotorFeedbackHealth>& entries) const {
  std::array<std::uint32_t, 2> total{0, 0};
  std::array<std::uint32_t, 2> flagged{0, 0};
  std::uint32_t count = 0;
  for (const TessimorMotorFeedbackHealth& entry : entries) {
    // Entries with a side above 1 are skipped and count nowhere.
    if (entry.side > 1) continue;
    ++total[entry.side];
    if (entry.issues == 0) continue;
    ++count;
    // Only missing or stale data counts toward whole-side loss; fault status or non-finite values
    // on every motor do not.
    if ((entry.issues & (kStatsUnavailable | kStale | kStateUnavailable)) != 0) {
      ++flagged[entry.side];
    }
  }
  const std::uint64_t max_age = max_feedback_age_ns();
  std::array<bool, 2> whole{false, false};
  for (std::uint8_t side = 0; side < 2; ++side) {
    if (!side_active(side)) continue;
    const SideFeedbackStatus& status = side_status_[side];
    if (!status.connected || !status.transport_healthy) {
      whole[side] = true;
    } else {
      whole[side] = total[side] > 0 && flagged[side] == total[side] &&
                    static_cast<std::uint64_t>(status.ns_since_receive) > max_age;
    }
  }
  if (whole[0] && whole[1]) return 5;
  if (whole[0]) return 3;
  if (whole[1]) return 4;
  if (count == 1) return 1;
  if (count >= 2) return 2;
  return 0;
}

// Throws for a side that is out of range or inactive. Otherwise it raises the global miss count
// and the side's failure count and marks the side unhealthy with the message. The side stays
// unhealthy until a later refresh_feedback_health pass finds it clean with healthy transport.
void SafetyRuntime::report_feedback_failure(std::uint8_t side, const std::string& message) {
  if (side > 1 || !side_active(side)) {
    throw std::invalid_argument("feedback side is not active");
  }
  std::lock_guard lock(state_mutex_);
  ++feedback_miss_count_;
  SideFeedbackStatus& status = side_status_[side];
  ++status.feedback_failures;
  status.healthy = false;
  status.message = message;
}

}  // namespace tessimor
