#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "motor_drive_layer/motor_handle.h"
#include "motor_drive_layer/register_table.h"

namespace damiao {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr int kWriteAttempts = 3;
constexpr milliseconds kWriteRetryPause{20};
constexpr milliseconds kCachePollPeriod{1};
constexpr int kModeVerifyPasses = 3;
constexpr std::uint8_t kRegisterCanTimeout = 9;
constexpr std::uint8_t kRegisterControlMode = 10;
constexpr std::uint8_t kRegisterPosition = 80;

void validate_register(std::uint8_t number, RegisterDataType data_type, bool writing) {
  const auto info = register_info(number);
  const std::string number_text = std::to_string(unsigned{number});
  if (!info) throw std::invalid_argument("unknown Damiao register: " + number_text);
  if (writing && !info->writable) {
    throw std::invalid_argument("Damiao register is read-only: " + number_text);
  }
  if (info->data_type != data_type) {
    throw std::invalid_argument("Damiao register has a different data type: " + number_text);
  }
}

bool is_timeout(const std::runtime_error& error) {
  return std::string_view(error.what()).find("timed out") != std::string_view::npos;
}

/// The deadline and budgets of one control-mode switch.
class ModeSwitchClock {
 public:
  explicit ModeSwitchClock(milliseconds timeout)
      : deadline_(Clock::now() + timeout),
        read_budget_(std::clamp(timeout / 4, milliseconds(2), milliseconds(100))),
        position_budget_(std::clamp(timeout / 6, milliseconds(2), milliseconds(30))) {}

  /// Whole milliseconds left (truncated, at least 1), empty once the deadline has passed.
  std::optional<milliseconds> remaining() const {
    const auto now = Clock::now();
    if (now >= deadline_) return std::nullopt;
    return std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(deadline_ - now));
  }

  milliseconds read_budget() const { return read_budget_; }
  milliseconds position_budget() const { return position_budget_; }

  /// Gives the motor time to apply a mode write while keeping a read budget for verifying.
  void settle() const {
    const auto left = remaining();
    if (left && *left > read_budget_) {
      std::this_thread::sleep_for(std::min(*left - read_budget_, milliseconds(20)));
    }
  }

 private:
  Clock::time_point deadline_;
  milliseconds read_budget_;
  milliseconds position_budget_;
};

std::string verify_failed(std::uint32_t expected, std::uint32_t actual) {
  return "control mode verify failed: expected " + std::to_string(expected) + ", got " +
         std::to_string(actual);
}

}  // namespace

float MotorHandle::get_register_f32(std::uint8_t register_number, milliseconds timeout) {
  validate_register(register_number, RegisterDataType::kFloat32, false);
  return float_from_bytes(wait_for_register(register_number, timeout));
}

std::uint32_t MotorHandle::get_register_u32(std::uint8_t register_number, milliseconds timeout) {
  validate_register(register_number, RegisterDataType::kUint32, false);
  return uint32_from_bytes(wait_for_register(register_number, timeout));
}

