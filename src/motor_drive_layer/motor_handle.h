#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "motor_drive_layer/can_bus.h"
#include "motor_drive_layer/damiao_frames.h"

namespace damiao {

/// Decoded feedback of one motor.
struct MotorState {
  std::uint8_t can_id = 0;           ///< payload byte 0 bits 3-0
  std::uint32_t arbitration_id = 0;  ///< identifier the frame came on
  std::uint8_t status = 0;           ///< payload byte 0 bits 7-4, as the motor reports it
  float position = 0;                ///< rad
  float velocity = 0;                ///< rad/s
  float torque = 0;                  ///< N·m
  float mos_temperature = 0;
  float rotor_temperature = 0;
};

/// Accepted-feedback statistics of one motor.
struct FeedbackStats {
  bool has_feedback = false;
  std::uint64_t feedback_count = 0;  ///< accepted feedback frames
  std::int64_t age_ns = 0;           ///< since the last accepted feedback; 0 without one
};

/// Latest state and statistics taken under one lock.
struct MotorStateSnapshot {
  std::optional<MotorState> state;
  FeedbackStats stats;
};

/// Why a frame on a motor's feedback identifier was refused.
enum class FeedbackRejectionReason : std::uint8_t {
  kNone = 0,
  kShortFrame = 1,         ///< fewer than 8 bytes
  kPayloadIdMismatch = 2,  ///< the payload names another motor
  kImplausibleJump = 3,    ///< position moved further than the motor could have
};

/// Counters of rejected frames and the details of the most recent one.
struct FeedbackIntegrityStats {
  std::uint64_t rejected_total = 0;
  std::uint64_t rejected_short_frames = 0;
  std::uint64_t rejected_id_mismatches = 0;
  std::uint64_t rejected_position_jumps = 0;
  FeedbackRejectionReason last_reason = FeedbackRejectionReason::kNone;
  std::uint8_t last_channel = kUnsetChannel;
  std::uint32_t last_arbitration_id = 0;
  std::uint16_t expected_feedback_id = 0;
  std::uint16_t payload_can_id = 0;
  std::uint16_t expected_motor_id = 0;
  float position = 0;           ///< rad, of the rejected jump
  float previous_position = 0;  ///< rad, the last accepted one
  float allowed_delta = 0;      ///< rad
  std::string last_message;
};

/// Damiao control modes, the numbering of register 10.
inline constexpr std::uint32_t kModeMit = 1;
inline constexpr std::uint32_t kModePosVel = 2;
inline constexpr std::uint32_t kModeVel = 3;
inline constexpr std::uint32_t kModeForcePos = 4;

/// How long a register write waits for each acknowledgement.
inline constexpr std::chrono::milliseconds kRegisterWriteAckTimeout{50};

/// How long, beyond the read's own timeout, a reply to a register read request that went
/// unanswered is still expected: until then the register's next reply is taken as that late one
/// and discarded; after it the reply counts as lost and replies answer reads again.
///
/// A motor answers within about a millisecond; a reply comes later only when the bus is busy or
/// the receiving thread stalled, and how late that makes it does not depend on how long the read
/// chose to wait (ensure_mode reads wait as little as 2 ms), so the grace is a fixed time. Half a
/// second covers such delays with room to spare (the tests hold replies back by up to 320 ms after
/// the request of a read that timed out after 20 ms) and bounds what a lost reply costs: only reads
/// within it ask twice.
inline constexpr std::chrono::milliseconds kLateRegisterReplyGrace{500};

/// One Damiao motor on one CAN bus: builds its frames, takes its feedback and register replies
/// (from the controller's receiving thread) and keeps its latest state. Created by
/// Controller::add_damiao_motor and held by std::shared_ptr.
///
/// Any thread may send. enable, disable, set_zero_position and store_parameters must not run
/// on one handle from two threads at once. Send failures are the bus's exceptions, unchanged.
class MotorHandle {
 public:
  /// Throws std::invalid_argument "motor model is not installed in vesko_v1_0: <model>" for a
  /// model other than "4310", "4340P" and "8009". Sends nothing.
  ///
  /// `take_waiting_frames`, when set, hands every frame already waiting on the bus to its motor
  /// (the controller's drain); a register read or write about to give up calls it once and looks
  /// again, so that a reply that reached the host in time counts even when the host was slow to
  /// run the receiving thread. It must not throw and must not be called with a mutex of this
  /// handle held.
  MotorHandle(std::shared_ptr<CanBus> bus, std::uint16_t motor_id, std::uint16_t feedback_id,
              std::string model, std::function<void()> take_waiting_frames = {});

