#pragma once

#include <cstdint>

#include "motor_drive_layer/motor_handle.h"
#include "runtime/motor_backend.h"

namespace tessimor {

/// The product's motor backend: every operation forwards to the motor drive layer with values
/// unchanged (no unit or sign conversion). Contexts: the group context is the product's
/// `VeskoRuntimeResources`, a side context a `damiao::Controller`, a motor handle a
/// `damiao::MotorHandle`.
///
/// Stateless and safe from any number of threads. No operation throws: a null argument returns
/// −1 (1 for `request_feedback`) and leaves the thread's error text as it was, a failure returns
/// −1 and keeps its text for `last_error_message`, an operation that runs to its end sets the
/// text to "ok".
class VeskoMotorBackend final : public MotorBackend {
 public:
  /// Sends through the product's controller group; a count of 0 sends an empty batch, which
  /// still runs every controller's worker once. A motor that is not the product's fails with
  /// "command contains a foreign Motor handle" before anything is sent.
  int send_pos_vel(void* group, const TessimorPosVelCommand* commands,
                   std::uint32_t count) override;
  int send_mit(void* group, const TessimorMitCommand* commands, std::uint32_t count) override;
  int disable_all(void* side) override;
  /// 0 complete; 1 invalid request (null side or report, null ids with a capacity, timeout 0);
  /// 2 transport failed or the request threw; 3 no fresh feedback; 4 partial or another status.
  /// `report` counts every missing motor, `missing_ids` gets the first `capacity` of them.
  int request_feedback(void* side, std::uint32_t timeout_ms, TessimorFeedbackReport* report,
                       std::uint32_t* missing_ids, std::uint32_t capacity) override;
  /// Zeroes `state`, then copies the latest decoded feedback when there is one (valid 1); 0 also
  /// without feedback.
  int get_state(void* motor, TessimorMotorState* state) override;
  int get_feedback_stats(void* motor, TessimorFeedbackStats* stats) override;
  /// Ages −1 before the first send or receive; the last error cut to 255 characters.
  int get_transport_health(void* side, TessimorDriverTransportHealth* health) override;
  int disable_motor(void* motor) override;
  /// The calling thread's text: "ok" or its last failure; valid until its next backend call.
  const char* last_error_message() const override;
  bool can_enable_all() const override { return true; }
  int enable_all(void* side) override;
  bool can_enable_motor() const override { return true; }
  int enable_motor(void* motor) override;
  bool can_clear_error() const override { return true; }
  int clear_error(void* motor) override;
  bool can_set_zero() const override { return true; }
  int set_zero(void* motor) override;
  bool can_ensure_mode() const override { return true; }
  /// Switches to Damiao mode `native_mode` (1 MIT, 2 POS_VEL). In POS_VEL, joints 3 and 4 (the
  /// "4340P" motors 3 and 4) also get their position-loop Kp (register 27) set to 198 and
  /// verified; a readback that stays off, NaN included, fails with
  /// "J3 PV position-loop Kp readback verification failed" (or "J4 …").
  int ensure_mode(void* motor, std::uint32_t native_mode, std::uint32_t timeout_ms) override;
  bool can_set_timeout() const override { return true; }
  int set_timeout_ms(void* motor, std::uint32_t milliseconds) override;
  /// 500 ms.
  std::uint32_t communication_timeout_ms() const override { return 500; }
};

/// Reads `motor`'s latest state and statistics under one lock of the motor, filled as the
/// backend's `get_state` and `get_feedback_stats` fill them. False for a null motor (records
/// untouched) or when reading fails (records zero). Leaves the backend's error text alone.
bool read_vesko_motor_state(damiao::MotorHandle* motor, TessimorMotorState& state,
                            TessimorFeedbackStats& stats);

}  // namespace tessimor
