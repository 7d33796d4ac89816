/*
 * Stands in for the motor driver in memory. Motors and sides live in two vectors, found by opaque
 * handle and context pointers. Most public methods take mutex_ before touching them, while the
 * *_locked helpers expect the caller to hold it already. Tests set per-motor and per-side
 * behaviour through the setters, such as status, feedback, power delays, injected failures and
 * capabilities, and read back counters and recorded batches. The runtime drives the send, power,
 * feedback and maintenance calls. Sends may move motors through a simple motion model and record
 * batches, which wait_for_batches watches through a condition variable. Failures leave their text
 * in a thread-local string that last_error_message returns.
 */
#include "support/fake_motor_backend.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace tessimor::test {

namespace {

// Thread-local, so each thread's last_error_message returns the text of that thread's own failing
// call.
thread_local std::string t_last_error;

// Stores the text for last_error_message and returns -1, so callers can write return fail(...).
int fail(const std::string& error) {
  t_last_error = error;
  return -1;
}

// Longest step of the motion model; a motor commanded after a pause does not jump.
constexpr double kMaxStepSeconds = 0.01;

}  // namespace

// side_locked is called only to create the side's record, with default health, the first time that
// side is seen.
void FakeMotorBackend::add_motor(void* side, void* handle, std::uint8_t can_id, float position) {
  std::lock_guard lock(mutex_);
  Motor motor;
  motor.side = side;
  motor.handle = handle;
  motor.can_id = can_id;
  motor.position = position;
  motors_.push_back(motor);
  side_locked(side);
}

// Searches linearly by handle. An unknown handle throws invalid_argument instead of returning an
// error code.
FakeMotorBackend::Motor& FakeMotorBackend::motor_locked(void* handle) {
  for (Motor& motor : motors_) {
    if (motor.handle == handle) return motor;
  }
  throw std::invalid_argument("fake backend has no such motor");
}

const FakeMotorBackend::Motor& FakeMotorBackend::motor_locked(void* handle) const {
  return const_cast<FakeMotorBackend*>(this)->motor_locked(handle);
}

// Finds the side by context, or appends a new one that is open and healthy with -1 for both
// ns_since fields. The returned reference points into sides_, so it must not be held across a call
// that may append a side.
FakeMotorBackend::Side& FakeMotorBackend::side_locked(void* context) {
  for (Side& side : sides_) {
    if (side.context == context) return side;
  }
  Side side;
  side.context = context;
  side.health.open = 1;
  side.health.healthy = 1;
  side.health.ns_since_send = -1;
  side.health.ns_since_receive = -1;
  sides_.push_back(side);
  return sides_.back();
}

// A pending power change lands only once a caller passes a time at or after pending_at. Readers of
// status such as status(), get_state and the sends settle first, so a delay is seen the next time
// anyone looks.
void FakeMotorBackend::settle_locked(Motor& motor, Clock::time_point now) {
  if (motor.pending && now >= motor.pending_at) {
    motor.status = motor.pending_status;
    motor.pending = false;
  }
}

// A sticking behaviour leaves the motor untouched. Otherwise the target status, or the configured
// fault status in its place, is scheduled after the delay. A zero delay lands at once through the
// immediate settle: an enable with delay 0 and fault_status 0 shows status 1 right away.
void FakeMotorBackend::power_locked(Motor& motor, std::uint8_t status,
                                    const PowerBehaviour& behaviour, Clock::time_point now) {
  if (behaviour.sticks) return;
  motor.pending = true;
  motor.pending_status = behaviour.fault_status != 0 ? behaviour.fault_status : status;
  motor.pending_at = now + behaviour.delay;
  settle_locked(motor, now);
}

// Cancels any pending power change, so it cannot later overwrite the value set here.
void FakeMotorBackend::set_status(void* motor, std::uint8_t status) {
  std::lock_guard lock(mutex_);
  Motor& entry = motor_locked(motor);
  entry.status = status;
  entry.pending = false;
}

void FakeMotorBackend::set_position(void* motor, float position) {
  std::lock_guard lock(mutex_);
  Motor& entry = motor_locked(motor);
  entry.position = position;
  // Counting the update makes the new position look like fresh feedback.
  ++entry.feedback_count;
}

void FakeMotorBackend::set_velocity(void* motor, float velocity) {
  std::lock_guard lock(mutex_);
  motor_locked(motor).velocity = velocity;
}

