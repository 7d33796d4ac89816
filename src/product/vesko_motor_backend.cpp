/*
 * Adapts the runtime's generic motor-backend calls to the motor drive layer by casting each void
 * context to the controller, motor handle or resource object it stands for. Each operation runs
 * inside guarded, which turns any exception into −1 and keeps the text in a thread-local error
 * string. Batch sends swap raw handles for the product's shared handles and fill reusable buffers
 * while holding the batch mutex. Mode switching also makes sure certain motors hold a required
 * position-loop gain in flash.
 */
#include "product/vesko_motor_backend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "motor_drive_layer/controller.h"
#include "motor_drive_layer/controller_group.h"
#include "product/vesko_resources.h"

namespace tessimor {
namespace {

// Kept apart from the C interface's last-error text: the worker and the transaction threads
// call the backend too.
thread_local std::string g_motor_error = "ok";

constexpr std::uint8_t kPositionLoopKpRegister = 27;
constexpr float kPositionLoopKp = 198.0F;
constexpr float kPositionLoopKpTolerance = 0.0001F;

// Runs `work`, keeping "ok" or the failure's text as the thread's error text.
template <typename Work>
int guarded(Work&& work) {
  // The text is reset to "ok" only after work returns normally. A throw leaves the failure text in
  // place and returns −1.
  try {
    work();
    g_motor_error = "ok";
    return 0;
  } catch (const std::exception& error) {
    g_motor_error = error.what();
  } catch (...) {
    g_motor_error = "unknown native Motor exception";
  }
  return -1;
}

// Runs a member operation without arguments on a non-null context.
template <typename Target>
int forward(void* context, void (Target::*operation)()) {
  // A null context returns −1 before guarded runs, so the thread's error text is left unchanged.
  if (context == nullptr) return -1;
  return guarded([&] { (static_cast<Target*>(context)->*operation)(); });
}

// These casts are unchecked. The caller must pass the object type each context stands for.
damiao::Controller& controller_of(void* side) { return *static_cast<damiao::Controller*>(side); }
damiao::MotorHandle& motor_of(void* motor) { return *static_cast<damiao::MotorHandle*>(motor); }

// The product's shared handle behind a raw handle of a command.
std::shared_ptr<damiao::MotorHandle> owned_motor(VeskoRuntimeResources& resources, void* handle) {
  // The lookup is keyed by raw pointer. Returning the stored shared handle keeps the motor alive
  // while the batch is sent.
  const auto found = resources.motors.find(static_cast<damiao::MotorHandle*>(handle));
  if (found == resources.motors.end()) {
    throw std::invalid_argument("command contains a foreign Motor handle");
  }
  return found->second;
}

damiao::PosVelBatchCommand batch_command(VeskoRuntimeResources& resources,
                                         const TessimorPosVelCommand& command) {
  return {owned_motor(resources, command.motor), command.position, command.velocity};
}

damiao::MitBatchCommand batch_command(VeskoRuntimeResources& resources,
                                      const TessimorMitCommand& command) {
  return {owned_motor(resources, command.motor),
          command.position,
          command.velocity,
          command.kp,
          command.kd,
          command.feedforward_torque};
}

// The product's reusable buffer for a batch of the commands pointed at. Batch mutex.
std::vector<damiao::PosVelBatchCommand>& batch_buffer(VeskoRuntimeResources& resources,
                                                      const TessimorPosVelCommand*) {
  return resources.pos_vel_batch;
}

std::vector<damiao::MitBatchCommand>& batch_buffer(VeskoRuntimeResources& resources,
                                                   const TessimorMitCommand*) {
  return resources.mit_batch;
}

template <typename Command, typename Send>
int send_batch(void* group, const Command* commands, std::uint32_t count, Send send) {
  // A null command array is accepted only for a count of zero, which sends an empty batch.
  if (group == nullptr || (commands == nullptr && count > 0)) return -1;
  return guarded([&] {
    auto& resources = *static_cast<VeskoRuntimeResources*>(group);
    std::lock_guard lock(resources.batch_mutex);
    // The overload is chosen by the command pointer type, so PosVel commands fill pos_vel_batch
    // and MIT commands fill mit_batch.
    auto& batch = batch_buffer(resources, commands);
    // Emptied on every way out, so the buffer keeps no motor handle alive between sends.
    struct ClearOnExit {
      decltype(batch)& buffer;
      ~ClearOnExit() { buffer.clear(); }
    } clear_batch{batch};
    // If a foreign handle throws partway through, send never runs and the partial batch is
    // cleared.
    for (std::uint32_t i = 0; i < count; ++i)
      batch.push_back(batch_command(resources, commands[i]));
    send(*resources.group, batch);
  });
}

// Reports a negative age (a clock step) as 0.
template <typename Integer>
Integer non_negative(std::int64_t value) {
  // For example, an age of −5 ns becomes 0.
  return static_cast<Integer>(std::max<std::int64_t>(value, 0));
}

void fill_state(const damiao::MotorState& from, TessimorMotorState& state) {
  state.valid = 1;
  state.can_id = from.can_id;
  state.arbitration_id = from.arbitration_id;
  state.status = from.status;
  state.position = from.position;
  state.velocity = from.velocity;
  state.torque = from.torque;
  state.mos_temperature = from.mos_temperature;
  state.rotor_temperature = from.rotor_temperature;
}

void fill_stats(const damiao::FeedbackStats& from, TessimorFeedbackStats& stats) {
  stats.has_feedback = from.has_feedback ? 1 : 0;
  stats.feedback_count = from.feedback_count;
  stats.age_ns = non_negative<std::uint64_t>(from.age_ns);
}

std::int64_t age_or_none(const std::optional<std::int64_t>& age_ns) {
  // −1 is reserved for an absent age. A present negative age becomes 0, so −1 always means there
  // has been no send or receive.
  return age_ns ? non_negative<std::int64_t>(*age_ns) : -1;
}

// A readback counts as the expected Kp only when it is provably close: NaN never is.
bool position_loop_kp_matches(float value) {
  // For a NaN readback, NaN − 198 is NaN, and the comparison with the tolerance is false.
  return std::fabs(value - kPositionLoopKp) <= kPositionLoopKpTolerance;
}

void ensure_position_loop_kp(damiao::MotorHandle& motor, std::chrono::milliseconds timeout) {
  // The register is written and stored to flash only when the readback is off, so a motor that
  // already matches avoids a flash write.
  if (!position_loop_kp_matches(motor.get_register_f32(kPositionLoopKpRegister, timeout))) {
    motor.write_register_f32(kPositionLoopKpRegister, kPositionLoopKp);
    motor.store_parameters();
  }
  // The register is read again in every case, so a write that did not take effect causes a
  // failure.
  if (!position_loop_kp_matches(motor.get_register_f32(kPositionLoopKpRegister, timeout))) {
    throw std::runtime_error("J" + std::to_string(motor.motor_id()) +
                             " PV position-loop Kp readback verification failed");
  }
}

// Joints 3 and 4 of either arm need their PV position-loop gain in the motor's flash.
bool needs_position_loop_kp(const damiao::MotorHandle& motor, std::uint32_t native_mode) {
  // The model must match "4340P" exactly, and only POS_VEL mode triggers the check.
  return native_mode == damiao::kModePosVel && (motor.motor_id() == 3 || motor.motor_id() == 4) &&
         motor.model() == "4340P";
}

}  // namespace

int VeskoMotorBackend::send_pos_vel(void* group, const TessimorPosVelCommand* commands,
                                    std::uint32_t count) {
  return send_batch(group, commands, count,
                    [](damiao::ControllerGroup& controllers, const auto& batch) {
                      controllers.send_pos_vel(batch);
                    });
}

int VeskoMotorBackend::send_mit(void* group, const TessimorMitCommand* commands,
                                std::uint32_t count) {
  return send_batch(
      group, commands, count,
      [](damiao::ControllerGroup& controllers, const auto& batch) { controllers.send_mit(batch); });
}

int VeskoMotorBackend::disable_all(void* side) {
  return forward(side, &damiao::Controller::disable_all);
}

int VeskoMotorBackend::request_feedback(void* side, std::uint32_t timeout_ms,
                                        TessimorFeedbackReport* report, std::uint32_t* missing_ids,
                                        std::uint32_t capacity) {
  // Unlike the other operations, an invalid request sets the error text and returns 1 rather than
  // −1.
  if (side == nullptr || report == nullptr || (missing_ids == nullptr && capacity > 0) ||
      timeout_ms == 0) {
    g_motor_error = "invalid native feedback request";
    return 1;
  }
  damiao::FeedbackBatchReport batch;
  try {
    // A throwing request returns 2, the same code as a failed transport.
    batch = controller_of(side).request_feedback_all_report(std::chrono::milliseconds(timeout_ms));
  } catch (const std::exception& error) {
    g_motor_error = error.what();
    return 2;
  } catch (...) {
    g_motor_error = "unknown native Motor exception";
    return 2;
  }
  // The report counts every missing motor, but only min(capacity, missing) ids are copied. For
  // example, with 5 missing and capacity 3, the report says 5, three ids are written, and entries
  // beyond capacity are untouched.
  const auto missing = static_cast<std::uint32_t>(batch.missing_motor_ids.size());
  *report = {sizeof(TessimorFeedbackReport), timeout_ms, batch.motors_requested, batch.motors_fresh,
             missing};
  std::copy_n(batch.missing_motor_ids.begin(), std::min(capacity, missing), missing_ids);
  if (batch.status == damiao::FeedbackBatchStatus::kComplete) {
    g_motor_error = "ok";
    return 0;
  }
  // When the layer supplies no error text, a generic message is used so the text never reads "ok"
  // on failure.
  g_motor_error = batch.error.empty() ? "fresh feedback is incomplete" : batch.error;
  switch (batch.status) {
    case damiao::FeedbackBatchStatus::kTransportFailed:
      return 2;
    case damiao::FeedbackBatchStatus::kNoFreshFeedback:
      return 3;
    default:
      return 4;
  }
}

int VeskoMotorBackend::get_state(void* motor, TessimorMotorState* state) {
  if (state == nullptr || motor == nullptr) return -1;
  return guarded([&] {
    *state = {};
    // state is zeroed first, so when there is no feedback valid stays 0 and the call still returns
    // 0.
    if (const auto latest = motor_of(motor).latest_state()) fill_state(*latest, *state);
  });
}

int VeskoMotorBackend::get_feedback_stats(void* motor, TessimorFeedbackStats* stats) {
  if (stats == nullptr || motor == nullptr) return -1;
  return guarded([&] {
    *stats = {};
    fill_stats(motor_of(motor).feedback_stats(), *stats);
  });
}

int VeskoMotorBackend::get_transport_health(void* side, TessimorDriverTransportHealth* health) {
  if (health == nullptr || side == nullptr) return -1;
  return guarded([&] {
    const damiao::TransportHealth from = controller_of(side).transport_health();
    *health = {};
    health->open = from.open ? 1 : 0;
    health->healthy = from.healthy ? 1 : 0;
    health->frames_sent = from.frames_sent;
    health->frames_received = from.frames_received;
    health->send_errors = from.send_errors;
    health->receive_errors = from.receive_errors;
    health->ns_since_send = age_or_none(from.since_last_send_ns);
    health->ns_since_receive = age_or_none(from.since_last_receive_ns);
    // At most sizeof − 1 bytes are copied. The terminator comes from the earlier zeroing.
    const std::size_t length = std::min(from.last_error.size(), sizeof(health->last_error) - 1);
    std::memcpy(health->last_error, from.last_error.data(), length);
  });
}

int VeskoMotorBackend::disable_motor(void* motor) {
  return forward(motor, &damiao::MotorHandle::disable);
}

// The pointer refers to the calling thread's own string and changes with that thread's next
// backend call.
const char* VeskoMotorBackend::last_error_message() const { return g_motor_error.c_str(); }

int VeskoMotorBackend::enable_all(void* side) {
  return forward(side, &damiao::Controller::enable_all);
}

int VeskoMotorBackend::enable_motor(void* motor) {
  return forward(motor, &damiao::MotorHandle::enable);
}

int VeskoMotorBackend::clear_error(void* motor) {
  return forward(motor, &damiao::MotorHandle::clear_error);
}

int VeskoMotorBackend::set_zero(void* motor) {
  return forward(motor, &damiao::MotorHandle::set_zero_position);
}

int VeskoMotorBackend::ensure_mode(void* motor, std::uint32_t native_mode,
                                   std::uint32_t timeout_ms) {
  if (motor == nullptr) return -1;
  return guarded([&] {
    damiao::MotorHandle& handle = motor_of(motor);
    const std::chrono::milliseconds timeout(timeout_ms);
    handle.ensure_mode(native_mode, timeout);
    // The gain is checked only after the mode switch succeeds. If ensure_mode throws, the register
    // is never touched.
    if (needs_position_loop_kp(handle, native_mode)) ensure_position_loop_kp(handle, timeout);
  });
}

int VeskoMotorBackend::set_timeout_ms(void* motor, std::uint32_t milliseconds) {
  if (motor == nullptr) return -1;
  return guarded([&] { motor_of(motor).set_can_timeout_ms(milliseconds); });
}

bool read_vesko_motor_state(damiao::MotorHandle* motor, TessimorMotorState& state,
                            TessimorFeedbackStats& stats) {
  // A null motor returns false and leaves both records as they were. Only a failed read zeroes
  // them.
  if (motor == nullptr) return false;
  state = {};
  stats = {};
  try {
    // One snapshot supplies both the state and the statistics, so the two records describe the
    // same moment.
    const damiao::MotorStateSnapshot snapshot = motor->state_snapshot();
    if (snapshot.state) fill_state(*snapshot.state, state);
    fill_stats(snapshot.stats, stats);
    return true;
  } catch (...) {
    state = {};
    stats = {};
    return false;
  }
}

}  // namespace tessimor