std::array<std::uint8_t, 4> MotorHandle::wait_for_register(std::uint8_t register_number,
                                                           milliseconds timeout) {
  const auto start = Clock::now();
  const auto request = pack_service(motor_id_, kRegisterReadCode, register_number);
  ReadReplies before;
  {
    std::lock_guard lock(register_mutex_);
    before = read_replies_[register_number];
  }
  const bool owed_before = before.late_reply_owed(start);
  auto last_request = start;
  send_raw(kServiceId, request);
  std::uint64_t requests_sent = 1;
  std::uint64_t discarded_seen = before.replies_discarded;
  bool last_look = false;
  for (;;) {
    bool ask_again = false;
    bool timed_out = false;
    {
      std::lock_guard lock(register_mutex_);
      ReadReplies& replies = read_replies_[register_number];
      // A reply cached before this read started answers an earlier request.
      if (replies.latest && replies.latest->received >= start) {
        // Fewer replies than requests since this read started (counting the one owed before it):
        // a reply may still come, late for any later read. Whether it is the one owed before or
        // one of this read's cannot be told, so it stays owed only as long as the one before: a
        // reply lost for good must not be owed anew by every read that follows.
        const std::uint64_t arrived = (replies.replies_taken - before.replies_taken) +
                                      (replies.replies_discarded - before.replies_discarded);
        const bool missing = requests_sent + (owed_before ? 1 : 0) > arrived;
        replies.late_reply_due_by = missing ? before.late_reply_due_by : std::nullopt;
        return replies.latest->value;
      }
      // The discarded reply may have been this read's own answer (the late one never came).
      ask_again = replies.replies_discarded != discarded_seen;
      discarded_seen = replies.replies_discarded;
      timed_out = Clock::now() >= start + timeout;
      if (timed_out && last_look) {
        // The reply to the last request is owed for the read's timeout plus the grace from that
        // request, unless one owed before is expected even longer.
        const auto due_by = last_request + timeout + kLateRegisterReplyGrace;
        replies.late_reply_due_by = std::max(replies.late_reply_due_by.value_or(due_by), due_by);
        throw std::runtime_error("register read timed out");
      }
    }
    if (timed_out) {
      take_waiting_frames();
      last_look = true;
      continue;
    }
    if (ask_again) {
      last_request = Clock::now();
      send_raw(kServiceId, request);
      ++requests_sent;
    }
    std::this_thread::sleep_for(kCachePollPeriod);
  }
}

std::uint64_t MotorHandle::write_register_raw(std::uint8_t register_number,
                                              const std::array<std::uint8_t, 4>& value) {
  std::uint64_t baseline = 0;
  {
    std::lock_guard lock(register_mutex_);
    baseline = write_ack_counts_[register_number];
  }
  send_raw(kServiceId, pack_service(motor_id_, kRegisterWriteCode, register_number, value));
  return baseline;
}

void MotorHandle::wait_for_write_ack(std::uint8_t register_number,
                                     const std::array<std::uint8_t, 4>& expected,
                                     std::uint64_t baseline, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (bool last_look = false;;) {
    {
      std::lock_guard lock(register_mutex_);
      const auto count = write_ack_counts_.find(register_number);
      const auto ack = write_acks_.find(register_number);
      if (count != write_ack_counts_.end() && count->second > baseline &&
          ack != write_acks_.end()) {
        if (ack->second.value == expected) return;
        throw std::runtime_error("register write ack mismatched expected value");
      }
    }
    if (Clock::now() >= deadline) {
      if (last_look) throw std::runtime_error("register write ack timed out");
      take_waiting_frames();
      last_look = true;
      continue;
    }
    std::this_thread::sleep_for(kCachePollPeriod);
  }
}

void MotorHandle::take_waiting_frames() {
  // A reply that reached the host before the deadline counts, even when the host has not run
  // the receiving thread since: a starved host must not pass for a silent motor.
  if (take_waiting_frames_) take_waiting_frames_();
}

void MotorHandle::write_register_f32(std::uint8_t register_number, float value) {
  validate_register(register_number, RegisterDataType::kFloat32, true);
  write_register_checked(register_number, float_bytes(value));
}

void MotorHandle::write_register_u32(std::uint8_t register_number, std::uint32_t value) {
  validate_register(register_number, RegisterDataType::kUint32, true);
  write_register_checked(register_number, uint32_bytes(value));
}

void MotorHandle::write_register_checked(std::uint8_t register_number,
                                         const std::array<std::uint8_t, 4>& value) {
  for (int attempt = 1;; ++attempt) {
    // A failing send is a bus fault, not a lost reply: it propagates without a retry.
    const std::uint64_t baseline = write_register_raw(register_number, value);
    try {
      wait_for_write_ack(register_number, value, baseline, kRegisterWriteAckTimeout);
      return;
    } catch (const std::runtime_error& error) {
      if (attempt == kWriteAttempts) throw std::runtime_error(error.what());
    }
    std::this_thread::sleep_for(kWriteRetryPause);
  }
}