void FakeMotorBackend::set_travel_limits(void* motor, float lower, float upper) {
  std::lock_guard lock(mutex_);
  Motor& entry = motor_locked(motor);
  entry.limited = true;
  entry.lower = lower;
  entry.upper = upper;
}

void FakeMotorBackend::set_torque(void* motor, float torque) {
  std::lock_guard lock(mutex_);
  motor_locked(motor).torque = torque;
}

// A fixed age replaces any aging one. set_aging_feedback instead stores a decode time, so the
// reported age grows with the clock.
void FakeMotorBackend::set_feedback_age(void* motor, std::uint64_t age_ns) {
  std::lock_guard lock(mutex_);
  Motor& entry = motor_locked(motor);
  entry.age_ns = age_ns;
  entry.decoded_at.reset();
}

void FakeMotorBackend::set_aging_feedback(void* motor, std::chrono::nanoseconds age) {
  std::lock_guard lock(mutex_);
  motor_locked(motor).decoded_at = Clock::now() - age;
}

void FakeMotorBackend::set_has_feedback(void* motor, bool has_feedback) {
  std::lock_guard lock(mutex_);
  motor_locked(motor).has_feedback = has_feedback;
}

void FakeMotorBackend::set_state_valid(void* motor, bool valid) {
  std::lock_guard lock(mutex_);
  motor_locked(motor).state_valid = valid;
}

void FakeMotorBackend::set_reported_can_id(void* motor, std::uint8_t can_id) {
  std::lock_guard lock(mutex_);
  motor_locked(motor).can_id = can_id;
}

void FakeMotorBackend::set_missing(void* motor, bool missing) {
  std::lock_guard lock(mutex_);
  motor_locked(motor).missing = missing;
}

float FakeMotorBackend::position(void* motor) const {
  std::lock_guard lock(mutex_);
  return motor_locked(motor).position;
}

std::uint8_t FakeMotorBackend::status(void* motor) const {
  std::lock_guard lock(mutex_);
  Motor& entry = const_cast<FakeMotorBackend*>(this)->motor_locked(motor);
  const_cast<FakeMotorBackend*>(this)->settle_locked(entry, Clock::now());
  return entry.status;
}

void FakeMotorBackend::set_feedback_code(void* side, int code, const std::string& error) {
  std::lock_guard lock(mutex_);
  Side& entry = side_locked(side);
  // This code applies to every request_feedback on the side unless a failing window set by
  // fail_feedback_requests overrides it.
  entry.feedback_code = code;
  entry.feedback_error = error;
}

// The next `after` requests use feedback_code, the `count` requests after them return `code`, and
// later ones use feedback_code again. For example, after 2 and count 1 makes only the third
// request fail.
void FakeMotorBackend::fail_feedback_requests(void* side, int after, int count, int code,
                                              const std::string& error) {
  std::lock_guard lock(mutex_);
  Side& entry = side_locked(side);
  entry.passing_requests = after;
  entry.failing_requests = count;
  entry.failing_code = code;
  entry.feedback_error = error;
}

void FakeMotorBackend::set_enable_behaviour(void* motor, PowerBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  motor_locked(motor).enable = behaviour;
}

void FakeMotorBackend::set_disable_behaviour(void* motor, PowerBehaviour behaviour) {
  std::lock_guard lock(mutex_);
  motor_locked(motor).disable = behaviour;
}

void FakeMotorBackend::set_enable_all_failure(void* side, const std::string& error) {
  std::lock_guard lock(mutex_);
  Side& entry = side_locked(side);
  entry.enable_all_fails = true;
  entry.enable_all_error = error;
}

void FakeMotorBackend::set_enable_capabilities(bool enable_all, bool enable_motor) {
  std::lock_guard lock(mutex_);
  can_enable_all_ = enable_all;
  can_enable_motor_ = enable_motor;
}

int FakeMotorBackend::enable_motor_calls(void* motor) const {
  std::lock_guard lock(mutex_);
  return motor_locked(motor).enable_calls;
}

int FakeMotorBackend::disable_motor_calls(void* motor) const {
  std::lock_guard lock(mutex_);
  return motor_locked(motor).disable_calls;
}

