/*
 * Adapts a driver's C function tables to the MotorBackend interface. Calls whose entry is not
 * checked go straight to `api_`. Optional entries are tested for null first, and the can_* and
 * has_* queries tell the runtime whether each one exists before it calls. A missing entry makes
 * the call return −1 without calling anything; transport health instead returns 0 and leaves the
 * record as the caller zeroed it. The constructor copies both tables, so later changes to the
 * caller's tables are not seen.
 */
#include "runtime/function_motor_backend.h"

namespace tessimor {

FunctionMotorBackend::FunctionMotorBackend(const TessimorMotorApi& api, int (*enable_all)(void*),
                                           int (*enable_motor)(void*),
                                           const TessimorMotorMaintenanceApi& maintenance)
    : api_(api), enable_all_(enable_all), enable_motor_(enable_motor), maintenance_(maintenance) {}

// The group pointer is whatever opaque context the runtime passes in; commands and count are
// forwarded as they are.
int FunctionMotorBackend::send_pos_vel(void* group, const TessimorPosVelCommand* commands,
                                       std::uint32_t count) {
  return api_.send_pos_vel(group, commands, count);
}

int FunctionMotorBackend::send_mit(void* group, const TessimorMitCommand* commands,
                                   std::uint32_t count) {
  return api_.send_mit(group, commands, count);
}

// No null check here: this entry must be set, as the constructor requires.
int FunctionMotorBackend::disable_all(void* side) { return api_.disable_all(side); }

int FunctionMotorBackend::request_feedback(void* side, std::uint32_t timeout_ms,
                                           TessimorFeedbackReport* report,
                                           std::uint32_t* missing_ids, std::uint32_t capacity) {
  return api_.request_feedback(side, timeout_ms, report, missing_ids, capacity);
}

int FunctionMotorBackend::get_state(void* motor, TessimorMotorState* state) {
  return api_.get_state(motor, state);
}

int FunctionMotorBackend::get_feedback_stats(void* motor, TessimorFeedbackStats* stats) {
  return api_.get_feedback_stats(motor, stats);
}

int FunctionMotorBackend::get_transport_health(void* side, TessimorDriverTransportHealth* health) {
  // A driver without transport health leaves the record as the runtime zeroed it.
  return api_.get_transport_health == nullptr ? 0 : api_.get_transport_health(side, health);
}

// get_transport_health returns 0 both when the entry exists and when it is missing, so only this
// query tells the two apart.
bool FunctionMotorBackend::has_transport_health() const {
  return api_.get_transport_health != nullptr;
}

int FunctionMotorBackend::disable_motor(void* motor) { return api_.disable_motor(motor); }

const char* FunctionMotorBackend::last_error_message() const { return api_.last_error(); }

bool FunctionMotorBackend::can_enable_all() const { return enable_all_ != nullptr; }

int FunctionMotorBackend::enable_all(void* side) {
  // A null entry gives −1 without any call; asking can_enable_all first avoids this case.
  return enable_all_ == nullptr ? -1 : enable_all_(side);
}

bool FunctionMotorBackend::can_enable_motor() const { return enable_motor_ != nullptr; }

int FunctionMotorBackend::enable_motor(void* motor) {
  return enable_motor_ == nullptr ? -1 : enable_motor_(motor);
}

bool FunctionMotorBackend::can_clear_error() const { return maintenance_.clear_error != nullptr; }

int FunctionMotorBackend::clear_error(void* motor) {
  // Maintenance entries follow the same rule: −1 when the table lacks the function.
  return maintenance_.clear_error == nullptr ? -1 : maintenance_.clear_error(motor);
}

bool FunctionMotorBackend::can_set_zero() const { return maintenance_.set_zero != nullptr; }

int FunctionMotorBackend::set_zero(void* motor) {
  return maintenance_.set_zero == nullptr ? -1 : maintenance_.set_zero(motor);
}

bool FunctionMotorBackend::can_ensure_mode() const { return maintenance_.ensure_mode != nullptr; }

int FunctionMotorBackend::ensure_mode(void* motor, std::uint32_t native_mode,
                                      std::uint32_t timeout_ms) {
  return maintenance_.ensure_mode == nullptr
             ? -1
             : maintenance_.ensure_mode(motor, native_mode, timeout_ms);
}

bool FunctionMotorBackend::can_set_timeout() const {
  return maintenance_.set_timeout_ms != nullptr;
}

int FunctionMotorBackend::set_timeout_ms(void* motor, std::uint32_t milliseconds) {
  return maintenance_.set_timeout_ms == nullptr ? -1
                                                : maintenance_.set_timeout_ms(motor, milliseconds);
}

// A plain value from the copied maintenance table; no driver function is called.
std::uint32_t FunctionMotorBackend::communication_timeout_ms() const {
  return maintenance_.communication_timeout_ms;
}

}  // namespace tessimor
