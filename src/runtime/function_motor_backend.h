#pragma once

#include "runtime/motor_backend.h"

namespace tessimor {

/// Motor backend over the two public C function tables of a driver. Owns nothing; every call
/// forwards its arguments unchanged.
class FunctionMotorBackend final : public MotorBackend {
 public:
  /// `api` must be complete except for `get_transport_health` (checked by the runtime);
  /// `enable_all` and `enable_motor` may be null.
  FunctionMotorBackend(const TessimorMotorApi& api, int (*enable_all)(void*),
                       int (*enable_motor)(void*), const TessimorMotorMaintenanceApi& maintenance);

  int send_pos_vel(void* group, const TessimorPosVelCommand* commands,
                   std::uint32_t count) override;
  int send_mit(void* group, const TessimorMitCommand* commands, std::uint32_t count) override;
  int disable_all(void* side) override;
  int request_feedback(void* side, std::uint32_t timeout_ms, TessimorFeedbackReport* report,
                       std::uint32_t* missing_ids, std::uint32_t capacity) override;
  int get_state(void* motor, TessimorMotorState* state) override;
  int get_feedback_stats(void* motor, TessimorFeedbackStats* stats) override;
  int get_transport_health(void* side, TessimorDriverTransportHealth* health) override;
  bool has_transport_health() const override;
  int disable_motor(void* motor) override;
  const char* last_error_message() const override;
  bool can_enable_all() const override;
  int enable_all(void* side) override;
  bool can_enable_motor() const override;
  int enable_motor(void* motor) override;
  bool can_clear_error() const override;
  int clear_error(void* motor) override;
  bool can_set_zero() const override;
  int set_zero(void* motor) override;
  bool can_ensure_mode() const override;
  int ensure_mode(void* motor, std::uint32_t native_mode, std::uint32_t timeout_ms) override;
  bool can_set_timeout() const override;
  int set_timeout_ms(void* motor, std::uint32_t milliseconds) override;
  std::uint32_t communication_timeout_ms() const override;

 private:
  TessimorMotorApi api_;
  int (*enable_all_)(void*);
  int (*enable_motor_)(void*);
  TessimorMotorMaintenanceApi maintenance_;
};

}  // namespace tessimor