// Each injected failure uses up one of count. A negative count never decreases, so every send
// fails until this is called again, and zero ends the failures. mit_only lets PV sends through.
void FakeMotorBackend::fail_sends(int count, const std::string& error, bool mit_only) {
  std::lock_guard lock(mutex_);
  failing_sends_ = count;
  failing_mit_only_ = mit_only;
  send_error_ = error;
}

void FakeMotorBackend::set_barrier_failure(bool fails) {
  std::lock_guard lock(mutex_);
  barrier_fails_ = fails;
}

void FakeMotorBackend::set_transport_health(void* side, const TessimorDriverTransportHealth& health,
                                            int code) {
  std::lock_guard lock(mutex_);
  Side& entry = side_locked(side);
  entry.health = health;
  entry.health_code = code;
}

void FakeMotorBackend::set_has_transport_health(bool available) {
  std::lock_guard lock(mutex_);
  has_transport_health_ = available;
}

void FakeMotorBackend::set_motion_model(bool moving) {
  std::lock_guard lock(mutex_);
  moving_ = moving;
}

void FakeMotorBackend::set_recording(bool recording) {
  std::lock_guard lock(mutex_);
  recording_ = recording;
}

// Returns a copy, so the caller can read it without the lock while sends go on.
std::vector<FakeMotorBackend::Batch> FakeMotorBackend::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

std::size_t FakeMotorBackend::batch_count() const {
  std::lock_guard lock(mutex_);
  return batches_.size();
}

void FakeMotorBackend::clear_batches() {
  std::lock_guard lock(mutex_);
  batches_.clear();
}

// Waits until at least count batches exist or the timeout passes, waking on each notify from
// record_locked, and returns false on timeout. While recording is off the count never grows.
bool FakeMotorBackend::wait_for_batches(std::size_t count,
                                        std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return batch_recorded_.wait_for(lock, timeout, [&] { return batches_.size() >= count; });
}

// The hook is kept behind a shared_ptr to const, so run_call_hook can copy the pointer under the
// lock and call it after releasing the lock. An empty function clears the hook.
void FakeMotorBackend::set_call_hook(std::function<void(const std::string& call)> hook) {
  std::lock_guard lock(mutex_);
  if (hook) {
    call_hook_ = std::make_shared<const std::function<void(const std::string&)>>(std::move(hook));
  } else {
    call_hook_.reset();
  }
}

// The hook runs without mutex_ held, so a hook that calls back into this backend's locking methods
// does not wait on a lock its own thread holds.
void FakeMotorBackend::run_call_hook(const char* call) const {
  std::shared_ptr<const std::function<void(const std::string&)>> hook;
  {
    std::lock_guard lock(mutex_);
    hook = call_hook_;
  }
  if (hook) (*hook)(call);
}

int FakeMotorBackend::feedback_request_count() const {
  std::lock_guard lock(mutex_);
  return feedback_requests_;
}

bool FakeMotorBackend::take_send_failure_locked(bool mit) {
  if (failing_sends_ == 0 || (failing_mit_only_ && !mit)) return false;
  if (failing_sends_ > 0) --failing_sends_;
  return true;
}

void FakeMotorBackend::record_locked(Batch batch) {
  if (!recording_) return;
  batches_.push_back(std::move(batch));
  batch_recorded_.notify_all();
}

