/*
 * Discovers the motors of one controller. Candidates are checked first. Each active candidate gets
 * a motor handle, and these are registered together under the lifecycle and motors mutexes; then
 * the polling thread starts, so replies reach those handles. Up to retry_count + 1 rounds then
 * request feedback from the motors not yet confirmed and wait for fresh feedback. A reply whose
 * identity matches confirms the candidate. Optional candidates that stay silent are dropped. A
 * missing required one removes every motor this call registered and throws, while success fixes
 * the motor set.
 */
#include <set>
#include <stdexcept>

#include "motor_drive_layer/controller.h"
#include "motor_drive_layer/pacing_bus.h"

namespace damiao {
namespace {

using Clock = std::chrono::steady_clock;

// A candidate not yet confirmed. It holds its index into the results and its motor's feedback
// count at registration, so only feedback that arrives later counts as fresh.
struct PendingCandidate {
  std::size_t result_index;
  std::uint64_t baseline;
};

// Roles must be unique across all candidates, disabled ones included. Model, motor ID and feedback
// ID are checked only for candidates that are not disabled, so a disabled candidate may repeat an
// active one's IDs.
void validate_candidates(const std::vector<MotorCandidate>& candidates) {
  std::set<std::string> roles;
  std::set<std::uint16_t> motor_ids;
  std::set<std::uint16_t> feedback_ids;
  for (const MotorCandidate& candidate : candidates) {
    if (candidate.role.empty()) {
      throw std::invalid_argument("motor discovery candidate role is empty");
    }
    if (!roles.insert(candidate.role).second) {
      throw std::invalid_argument("duplicate motor discovery role: " + candidate.role);
    }
    // The raw value is checked because a cast can put any number into the enum; only 1..3 pass.
    const auto policy = static_cast<std::uint8_t>(candidate.presence_policy);
    if (policy < 1 || policy > 3) {
      throw std::invalid_argument("invalid presence policy for role " + candidate.role);
    }
    if (candidate.presence_policy == PresencePolicy::kDisabled) continue;
    if (candidate.model.empty()) {
      throw std::invalid_argument("motor model is empty for role " + candidate.role);
    }
    if (!motor_ids.insert(candidate.motor_id).second) {
      throw std::invalid_argument("duplicate active motor_id in discovery: " +
                                  std::to_string(candidate.motor_id));
    }
    if (!feedback_ids.insert(candidate.feedback_id).second) {
      throw std::invalid_argument("duplicate active feedback_id in discovery: " +
                                  std::to_string(candidate.feedback_id));
    }
  }
}

/// Whether the motor that answered is the candidate: its feedback ID and payload ID, or the
/// alternative 0x200 | ID a default-configured motor may answer on.
bool identity_matches(const MotorDiscoveryResult& result, const MotorState& state) {
  // Only the low four bits of motor_id are compared with can_id. Example: motor_id 0x03 with
  // feedback_id 0x13 accepts arbitration ID 0x13 or 0x203, while with feedback_id 0x23 it accepts
  // only 0x23.
  const std::uint32_t low_nibble = result.motor_id & 0x0Fu;
  if (state.can_id != low_nibble) return false;
  return state.arbitration_id == result.feedback_id ||
         (result.feedback_id == (0x10u | low_nibble) &&
          state.arbitration_id == (0x200u | low_nibble));
}

}  // namespace

std::vector<MotorDiscoveryResult> Controller::discover_damiao_motors(
    const std::vector<MotorCandidate>& candidates, std::chrono::milliseconds timeout,
    std::uint32_t retry_count) {
  // Zero and negative timeouts are refused here, before anything is registered.
  if (timeout < std::chrono::milliseconds(1)) {
    throw std::invalid_argument("motor discovery timeout must be positive");
  }
  if (retry_count > 10)
    throw std::invalid_argument("motor discovery retry_count must be in 0..=10");
  validate_candidates(candidates);

  // results keeps one entry per candidate in input order, disabled ones too. active_ids lists
  // exactly the motors this call registers, so every failure path can remove them and no others.
  std::vector<MotorDiscoveryResult> results;
  std::vector<std::uint16_t> active_ids;
  for (const MotorCandidate& candidate : candidates) {
    MotorDiscoveryResult& result = results.emplace_back();
    result.role = candidate.role;
    result.motor_id = candidate.motor_id;
    result.feedback_id = candidate.feedback_id;
    result.model = candidate.model;
    result.presence_policy = candidate.presence_policy;
    if (candidate.presence_policy == PresencePolicy::kDisabled) {
      result.reason = "disabled by policy";
      continue;
    }
    result.motor = std::make_shared<MotorHandle>(pacing_bus_, candidate.motor_id,
                                                 candidate.feedback_id, candidate.model);
    active_ids.push_back(candidate.motor_id);
  }

  std::vector<PendingCandidate> pending;
  {
    // The lifecycle mutex is held over registration and the start of polling, so close_bus cannot
    // run between them; the motors mutex is taken inside it, which is the documented lock order.
    std::lock_guard lifecycle(lifecycle_mutex_);
    if (closed_) throw std::runtime_error(name_ + " is closed");
    {
      std::lock_guard lock(motors_mutex_);
      if (discovery_finalized_) {
        throw std::logic_error("motor discovery is already finalized for this connection");
      }
      if (!motors_.empty()) {
        throw std::logic_error("motor discovery must run before adding individual motors");
      }
      for (std::size_t i = 0; i < results.size(); ++i) {
        if (!results[i].motor) continue;
        motors_.emplace(results[i].motor_id, results[i].motor);
        // The baseline is read before any request is sent.
        pending.push_back({i, results[i].motor->feedback_stats().feedback_count});
      }
    }
    // If every candidate is disabled, nothing is registered and polling is not started. The loop
    // below then does nothing, and discovery still fixes an empty motor set.
    if (!pending.empty()) {
      try {
        start_polling();
      } catch (...) {
        // A failed start removes the registered motors, so the map is empty again for a later
        // call.
        remove_motors(active_ids);
        throw;
      }
    }
  }

  std::string missing_required;
  try {
    const std::uint32_t attempts = retry_count + 1;
    for (std::uint32_t attempt = 1; attempt <= attempts && !pending.empty(); ++attempt) {
      // Each attempt gets one deadline shared by all its waits, and every request goes out before
      // the first wait. An attempt therefore lasts about `timeout` in total, not per motor.
      // Example: 50 ms with retry_count 2 allows at most three attempts, about 150 ms.
      const auto deadline = Clock::now() + timeout;
      for (const PendingCandidate& candidate : pending) {
        results[candidate.result_index].motor->request_feedback();
      }
      std::vector<PendingCandidate> still_pending;
      for (const PendingCandidate& candidate : pending) {
        MotorDiscoveryResult& result = results[candidate.result_index];
        if (!result.motor->wait_for_feedback_after(candidate.baseline, deadline)) {
          result.reason = "fresh feedback timed out on attempt " + std::to_string(attempt) +
                          " of " + std::to_string(attempts);
          still_pending.push_back(candidate);
          continue;
        }
        const auto state = result.motor->latest_state();
        // Fresh feedback that left no state counts as a mismatch.
        if (state && identity_matches(result, *state)) {
          result.outcome = DiscoveryOutcome::kConfirmed;
          result.reason.clear();
          continue;
        }
        result.reason = "received feedback with mismatched identity; expected motor_id=" +
                        std::to_string(result.motor_id) +
                        " feedback_id=" + std::to_string(result.feedback_id);
        if (state) {
          result.reason += ", got can_id=" + std::to_string(state->can_id) +
                           " arbitration_id=" + std::to_string(state->arbitration_id);
        }
        still_pending.push_back(candidate);
      }
      // Only unconfirmed candidates take part in the next attempt; the loop ends early once none
      // remain.
      pending = std::move(still_pending);
    }

    std::vector<std::uint16_t> dropped_optional;
    for (const PendingCandidate& candidate : pending) {
      MotorDiscoveryResult& result = results[candidate.result_index];
      if (result.presence_policy == PresencePolicy::kOptional) {
        dropped_optional.push_back(result.motor_id);
        // The caller gets no handle for a dropped optional candidate, and the controller forgets
        // it below.
        result.motor.reset();
      } else {
        missing_required += " " + result.role + " (motor_id=" + std::to_string(result.motor_id) +
                            ", feedback_id=" + std::to_string(result.feedback_id) +
                            ", reason=" + result.reason + ")";
      }
    }
    remove_motors(dropped_optional);
  } catch (...) {
    // An exception while requesting or waiting undoes the whole registration.
    remove_motors(active_ids);
    throw;
  }

  if (missing_required.empty()) {
    std::lock_guard lock(motors_mutex_);
    // Set under the motors mutex, so later discovery and add_damiao_motor calls are refused.
    discovery_finalized_ = true;
    return results;
  }
  // A failure leaves no motor registered and the set not fixed, so discovery may run again.
  remove_motors(active_ids);
  throw std::runtime_error("motor discovery failed on " + name_ +
                           "; missing required motors:" + missing_required);
}

}  // namespace damiao