  MotorHandle(const MotorHandle&) = delete;
  MotorHandle& operator=(const MotorHandle&) = delete;

  std::uint16_t motor_id() const { return motor_id_; }
  std::uint16_t feedback_id() const { return feedback_id_; }
  const std::string& model() const { return model_; }

  // ---- Sending -------------------------------------------------------------------------------

  /// One standard 8-byte frame with `arbitration_id` and `data`, channel unset.
  void send_raw(std::uint32_t arbitration_id, const Payload& data);
  /// send_raw on the motor ID.
  void send_to_motor(const Payload& data);
  /// send_raw on motor ID + `offset`.
  void send_mode_frame(std::uint32_t offset, const Payload& data);

  /// Enables the motor; clears the disabled flag once the frame was sent.
  void enable();
  /// Disables the motor; sets the disabled flag once the frame was sent.
  void disable();
  /// Sends the clear-error frame; the disabled flag stays.
  void clear_error();
  /// Sets the motor's zero at its present position, then sleeps 20 ms. Throws
  /// std::invalid_argument unless the last enable or disable sent was a disable.
  void set_zero_position();

  /// MIT command (rad, rad/s, kp, kd, N·m), saturated to the model's ranges. Throws
  /// std::invalid_argument for a non-finite value and sends nothing.
  void send_mit(float position, float velocity, float kp, float kd, float torque);
  /// POS_VEL command (rad, rad/s). Throws std::invalid_argument for a non-finite value.
  void send_pos_vel(float position, float velocity);
  /// VEL command (rad/s). Throws std::invalid_argument for a non-finite value.
  void send_vel(float velocity);
  /// FORCE_POS command (rad, rad/s, current limit as a fraction of full scale). Throws
  /// std::invalid_argument for a non-finite value.
  void send_force_pos(float position, float velocity, float current);

  // ---- Receiving (controller's receive mutex held) -------------------------------------------

  /// Whether `frame` is this motor's: its feedback ID (or 0x200 | low nibble of the motor ID
  /// when the feedback ID is 0x10 | that nibble), 8 bytes and the motor's payload ID. Records a
  /// short frame or an ID mismatch on a matching identifier.
  bool accepts_frame(const CanFrame& frame) const;

  /// Stores a register reply, or decodes feedback, rejects an implausible position jump and
  /// otherwise makes it the latest state and wakes the waiters. Only for accepted frames.
  void process_feedback_frame(const CanFrame& frame);

  /// Counts a rejection of `reason` and keeps its details. Integrity mutex.
  void record_feedback_rejection(FeedbackRejectionReason reason, const CanFrame& frame,
                                 std::uint16_t payload_can_id, float position,
                                 float previous_position, float allowed_delta,
                                 const std::string& message) const;

  // ---- Readers and waits (any thread) --------------------------------------------------------

  std::optional<MotorState> latest_state() const;
  MotorStateSnapshot state_snapshot() const;
  FeedbackStats feedback_stats() const;
  FeedbackIntegrityStats feedback_integrity_stats() const;

  /// Sends the feedback request frame.
  void request_feedback();
  /// True once more than `baseline` feedback frames were accepted; false at `deadline`.
  bool wait_for_feedback_after(std::uint64_t baseline,
                               std::chrono::steady_clock::time_point deadline) const;
  /// Requests feedback and returns the state once any feedback arrived after the request, or
  /// empty after `timeout`.
  std::optional<MotorState> request_fresh_state(std::chrono::milliseconds timeout);

  // ---- Registers and modes (caller's thread, blocking) ---------------------------------------

  /// Reads a float32 / uint32 register. Throws std::invalid_argument for a register of another
  /// type or unknown, std::runtime_error "register read timed out".
  float get_register_f32(std::uint8_t register_number, std::chrono::milliseconds timeout);
  std::uint32_t get_register_u32(std::uint8_t register_number, std::chrono::milliseconds timeout);

  /// Sends one read request and returns the value bytes of the first reply received after it.
  /// While a reply of the register may still come for an earlier request (a read that timed out,
  /// or one that asked again and returned before both answers came), the next reply is taken as
  /// that late one and discarded, and a waiting read asks again: a late reply never answers a read.
  /// A reply is expected that way until the timeout of the read that timed out and
  /// kLateRegisterReplyGrace have passed since its request; a read that asks again does not extend
  /// that time, so a reply lost for good costs an extra request only to reads within it.
  /// Before it gives up at `timeout`, it takes the frames waiting on the bus and looks once more.
  /// Throws std::runtime_error "register read timed out".
  std::array<std::uint8_t, 4> wait_for_register(std::uint8_t register_number,
                                                std::chrono::milliseconds timeout);