// A zero-count send acts as a barrier: it touches no motor and fails only when barrier_fails_ is
// set. It returns before the injected send failures are checked, so a barrier never uses one up.
int FakeMotorBackend::send_pos_vel(void* /*group*/, const TessimorPosVelCommand* commands,
                                   std::uint32_t count) {
  run_call_hook("send_pos_vel");
  std::lock_guard lock(mutex_);
  if (count == 0) return barrier_fails_ ? fail("barrier failed") : 0;
  if (take_send_failure_locked(false)) return fail(send_error_);
  const Clock::time_point now = Clock::now();
  for (std::uint32_t i = 0; i < count; ++i) {
    Motor& motor = motor_locked(commands[i].motor);
    settle_locked(motor, now);
    // dt is the time since this motor's last command, capped at kMaxStepSeconds, and a first
    // command uses the cap. Commands 4 ms apart give dt 0.004 s, while a 2 s gap gives 0.01 s.
    const double dt =
        motor.last_command == Clock::time_point{}
            ? kMaxStepSeconds
            : std::min(kMaxStepSeconds,
                       std::chrono::duration<double>(now - motor.last_command).count());
    motor.last_command = now;
    ++motor.feedback_count;
    // Every command counts as feedback, but a motor moves only while the motion model is on and
    // its status is 1.
    if (!moving_ || motor.status != 1) continue;
    // Each step moves at most |velocity|·dt toward the target. Target 1.0 from 0.9 at 2 rad/s with
    // dt 0.01 gives a reach of 0.02, so the position becomes 0.92 and the velocity 2.
    const double remaining = static_cast<double>(commands[i].position) - motor.position;
    const double reach = std::fabs(static_cast<double>(commands[i].velocity)) * dt;
    const double step = std::clamp(remaining, -reach, reach);
    motor.position = static_cast<float>(motor.position + step);
    // Two commands at the same instant give dt 0, and the velocity is then reported as 0 instead
    // of dividing by zero.
    motor.velocity = dt > 0.0 ? static_cast<float>(step / dt) : 0.0F;
  }
  // Recording copies the commands into a new batch. With recording off, nothing is stored.
  if (recording_) {
    Batch batch;
    batch.time = now;
    batch.pv.assign(commands, commands + count);
    record_locked(std::move(batch));
  }
  return 0;
}

int FakeMotorBackend::send_mit(void* /*group*/, const TessimorMitCommand* commands,
                               std::uint32_t count) {
  run_call_hook("send_mit");
  std::lock_guard lock(mutex_);
  if (count == 0) return barrier_fails_ ? fail("barrier failed") : 0;
  if (take_send_failure_locked(true)) return fail(send_error_);
  const Clock::time_point now = Clock::now();
  for (std::uint32_t i = 0; i < count; ++i) {
    Motor& motor = motor_locked(commands[i].motor);
    settle_locked(motor, now);
    motor.last_command = now;
    ++motor.feedback_count;
    // A stiff enabled motor follows its MIT target at once.
    if (!moving_ || motor.status != 1 || commands[i].kp <= 0.0F) continue;
    motor.position = commands[i].position;
    motor.velocity = commands[i].velocity;
    // Travel limits stop the motor at a limit, and the torque becomes kp times the remaining error
    // plus feedforward. kp 100 toward 1.2 with upper 1.0 gives 100 × 0.2 = 20 N*m plus
    // feedforward. Without limits the torque keeps its last set value.
    if (motor.limited) {
      motor.position = std::clamp(motor.position, motor.lower, motor.upper);
      motor.torque =
          commands[i].kp * (commands[i].position - motor.position) + commands[i].feedforward_torque;
    }
  }
  if (recording_) {
    Batch batch;
    batch.time = now;
    batch.mit = true;
    batch.mit_commands.assign(commands, commands + count);
    record_locked(std::move(batch));
  }
  return 0;
}

// Applies each motor's disable behaviour across one side. Unlike disable_motor, it counts no calls
// and does not check the fails flag.
int FakeMotorBackend::disable_all(void* side) {
  run_call_hook("disable_all");
  std::lock_guard lock(mutex_);
  const Clock::time_point now = Clock::now();
  for (Motor& motor : motors_) {
    if (motor.side == side) power_locked(motor, 0, motor.disable, now);
  }
  return 0;
}

// Every motor on the side counts as requested, then as fresh or missing. Missing CAN ids are
// written only up to capacity while missing_count keeps counting, so missing_count can exceed the
// ids written.
int FakeMotorBackend::request_feedback(void* side, std::uint32_t timeout_ms,
                                       TessimorFeedbackReport* report, std::uint32_t* missing_ids,
                                       std::uint32_t capacity) {
  run_call_hook("request_feedback");
  std::lock_guard lock(mutex_);
  Side& entry = side_locked(side);
  ++feedback_requests_;
  report->timeout_ms = timeout_ms;
  report->requested = 0;
  report->fresh = 0;
  report->missing_count = 0;
  for (Motor& motor : motors_) {
    if (motor.side != side) continue;
    ++report->requested;
    if (motor.missing) {
      if (report->missing_count < capacity) missing_ids[report->missing_count] = motor.can_id;
      ++report->missing_count;
    } else {
      ++report->fresh;
      ++motor.feedback_count;
    }
  }
  int code = entry.feedback_code;
  if (entry.passing_requests > 0) {
    --entry.passing_requests;
  } else if (entry.failing_requests > 0) {
    --entry.failing_requests;
    code = entry.failing_code;
  }
  // An injected code is returned as it is. The error text is set only when one was given, so
  // last_error_message may still hold older text.
  if (code != 0) {
    return entry.feedback_error.empty() ? code : (fail(entry.feedback_error), code);
  }
  // With no injected code, missing motors give 3 when none answered and 4 when some did. For
  // example, 7 requested with 2 missing returns 4.
  if (report->missing_count == 0) return 0;
  t_last_error = "motors did not answer";
  return report->fresh == 0 ? 3 : 4;
}

