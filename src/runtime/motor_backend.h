#pragma once

#include <cstdint>

#include "tessimor_runtime.h"

namespace tessimor {

/// The safety runtime's only way to the motors. Contexts and handles are opaque values the
/// runtime never dereferences: a motor handle names one motor, a side context one arm side
/// (feedback requests, side enable, transport health) and the group context the whole runtime
/// (batch sends).
///
/// Every int result is 0 on success. Implementations must accept concurrent calls for different
/// sides and motors, and reads of states and statistics while feedback arrives. The text behind
/// `last_error_message` belongs to the calling thread. An action whose `can_*` query answers false
/// does not exist; the runtime then never calls it.
class MotorBackend {
 public:
  virtual ~MotorBackend() = default;

  /// Sends one PV batch unchanged; an empty batch (count 0) returns once every earlier batch left.
  virtual int send_pos_vel(void* group, const TessimorPosVelCommand* commands,
                           std::uint32_t count) = 0;
  /// Sends one MIT batch unchanged; an empty batch is a barrier like `send_pos_vel`'s.
  virtual int send_mit(void* group, const TessimorMitCommand* commands, std::uint32_t count) = 0;
  /// Disables every motor of one side (never called by the runtime, which disables motor by motor).
  virtual int disable_all(void* side) = 0;
  /// Asks every motor of one side for fresh feedback within `timeout_ms`; fills `report`, writes
  /// the CAN IDs of silent motors into `missing_ids` (at most `capacity`) and returns 0 only when
  /// every motor answered.
  virtual int request_feedback(void* side, std::uint32_t timeout_ms, TessimorFeedbackReport* report,
                               std::uint32_t* missing_ids, std::uint32_t capacity) = 0;
  /// Latest decoded feedback of one motor; usable when 0 is returned and `valid` is set.
  virtual int get_state(void* motor, TessimorMotorState* state) = 0;
  /// Feedback statistics of one motor; usable when 0 is returned and `has_feedback` is set.
  virtual int get_feedback_stats(void* motor, TessimorFeedbackStats* stats) = 0;
  /// Transport health of one side.
  virtual int get_transport_health(void* side, TessimorDriverTransportHealth* health) = 0;
  /// Whether `get_transport_health` is meaningful.
  virtual bool has_transport_health() const { return true; }
  /// Sends a disable command to one motor; the effect is confirmed from feedback.
  virtual int disable_motor(void* motor) = 0;
  /// The calling thread's text of its last failed call; may be null or empty.
  virtual const char* last_error_message() const = 0;

  virtual bool can_enable_all() const { return false; }
  /// Powers every motor of one side.
  virtual int enable_all(void* /*side*/) { return -1; }
  virtual bool can_enable_motor() const { return false; }
  /// Powers one motor.
  virtual int enable_motor(void* /*motor*/) { return -1; }
  virtual bool can_clear_error() const { return false; }
  virtual int clear_error(void* /*motor*/) { return -1; }
  virtual bool can_set_zero() const { return false; }
  virtual int set_zero(void* /*motor*/) { return -1; }
  virtual bool can_ensure_mode() const { return false; }
  /// Switches one motor to a native mode (1 MIT, 2 position-velocity).
  virtual int ensure_mode(void* /*motor*/, std::uint32_t /*native_mode*/,
                          std::uint32_t /*timeout_ms*/) {
    return -1;
  }
  virtual bool can_set_timeout() const { return false; }
  virtual int set_timeout_ms(void* /*motor*/, std::uint32_t /*milliseconds*/) { return -1; }
  /// Communication timeout to write after a mode change; 0 means none.
  virtual std::uint32_t communication_timeout_ms() const { return 0; }
};

}  // namespace tessimor