void MotorHandle::store_parameters() {
  const auto state = request_fresh_state(milliseconds(50));
  // The motor only stores its flash safely while it is not driving.
  if (!state || state->status != 0) {
    disable();
    std::this_thread::sleep_for(milliseconds(20));
  }
  send_raw(kServiceId, pack_service(motor_id_, kStoreParametersCode, 0x01));
  std::this_thread::sleep_for(milliseconds(30));
}

void MotorHandle::set_can_timeout_ms(std::uint32_t milliseconds_value) {
  const std::uint64_t ticks = std::uint64_t{milliseconds_value} * 20;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  write_register_u32(kRegisterCanTimeout, static_cast<std::uint32_t>(std::min(ticks, kMax)));
}

void MotorHandle::ensure_mode(std::uint32_t mode, milliseconds timeout) {
  if (mode < kModeMit || mode > kModeForcePos) {
    throw std::invalid_argument("Damiao mode must be 1(MIT) / 2(POS_VEL) / 3(VEL) / 4(FORCE_POS)");
  }
  if (timeout < milliseconds(1)) throw std::runtime_error("control mode switch timed out");
  const ModeSwitchClock clock(timeout);
  std::string last_error;

  // Reads register 10: true when it holds `mode`; absorbs wrong values and read timeouts into
  // last_error.
  const auto mode_verified = [&](milliseconds budget) {
    try {
      const std::uint32_t current = get_register_u32(kRegisterControlMode, budget);
      if (current == mode) return true;
      last_error = verify_failed(mode, current);
    } catch (const std::runtime_error& error) {
      if (!is_timeout(error)) throw;
      last_error = error.what();
    }
    return false;
  };

  const auto initial = clock.remaining();
  if (!initial) {
    throw std::runtime_error("control mode switch timed out before register 10 could be read");
  }
  if (mode_verified(std::min(clock.read_budget(), *initial))) return;

  // Hold the present position through the switch; VEL needs no position.
  float position = 0;
  bool position_read = false;
  if (mode != kModeVel) {
    if (const auto left = clock.remaining()) {
      try {
        const float value =
            get_register_f32(kRegisterPosition, std::min(clock.position_budget(), *left));
        // A non-finite reading cannot be sent as a hold target.
        if (std::isfinite(value)) {
          position = value;
          position_read = true;
        }
      } catch (const std::runtime_error&) {
      }
    }
  }

  // Neutral commands in every mode, so that whichever mode the motor lands in holds still.
  const auto ignore_errors = [](auto&& send) {
    try {
      send();
    } catch (const std::exception&) {
    }
  };
  ignore_errors([&] { send_vel(0); });
  ignore_errors([&] { send_pos_vel(position, 0); });
  ignore_errors([&] { send_force_pos(position, 0, 0); });
  ignore_errors([&] { send_mit(position, 0, 0, 0, 0); });

  const auto write_settle_hold = [&] {
    write_register_u32(kRegisterControlMode, mode);
    clock.settle();
    switch (mode) {
      case kModeMit:
        send_mit(position, 0, 0, 0, 0);
        break;
      case kModePosVel:
        if (position_read) send_pos_vel(position, 0);
        break;
      case kModeVel:
        send_vel(0);
        break;
      case kModeForcePos:
        if (position_read) send_force_pos(position, 0, 0);
        break;
    }
  };

  write_settle_hold();
  for (int pass = 1;; ++pass) {
    const auto left = clock.remaining();
    // The first verification reads even when the write used up the deadline: the reading from
    // before the write must not decide whether the switch took.
    if (!left && pass > 1) throw std::runtime_error(last_error);
    if (mode_verified(left ? std::min(clock.read_budget(), *left) : clock.read_budget())) return;
    if (pass == kModeVerifyPasses) throw std::runtime_error(last_error);
    write_settle_hold();
  }
}

}  // namespace damiao