// The state is zeroed first, so a motor marked invalid reports valid 0 while the call still
// returns 0.
int FakeMotorBackend::get_state(void* motor, TessimorMotorState* state) {
  run_call_hook("get_state");
  std::lock_guard lock(mutex_);
  Motor& entry = motor_locked(motor);
  settle_locked(entry, Clock::now());
  *state = TessimorMotorState{};
  if (!entry.state_valid) return 0;
  state->valid = 1;
  state->can_id = entry.can_id;
  state->status = entry.status;
  state->position = entry.position;
  state->velocity = entry.velocity;
  state->torque = entry.torque;
  return 0;
}

// With has_feedback false every stat stays zero. Otherwise the age is either the time elapsed
// since decoded_at or the fixed age_ns.
int FakeMotorBackend::get_feedback_stats(void* motor, TessimorFeedbackStats* stats) {
  run_call_hook("get_feedback_stats");
  std::lock_guard lock(mutex_);
  const Motor& entry = motor_locked(motor);
  *stats = TessimorFeedbackStats{};
  if (!entry.has_feedback) return 0;
  stats->has_feedback = 1;
  stats->feedback_count = entry.feedback_count;
  stats->age_ns =
      entry.decoded_at
          ? static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           Clock::now() - *entry.decoded_at)
                                           .count())
          : entry.age_ns;
  return 0;
}

// A non-zero health_code makes the call return -1, not that code, and leaves *health unwritten.
int FakeMotorBackend::get_transport_health(void* side, TessimorDriverTransportHealth* health) {
  run_call_hook("get_transport_health");
  std::lock_guard lock(mutex_);
  const Side& entry = side_locked(side);
  if (entry.health_code != 0) return fail("transport query failed");
  *health = entry.health;
  return 0;
}

bool FakeMotorBackend::has_transport_health() const {
  std::lock_guard lock(mutex_);
  return has_transport_health_;
}

// The call is counted even when refused, and a refusal changes neither the status nor any pending
// change.
int FakeMotorBackend::disable_motor(void* motor) {
  run_call_hook("disable_motor");
  std::lock_guard lock(mutex_);
  Motor& entry = motor_locked(motor);
  ++entry.disable_calls;
  if (entry.disable.fails) return fail("disable refused");
  power_locked(entry, 0, entry.disable, Clock::now());
  return 0;
}

// Needs no lock, since the string belongs to the calling thread.
const char* FakeMotorBackend::last_error_message() const { return t_last_error.c_str(); }

bool FakeMotorBackend::can_enable_all() const {
  std::lock_guard lock(mutex_);
  return can_enable_all_;
}

// A side-wide failure returns before any motor changes. Otherwise motors whose enable behaviour
// fails are skipped and the call still returns 0.
int FakeMotorBackend::enable_all(void* side) {
  run_call_hook("enable_all");
  std::lock_guard lock(mutex_);
  Side& entry = side_locked(side);
  if (entry.enable_all_fails) return fail(entry.enable_all_error);
  const Clock::time_point now = Clock::now();
  for (Motor& motor : motors_) {
    if (motor.side != side) continue;
    if (!motor.enable.fails) power_locked(motor, 1, motor.enable, now);
  }
  return 0;
}

bool FakeMotorBackend::can_enable_motor() const {
  std::lock_guard lock(mutex_);
  return can_enable_motor_;
}

int FakeMotorBackend::enable_motor(void* motor) {
  run_call_hook("enable_motor");
  std::lock_guard lock(mutex_);
  Motor& entry = motor_locked(motor);
  // Counted before the refusal check, as in disable_motor.
  ++entry.enable_calls;
  if (entry.enable.fails) return fail("enable refused");
  power_locked(entry, 1, entry.enable, Clock::now());
  return 0;
}