  /// Sends one write request; returns the acknowledgement count before it.
  std::uint64_t write_register_raw(std::uint8_t register_number,
                                   const std::array<std::uint8_t, 4>& value);

  /// Waits for an acknowledgement counted after `baseline` and compares its value, taking the
  /// frames waiting on the bus and looking once more before it gives up at `timeout`. Throws
  /// std::runtime_error "register write ack timed out" or
  /// "register write ack mismatched expected value".
  void wait_for_write_ack(std::uint8_t register_number, const std::array<std::uint8_t, 4>& expected,
                          std::uint64_t baseline, std::chrono::milliseconds timeout);

  /// Writes a register in up to 3 attempts, each awaiting its acknowledgement. Throws
  /// std::invalid_argument for a bad register, std::runtime_error with the last attempt's text.
  void write_register_f32(std::uint8_t register_number, float value);
  void write_register_u32(std::uint8_t register_number, std::uint32_t value);

  /// Stores the parameters in the motor's flash, disabling a motor that does not report status
  /// 0 first. Takes 30 to 100 ms.
  void store_parameters();

  /// Sets the motor's CAN timeout (register 9 = ms × 20, saturated).
  void set_can_timeout_ms(std::uint32_t milliseconds);

  /// Switches the control mode (register 10) to `mode` (1 MIT, 2 POS_VEL, 3 VEL, 4 FORCE_POS)
  /// holding the present position, and verifies it by reading it back at least once after the
  /// write, also when the write outlasted `timeout`. Throws std::invalid_argument for a mode
  /// outside 1..4, std::runtime_error when the switch times out or does not verify.
  void ensure_mode(std::uint32_t mode, std::chrono::milliseconds timeout);

 private:
  struct RegisterEntry {
    std::array<std::uint8_t, 4> value{};
    std::chrono::steady_clock::time_point received;
  };

  /// Read replies of one register. Replies carry no request ID: a reply that may still be owed
  /// to an earlier read cannot be told from the answer to the present one.
  struct ReadReplies {
    std::optional<RegisterEntry> latest;  ///< newest reply taken as an answer
    /// Until when a read request may still be answered late: its time, its read's timeout and
    /// kLateRegisterReplyGrace later. Empty when no reply is owed.
    std::optional<std::chrono::steady_clock::time_point> late_reply_due_by;
    std::uint64_t replies_taken = 0;      ///< replies cached as answers
    std::uint64_t replies_discarded = 0;  ///< replies discarded as late

    /// Whether a reply arriving at `now` is taken as the late one. The only test of it.
    bool late_reply_owed(std::chrono::steady_clock::time_point now) const {
      return late_reply_due_by && now < *late_reply_due_by;
    }
  };

  void write_register_checked(std::uint8_t register_number,
                              const std::array<std::uint8_t, 4>& value);
  /// Calls `take_waiting_frames_`, when set: before a register wait gives up. No handle mutex.
  void take_waiting_frames();

  const std::shared_ptr<CanBus> bus_;
  const std::function<void()> take_waiting_frames_;  ///< may be empty
  const std::uint16_t motor_id_;
  const std::uint16_t feedback_id_;
  const std::string model_;
  MotorRanges ranges_;

  mutable std::mutex state_mutex_;
  mutable std::condition_variable feedback_cv_;                         ///< state_mutex_
  std::optional<MotorState> latest_state_;                              ///< state_mutex_
  std::optional<std::chrono::steady_clock::time_point> last_feedback_;  ///< state_mutex_
  std::uint64_t feedback_count_ = 0;                                    ///< state_mutex_

  mutable std::mutex integrity_mutex_;
  mutable FeedbackIntegrityStats integrity_;  ///< integrity_mutex_

  /// Whether the last enable or disable that was sent was a disable. Atomic only so readers on
  /// other threads see a whole value; callers still serialize enable and disable.
  std::atomic<bool> disabled_{true};

  std::mutex register_mutex_;
  std::map<std::uint8_t, ReadReplies> read_replies_;        ///< register_mutex_
  std::map<std::uint8_t, RegisterEntry> write_acks_;        ///< register_mutex_
  std::map<std::uint8_t, std::uint64_t> write_ack_counts_;  ///< register_mutex_
};

}  // namespace damiao
