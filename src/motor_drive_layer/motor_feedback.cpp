/*
 * Handles the receive side of a MotorHandle. accepts_frame filters frames on the motor's feedback
 * identifiers, then process_feedback_frame files register replies into per-register caches under
 * register_mutex_. It decodes any other frame into the latest state under state_mutex_, refusing
 * position jumps larger than the elapsed time allows. Refusals are counted under integrity_mutex_.
 * Readers take copies under state_mutex_, and request_fresh_state pairs a feedback request with a
 * wait on feedback_cv_ until the accepted-frame count passes its value from before the request.
 */
#include <algorithm>
#include <cmath>
#include <sstream>

#include "motor_drive_layer/motor_handle.h"

namespace damiao {
namespace {

/// A position may move at least this far between two frames (rad): encoder noise and the
/// quantisation of one feedback step.
constexpr float kMinimumAllowedJump = 0.15f;
// Added to the speed-based allowance so that very short intervals still permit a small step.
constexpr float kJumpMargin = 0.03f;

// A register reply carries its four value bytes in payload bytes 4 to 7.
std::array<std::uint8_t, 4> value_bytes(const CanFrame& frame) {
  return {frame.data[4], frame.data[5], frame.data[6], frame.data[7]};
}

std::string jump_message(const CanFrame& frame, std::uint8_t can_id, float previous, float position,
                         float actual, float allowed, float elapsed_s) {
  std::ostringstream message;
  message << "rejected implausible feedback position jump: channel=" << unsigned{frame.channel}
          << ", arbitration_id=0x" << std::hex << frame.id << std::dec
          << ", can_id=" << unsigned{can_id} << ", previous_position=" << double{previous}
          << ", position=" << double{position} << ", actual_delta=" << double{actual}
          << ", allowed_delta=" << double{allowed} << ", elapsed_s=" << double{elapsed_s};
  return message.str();
}

}  // namespace

bool MotorHandle::accepts_frame(const CanFrame& frame) const {
  if (frame.extended) return false;
  const std::uint32_t low_nibble = motor_id_ & 0x0Fu;
  // Some firmware answers on 0x200 | ID when the feedback ID is the default 0x10 | ID.
  const bool alternative_id =
      frame.id == (0x200u | low_nibble) && feedback_id_ == (0x10u | low_nibble);
  if (frame.id != feedback_id_ && !alternative_id) return false;

  // A short frame is counted with payload ID 0, since its bytes are not read.
  if (frame.len != 8) {
    record_feedback_rejection(FeedbackRejectionReason::kShortFrame, frame, 0, 0, 0, 0,
                              "feedback frame is shorter than the required 8-byte Damiao payload");
    return false;
  }
  // A register reply names the full 16-bit motor ID in bytes 0 (low) and 1 (high), while feedback
  // carries only the low nibble in byte 0. For motor 0x102, a reply starting 0x02 0x01 gives
  // 0x0102, and feedback is compared as 0x2 against 0x2.
  const bool register_reply = is_register_reply(frame.data);
  const std::uint16_t payload_id =
      register_reply ? static_cast<std::uint16_t>(frame.data[1] * 256 + frame.data[0])
                     : static_cast<std::uint16_t>(frame.data[0] & 0x0F);
  const std::uint16_t expected =
      register_reply ? motor_id_ : static_cast<std::uint16_t>(low_nibble);
  if (payload_id == expected) return true;
  record_feedback_rejection(FeedbackRejectionReason::kPayloadIdMismatch, frame, payload_id, 0, 0, 0,
                            "feedback arbitration ID matched but payload CAN ID did not match the "
                            "MotorHandle");
  return false;
}

void MotorHandle::process_feedback_frame(const CanFrame& frame) {
  // Register replies bypass feedback decoding and the jump check. Any code other than the read
  // code is treated as a write acknowledgement.
  if (is_register_reply(frame.data)) {
    const std::uint8_t register_number = frame.data[3];
    const RegisterEntry entry{value_bytes(frame), std::chrono::steady_clock::now()};
    std::lock_guard lock(register_mutex_);
    if (frame.data[2] == kRegisterReadCode) {
      ReadReplies& replies = read_replies_[register_number];
      // A reply owed to an earlier read is dropped once and the debt is cleared, so the next reply
      // of this register answers the waiting read.
      if (replies.late_reply_owed(entry.received)) {
        replies.late_reply_due_by.reset();
        ++replies.replies_discarded;
      } else {
        replies.latest = entry;
        ++replies.replies_taken;
      }
    } else {
      write_acks_[register_number] = entry;
      // The per-register counter lets wait_for_write_ack tell an acknowledgement that came after
      // its baseline from older ones.
      ++write_ack_counts_[register_number];
    }
    return;
  }

  const FeedbackFields fields = decode_feedback(ranges_, frame.data);
  const auto now = std::chrono::steady_clock::now();
  std::unique_lock lock(state_mutex_);
  // The jump check needs a previously accepted state, so the first frame is always accepted.
  if (latest_state_ && last_feedback_) {
    const auto elapsed_ns = std::chrono::nanoseconds(now - *last_feedback_).count();
    const float elapsed_s =
        std::max(0.0f, static_cast<float>(static_cast<double>(elapsed_ns) / 1e9));
    // Assumed top speed is the larger of 1.5 times the model's velocity limit and 4 times the
    // faster of the new and previous reported velocities. For example, with a limit of 30 rad/s,
    // slow readings and 2 ms elapsed, the allowance is 45 × 0.002 + 0.03 = 0.12 rad, which is
    // raised to the 0.15 floor.
    const float fastest =
        std::max(1.5f * std::fabs(ranges_.velocity_max),
                 4.0f * std::max(std::fabs(fields.velocity), std::fabs(latest_state_->velocity)));
    float allowed = fastest * elapsed_s + kJumpMargin;
    // The negated comparison also replaces a NaN allowance with the floor.
    if (!(allowed > kMinimumAllowedJump)) allowed = kMinimumAllowedJump;
    const float previous = latest_state_->position;
    const float actual = std::fabs(fields.position - previous);
    // A refused frame leaves the state and last_feedback_ unchanged, so the next frame's elapsed
    // time, and with it the allowance, keeps growing from the last accepted one.
    if (actual > allowed) {
      // The state lock is released before the integrity mutex is taken, so the two are not held
      // together here.
      lock.unlock();
      record_feedback_rejection(FeedbackRejectionReason::kImplausibleJump, frame, fields.can_id,
                                fields.position, previous, allowed,
                                jump_message(frame, fields.can_id, previous, fields.position,
                                             actual, allowed, elapsed_s));
      return;
    }
  }

  MotorState& state = latest_state_.emplace();
  state.can_id = fields.can_id;
  state.arbitration_id = frame.id;
  state.status = fields.status;
  state.position = fields.position;
  state.velocity = fields.velocity;
  state.torque = fields.torque;
  state.mos_temperature = fields.mos_temperature;
  state.rotor_temperature = fields.rotor_temperature;
  last_feedback_ = now;
  ++feedback_count_;
  lock.unlock();
  // Waiters are woken after the unlock, so they can take state_mutex_ at once.
  feedback_cv_.notify_all();
}

void MotorHandle::record_feedback_rejection(FeedbackRejectionReason reason, const CanFrame& frame,
                                            std::uint16_t payload_can_id, float position,
                                            float previous_position, float allowed_delta,
                                            const std::string& message) const {
  std::lock_guard lock(integrity_mutex_);
  ++integrity_.rejected_total;
  switch (reason) {
    case FeedbackRejectionReason::kShortFrame:
      ++integrity_.rejected_short_frames;
      break;
    case FeedbackRejectionReason::kPayloadIdMismatch:
      ++integrity_.rejected_id_mismatches;
      break;
    case FeedbackRejectionReason::kImplausibleJump:
      ++integrity_.rejected_position_jumps;
      break;
    case FeedbackRejectionReason::kNone:
      break;
  }
  integrity_.last_reason = reason;
  integrity_.last_channel = frame.channel;
  integrity_.last_arbitration_id = frame.id;
  integrity_.expected_feedback_id = feedback_id_;
  integrity_.payload_can_id = payload_can_id;
  integrity_.expected_motor_id = motor_id_;
  integrity_.position = position;
  integrity_.previous_position = previous_position;
  integrity_.allowed_delta = allowed_delta;
  integrity_.last_message = message;
}

std::optional<MotorState> MotorHandle::latest_state() const {
  std::lock_guard lock(state_mutex_);
  return latest_state_;
}

MotorStateSnapshot MotorHandle::state_snapshot() const {
  std::lock_guard lock(state_mutex_);
  // Read under the lock so that a frame accepted meanwhile cannot make the age negative.
  const auto now = std::chrono::steady_clock::now();
  MotorStateSnapshot snapshot;
  snapshot.state = latest_state_;
  snapshot.stats.has_feedback = last_feedback_.has_value();
  snapshot.stats.feedback_count = feedback_count_;
  if (last_feedback_) {
    // age_ns stays 0 when no feedback has been accepted yet.
    snapshot.stats.age_ns = std::chrono::nanoseconds(now - *last_feedback_).count();
  }
  return snapshot;
}

// Going through state_snapshot reads the count and the age under one lock.
FeedbackStats MotorHandle::feedback_stats() const { return state_snapshot().stats; }

FeedbackIntegrityStats MotorHandle::feedback_integrity_stats() const {
  std::lock_guard lock(integrity_mutex_);
  return integrity_;
}

void MotorHandle::request_feedback() {
  send_raw(kServiceId, pack_service(motor_id_, kFeedbackRequestCode));
}

bool MotorHandle::wait_for_feedback_after(std::uint64_t baseline,
                                          std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(state_mutex_);
  // The predicate guards against spurious wakeups. At the deadline, the result is the predicate's
  // value then, so a frame accepted just in time still returns true.
  return feedback_cv_.wait_until(lock, deadline, [&] { return feedback_count_ > baseline; });
}

std::optional<MotorState> MotorHandle::request_fresh_state(std::chrono::milliseconds timeout) {
  const auto start = std::chrono::steady_clock::now();
  // The baseline is taken before the request, so an answer accepted before the wait starts still
  // counts.
  const std::uint64_t baseline = feedback_stats().feedback_count;
  request_feedback();
  if (!wait_for_feedback_after(baseline, start + timeout)) return std::nullopt;
  // This is read after the wait and may already be a later frame than the one that ended it.
  return latest_state();
}

}  // namespace damiao