void FakeMotorBackend::set_maintenance_capabilities(bool clear_error, bool set_zero,
                                                    bool ensure_mode, bool set_timeout) {
  std::lock_guard lock(mutex_);
  can_clear_error_ = clear_error;
  can_set_zero_ = set_zero;
  can_ensure_mode_ = ensure_mode;
  can_set_timeout_ = set_timeout;
}

void FakeMotorBackend::set_native_failure(void* motor, const std::string& error) {
  std::lock_guard lock(mutex_);
  motor_locked(motor).native_error = error;
}

void FakeMotorBackend::set_zero_residual(void* motor, float position) {
  std::lock_guard lock(mutex_);
  motor_locked(motor).zero_residual = position;
}

void FakeMotorBackend::set_communication_timeout(std::uint32_t milliseconds) {
  std::lock_guard lock(mutex_);
  communication_timeout_ms_ = milliseconds;
}

std::uint32_t FakeMotorBackend::native_mode(void* motor) const {
  std::lock_guard lock(mutex_);
  return motor_locked(motor).native_mode;
}

std::uint32_t FakeMotorBackend::written_timeout(void* motor) const {
  std::lock_guard lock(mutex_);
  return motor_locked(motor).written_timeout;
}

int FakeMotorBackend::native_calls(void* motor) const {
  std::lock_guard lock(mutex_);
  return motor_locked(motor).native_calls;
}

// Counts every native action attempted, failed or not. A non-empty native_error makes each attempt
// fail with that text.
bool FakeMotorBackend::native_action_locked(Motor& motor) {
  ++motor.native_calls;
  if (motor.native_error.empty()) return true;
  t_last_error = motor.native_error;
  return false;
}

bool FakeMotorBackend::can_clear_error() const {
  std::lock_guard lock(mutex_);
  return can_clear_error_;
}

// Settling first lets a scheduled fault status land before it is cleared. Statuses 0 and 1 are
// left as they are.
int FakeMotorBackend::clear_error(void* motor) {
  run_call_hook("clear_error");
  std::lock_guard lock(mutex_);
  Motor& entry = motor_locked(motor);
  settle_locked(entry, Clock::now());
  if (!native_action_locked(entry)) return -1;
  // A cleared drive fault leaves the motor disabled.
  if (entry.status > 1) entry.status = 0;
  return 0;
}

bool FakeMotorBackend::can_set_zero() const {
  std::lock_guard lock(mutex_);
  return can_set_zero_;
}

// Zeroing puts the motor at zero_residual rather than exactly 0, and counts as fresh feedback.
int FakeMotorBackend::set_zero(void* motor) {
  run_call_hook("set_zero");
  std::lock_guard lock(mutex_);
  Motor& entry = motor_locked(motor);
  if (!native_action_locked(entry)) return -1;
  entry.position = entry.zero_residual;
  ++entry.feedback_count;
  return 0;
}

bool FakeMotorBackend::can_ensure_mode() const {
  std::lock_guard lock(mutex_);
  return can_ensure_mode_;
}

// The timeout is ignored, and the mode is stored only when the native action succeeds.
int FakeMotorBackend::ensure_mode(void* motor, std::uint32_t native_mode,
                                  std::uint32_t /*timeout_ms*/) {
  run_call_hook("ensure_mode");
  std::lock_guard lock(mutex_);
  Motor& entry = motor_locked(motor);
  if (!native_action_locked(entry)) return -1;
  entry.native_mode = native_mode;
  return 0;
}

bool FakeMotorBackend::can_set_timeout() const {
  std::lock_guard lock(mutex_);
  return can_set_timeout_;
}

// Not a native action: native_error cannot make it fail and native_calls does not count it.
int FakeMotorBackend::set_timeout_ms(void* motor, std::uint32_t milliseconds) {
  run_call_hook("set_timeout_ms");
  std::lock_guard lock(mutex_);
  motor_locked(motor).written_timeout = milliseconds;
  return 0;
}

// Returns what set_communication_timeout stored, which is separate from each motor's
// written_timeout set by set_timeout_ms.
std::uint32_t FakeMotorBackend::communication_timeout_ms() const {
  std::lock_guard lock(mutex_);
  return communication_timeout_ms_;
}

}  // namespace tessimor::test
