/*
 * The simulated bus stands in for a CAN transport. `send` decodes each host frame into one motor's
 * command, that motor handles it, and any reply is queued with a due time. `receive_for` hands out
 * replies once they fall due. State is guarded by `mutex_`, and most calls first advance every
 * motor's physics in fixed sub-steps up to the present simulated time, so motion is caught up
 * lazily instead of by a thread. Simulated time is either `time_base_` plus wall time since
 * `anchor_`, or in manual mode `time_base_` alone. Test knobs can fail or stall calls, drop or
 * delay replies by rule, and inject frames.
 */
#include "simulation/simulated_motor_bus.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tessimor::test {
namespace {

using Clock = std::chrono::steady_clock;

// Message of the `runtime_error` that every locked call on a shut-down bus throws through
// `throw_if_shut_down_locked`.
constexpr char kShutDownText[] = "simulated motor bus is shut down";

// Rejects what a real CAN FD transport could not put on the wire, with the texts the
// SocketCAN codec uses, so a host sees the same refusal on either bus.
void check_encodable(const damiao::CanFrame& frame) {
  if (frame.len > 8) throw std::invalid_argument("invalid DLC, expected <= 8");
  // Extended identifiers are 29 bits, so 0x1FFFFFFF is the highest; standard ones are 11 bits, up
  // to 0x7FF.
  if (frame.extended && frame.id > 0x1FFFFFFF) {
    throw std::invalid_argument("invalid extended CAN id");
  }
  if (!frame.extended && frame.id > 0x7FF) throw std::invalid_argument("invalid standard CAN id");
}

// A bounded log: at capacity the oldest entry is dropped, so capacity 3 holding a, b, c becomes b,
// c, d after pushing d. Capacity 0 records nothing.
template <typename T>
void push_capped(std::deque<T>& log, T entry, std::size_t capacity) {
  if (capacity == 0) return;
  if (log.size() == capacity) log.pop_front();
  log.push_back(std::move(entry));
}

// The slot of `motor_id` in a const or mutable motor map.
template <typename Map>
auto& find_slot(Map& motors, std::uint16_t motor_id) {
  // Shared by the const and mutable `slot_locked`; an unknown ID throws `invalid_argument` instead
  // of inserting a slot.
  const auto found = motors.find(motor_id);
  if (found == motors.end()) {
    throw std::invalid_argument("no simulated motor with motor ID " + std::to_string(motor_id));
  }
  return found->second;
}

}  // namespace

bool SimulatedMotorBus::InjectedFailure::take() {
  // `remaining` 0 means no failure. `kEveryTime` is never decremented, so it fails forever; 2
  // fails the next two calls, then returns false.
  if (remaining == 0) return false;
  if (remaining != kEveryTime) --remaining;
  return true;
}

SimulatedMotorBus::SimulatedMotorBus(SimulatedMotorBusOptions options)
    : physics_step_(options.physics_step),
      observation_capacity_(options.observation_capacity),
      load_(std::move(options.load)),
      random_(options.seed),
      anchor_(Clock::now()) {
  // `physics_step_` later divides simulated time into step counts, so a zero or negative step is
  // refused here.
  if (options.physics_step <= std::chrono::microseconds{0}) {
    throw std::invalid_argument("simulated motor bus needs a positive physics step");
  }
  for (const MotorSpec& motor_spec : options.motors) {
    MotorSlot slot{SimulatedMotor(motor_spec, options.initial_mode, options.fault_survives_disable),
                   {}};
    // Every motor shares the bus's initial mode and fault flag; a repeated motor ID aborts
    // construction.
    if (!motors_.emplace(motor_spec.motor_id, std::move(slot)).second) {
      throw std::invalid_argument("simulated motor ID appears twice: " +
                                  std::to_string(motor_spec.motor_id));
    }
  }
  // One entry per motor, indexed in `motors_` order (ascending ID). Without a load function
  // `loads_nm_` stays all zeros.
  load_positions_.resize(motors_.size());
  loads_nm_.resize(motors_.size());
}

SimulatedMotorBus::~SimulatedMotorBus() = default;

// ---- damiao::CanBus -------------------------------------------------------------------------

void SimulatedMotorBus::send(const damiao::CanFrame& frame) {
  // Checked before locking, so an unencodable frame throws without using up an injected failure or
  // entering the logs.
  check_encodable(frame);
  std::unique_lock lock(mutex_);
  throw_if_shut_down_locked();
  // A failed send is neither logged nor delivered.
  if (send_failures_.take()) throw std::runtime_error(send_failures_.text);
  // The stall waits with the lock released, up to `stall_duration_`, and only shutdown ends it
  // early. `stalled_now_` lets `stalled_sends` see how many sends are waiting. A stalled send that
  // survives is delivered at the later time.
  if (stalls_remaining_ > 0) {
    if (stalls_remaining_ != kEveryTime) --stalls_remaining_;
    const Clock::time_point until = Clock::now() + stall_duration_;
    ++stalled_now_;
    changed_.wait_until(lock, until, [this] { return shut_down_; });
    --stalled_now_;
    throw_if_shut_down_locked();
  }
  const Clock::time_point now = Clock::now();
  // Motion is caught up to the frame's time before delivery, so the motor reacts from its present
  // state. The frame is logged even if no motor takes it.
  advance_locked(now);
  push_capped(host_frames_, HostFrame{now, frame}, observation_capacity_);
  deliver_locked(frame, now);
}

std::optional<damiao::CanFrame> SimulatedMotorBus::receive_for(std::chrono::milliseconds timeout) {
  // A negative timeout is clamped to zero, so the call polls once.
  const Clock::time_point deadline = Clock::now() + std::max(timeout, std::chrono::milliseconds{0});
  std::unique_lock lock(mutex_);
  for (;;) {
    throw_if_shut_down_locked();
    // Taken on every pass of the loop, including after each wake-up, so one call can use up
    // several injected receive failures.
    if (receive_failures_.take()) throw std::runtime_error(receive_failures_.text);
    const Clock::time_point now = Clock::now();
    advance_locked(now);
    // Only a reply whose due time has come is returned; a later one just shortens the wait.
    if (!outbox_.empty() && outbox_.top().due <= now) {
      damiao::CanFrame frame = outbox_.top().frame;
      outbox_.pop();
      return frame;
    }
    if (now >= deadline) return std::nullopt;
    Clock::time_point wake = deadline;
    if (!outbox_.empty()) wake = std::min(wake, outbox_.top().due);
    // Woken early by `queue_reply_locked` or shutdown; the loop then re-checks, and after shutdown
    // it throws on the next pass.
    changed_.wait_until(lock, wake);
  }
}

void SimulatedMotorBus::shutdown() {
  std::lock_guard lock(mutex_);
  // A repeated shutdown returns without using up a failure. An injected failure leaves the bus
  // running, so a retry can succeed.
  if (shut_down_) return;
  if (shutdown_failures_.take()) throw std::runtime_error(shutdown_failures_.text);
  shut_down_ = true;
  // Undelivered replies are discarded, and every waiting receive or stalled send is woken.
  outbox_ = {};
  changed_.notify_all();
}

damiao::TransportCapabilities SimulatedMotorBus::capabilities() const {
  damiao::TransportCapabilities capabilities;
  capabilities.name = "simulated-damiao";
  capabilities.max_payload_bytes = 8;
  capabilities.channel_count = 1;
  capabilities.can_fd = true;
  capabilities.standard_ids = true;
  capabilities.hardware_timestamps = false;
  capabilities.receive_timeout = true;
  capabilities.loopback = false;
  capabilities.bit_rate_switch = true;
  return capabilities;
}

// ---- Frames to motors and replies back ------------------------------------------------------

void SimulatedMotorBus::deliver_locked(const damiao::CanFrame& frame, Clock::time_point now) {
  // Frames that decode to nothing are dropped silently, with no reply and no command history.
  std::optional<HostCommand> command = decode_locked(frame);
  if (!command) return;
  MotorSlot& slot = motors_.at(command->motor_id);
  // A frame to an absent motor stays in `host_frames_` but is not added to that motor's history.
  if (!slot.motor.knobs().present) return;
  command->time = now;
  push_capped(slot.history, *command, observation_capacity_);
  const std::optional<damiao::CanFrame> reply = slot.motor.handle(*command);
  if (!reply) return;
  // The due time is the send time plus `reply_latency_` plus the first matching rule's delay; for
  // example, 200 µs latency and a 1 ms rule delay give a reply due 1.2 ms after the send. A drop
  // rule discards only the reply, not the motor's reaction.
  Clock::time_point due = now + reply_latency_;
  if (const ReplyRule* rule = matching_rule_locked(command->motor_id, command->kind)) {
    if (rule->action == ReplyAction::kDrop) return;
    due += rule->delay;
  }
  queue_reply_locked(*reply, due);
}

std::optional<HostCommand> SimulatedMotorBus::decode_locked(const damiao::CanFrame& frame) {
  // Damiao drives only read standard 8-byte frames.
  if (frame.extended || frame.len != 8) return std::nullopt;
  // Service frames name their motor in the payload; an ID with no motor on this bus is ignored.
  if (frame.id == kServiceFrameId) {
    std::optional<HostCommand> command = decode_service_frame(frame);
    if (!command || !motors_.contains(command->motor_id)) return std::nullopt;
    return command;
  }
  // A motor ID wins over the same number read as another motor's ID plus a mode offset.
  struct Reading {
    std::uint32_t offset;
    std::optional<HostFrameKind> kind;  // empty: decided by the payload
  };
  // Tried in order, so an ID that equals a motor ID is read as that motor's frame. It is never
  // read as another motor's ID plus a mode offset.
  static constexpr Reading kReadings[] = {{0, std::nullopt},
                                          {kPosVelIdOffset, HostFrameKind::kPosVel},
                                          {kVelIdOffset, HostFrameKind::kVel},
                                          {kForcePosIdOffset, HostFrameKind::kForcePos}};
  for (const Reading& reading : kReadings) {
    // Skipping IDs below the offset keeps the unsigned subtraction from wrapping.
    if (frame.id < reading.offset) continue;
    const auto found = motors_.find(static_cast<std::uint16_t>(frame.id - reading.offset));
    if (found == motors_.end()) continue;
    // Only the plain motor-ID reading needs the payload to tell which command it is.
    const HostFrameKind kind = reading.kind.value_or(classify_motor_id_frame(frame));
    return decode_command_frame(frame, kind, found->first, found->second.motor.ranges());
  }
  return std::nullopt;
}

const ReplyRule* SimulatedMotorBus::matching_rule_locked(std::uint16_t motor_id,
                                                         HostFrameKind cause) {
  // Rules are checked in insertion order and the first that fires wins. An empty `motor_id`
  // matches every motor, and `kinds` is a bitmask of frame kinds. A rule's count goes down only
  // when it fires.
  for (ReplyRule& rule : reply_rules_) {
    if (rule.count == 0) continue;
    if (rule.motor_id && *rule.motor_id != motor_id) continue;
    if ((rule.kinds & kind_bit(cause)) == 0) continue;
    if (rule.probability < 1.0) {
      // 53 random bits give a uniform draw in [0, 1) that does not depend on the library's
      // distribution classes, so a seed means the same drops everywhere.
      const double draw = static_cast<double>(random_() >> 11) * 0x1.0p-53;
      // A random draw is used only by rules that otherwise match and have a probability below 1.
      // With probability 0.25, about one reply in four fires the rule; with 0 it never fires.
      if (draw >= rule.probability) continue;
    }
    if (rule.count != kEveryTime) --rule.count;
    return &rule;
  }
  return nullptr;
}

void SimulatedMotorBus::queue_reply_locked(const damiao::CanFrame& frame, Clock::time_point due) {
  outbox_.push(PendingReply{due, next_sequence_++, frame});
  // Notifying makes a waiting `receive_for` recompute its wake time against the new reply.
  changed_.notify_all();
}

void SimulatedMotorBus::throw_if_shut_down_locked() const {
  if (shut_down_) throw std::runtime_error(kShutDownText);
}

// ---- Time -----------------------------------------------------------------------------------

void SimulatedMotorBus::advance_locked(Clock::time_point now) {
  // In manual mode the wall clock is ignored; only `advance_time` moves motion forward.
  if (manual_time_) return;
  step_motion_to_locked(time_base_ + (now - anchor_));
}

void SimulatedMotorBus::step_motion_to_locked(std::chrono::nanoseconds target) {
  // Steps are counted from the start. With a 1 ms step and a 3.7 ms target, steps run until
  // `steps_done_` is 3, and the 0.7 ms remainder waits for a later call. An earlier target does
  // nothing, since `steps_done_` never goes back.
  const std::int64_t target_steps = target / physics_step_;
  const double step_s = std::chrono::duration<double>(physics_step_).count();
  for (; steps_done_ < target_steps; ++steps_done_) {
    // The load function sees every motor's position at the start of each sub-step and writes one
    // torque per motor. Only then are all motors stepped with those loads.
    if (load_) {
      std::size_t index = 0;
      for (const auto& [id, slot] : motors_) load_positions_[index++] = slot.motor.position();
      load_(load_positions_, loads_nm_);
    }
    std::size_t index = 0;
    for (auto& [id, slot] : motors_) slot.motor.step(step_s, loads_nm_[index++]);
  }
}

void SimulatedMotorBus::use_manual_time(bool manual) {
  std::lock_guard lock(mutex_);
  if (manual == manual_time_) return;
  const Clock::time_point now = Clock::now();
  // Entering manual mode catches motion up and folds the elapsed wall time into `time_base_`, so
  // simulated time carries on without a jump. Leaving it re-anchors at now, so wall time spent in
  // manual mode is not counted.
  if (manual) {
    advance_locked(now);
    time_base_ += now - anchor_;
  } else {
    anchor_ = now;
  }
  manual_time_ = manual;
}

void SimulatedMotorBus::advance_time(std::chrono::nanoseconds duration) {
  if (duration < std::chrono::nanoseconds{0}) {
    throw std::invalid_argument("simulated time cannot go backwards");
  }
  std::lock_guard lock(mutex_);
  // In automatic mode this moves simulated time permanently ahead of the wall clock by `duration`.
  time_base_ += duration;
  if (manual_time_) {
    step_motion_to_locked(time_base_);
  } else {
    advance_locked(Clock::now());
  }
}

std::chrono::nanoseconds SimulatedMotorBus::simulation_time() {
  std::lock_guard lock(mutex_);
  if (manual_time_) return time_base_;
  const Clock::time_point now = Clock::now();
  advance_locked(now);
  return time_base_ + (now - anchor_);
}

// ---- Knobs ----------------------------------------------------------------------------------

SimulatedMotorBus::MotorSlot& SimulatedMotorBus::slot_locked(std::uint16_t motor_id) {
  return find_slot(motors_, motor_id);
}

const SimulatedMotorBus::MotorSlot& SimulatedMotorBus::slot_locked(std::uint16_t motor_id) const {
  return find_slot(motors_, motor_id);
}

std::vector<std::uint16_t> SimulatedMotorBus::motor_ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint16_t> ids;
  for (const auto& [id, slot] : motors_) ids.push_back(id);
  return ids;
}

void SimulatedMotorBus::update_knobs(std::uint16_t motor_id,
                                     const std::function<void(MotorKnobs&)>& edit) {
  std::lock_guard lock(mutex_);
  MotorSlot& slot = slot_locked(motor_id);
  // Motion up to now runs under the old knobs; the edit acts only from this moment.
  advance_locked(Clock::now());
  MotorKnobs& knobs = slot.motor.knobs();
  // If the edited physics fail the check, every knob is restored, including other fields changed
  // in the same edit.
  const MotorKnobs before = knobs;
  edit(knobs);
  try {
    check_motor_physics(knobs.physics);
  } catch (...) {
    knobs = before;
    throw;
  }
}

void SimulatedMotorBus::set_position(std::uint16_t motor_id, float position) {
  std::lock_guard lock(mutex_);
  MotorSlot& slot = slot_locked(motor_id);
  advance_locked(Clock::now());
  slot.motor.set_position(position);
}

void SimulatedMotorBus::jump_position(std::uint16_t motor_id, float delta) {
  std::lock_guard lock(mutex_);
  MotorSlot& slot = slot_locked(motor_id);
  advance_locked(Clock::now());
  slot.motor.jump_position(delta);
}

void SimulatedMotorBus::set_fault_status(std::uint16_t motor_id, std::uint8_t status) {
  std::lock_guard lock(mutex_);
  MotorSlot& slot = slot_locked(motor_id);
  advance_locked(Clock::now());
  slot.motor.set_fault_status(status);
}

void SimulatedMotorBus::disable_self(std::uint16_t motor_id) {
  std::lock_guard lock(mutex_);
  MotorSlot& slot = slot_locked(motor_id);
  advance_locked(Clock::now());
  slot.motor.disable_self();
}

void SimulatedMotorBus::set_register(std::uint16_t motor_id, std::uint8_t number,
                                     const std::array<std::uint8_t, 4>& value) {
  std::lock_guard lock(mutex_);
  slot_locked(motor_id).motor.set_register(number, value);
}

void SimulatedMotorBus::set_register_f32(std::uint16_t motor_id, std::uint8_t number, float value) {
  set_register(motor_id, number, f32_bytes(value));
}

void SimulatedMotorBus::set_register_u32(std::uint16_t motor_id, std::uint8_t number,
                                         std::uint32_t value) {
  set_register(motor_id, number, u32_bytes(value));
}

void SimulatedMotorBus::set_reply_latency(std::chrono::microseconds latency) {
  if (latency < std::chrono::microseconds{0}) {
    throw std::invalid_argument("reply latency cannot be negative");
  }
  std::lock_guard lock(mutex_);
  reply_latency_ = latency;
}

void SimulatedMotorBus::add_reply_rule(const ReplyRule& rule) {
  // Written as a negated range test so that a NaN probability is also refused.
  if (!(rule.probability >= 0.0 && rule.probability <= 1.0)) {
    throw std::invalid_argument("reply rule probability must lie in 0 … 1");
  }
  if (rule.delay < std::chrono::microseconds{0}) {
    throw std::invalid_argument("reply rule delay cannot be negative");
  }
  std::lock_guard lock(mutex_);
  reply_rules_.push_back(rule);
}

void SimulatedMotorBus::clear_reply_rules() {
  std::lock_guard lock(mutex_);
  reply_rules_.clear();
}

void SimulatedMotorBus::inject_frame(const damiao::CanFrame& frame,
                                     std::chrono::microseconds delay) {
  std::lock_guard lock(mutex_);
  // Injected frames skip `check_encodable`, reply rules and the host log. A negative delay is
  // treated as zero.
  queue_reply_locked(frame, Clock::now() + std::max(delay, std::chrono::microseconds{0}));
}

std::size_t SimulatedMotorBus::pending_replies() const {
  std::lock_guard lock(mutex_);
  return outbox_.size();
}

void SimulatedMotorBus::fail_sends(std::uint64_t count, std::string text) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier setting, so the count starts over; a count of 0 turns the failure off.
  send_failures_ = InjectedFailure{count, std::move(text)};
}

void SimulatedMotorBus::fail_receives(std::uint64_t count, std::string text) {
  std::lock_guard lock(mutex_);
  receive_failures_ = InjectedFailure{count, std::move(text)};
}

void SimulatedMotorBus::fail_shutdowns(std::uint64_t count, std::string text) {
  std::lock_guard lock(mutex_);
  shutdown_failures_ = InjectedFailure{count, std::move(text)};
}

void SimulatedMotorBus::stall_sends(std::uint64_t count, std::chrono::milliseconds duration) {
  std::lock_guard lock(mutex_);
  // A new count replaces the old one, and 0 ends future stalls. Sends already stalled keep their
  // own deadlines.
  stalls_remaining_ = count;
  stall_duration_ = duration;
}

std::size_t SimulatedMotorBus::stalled_sends() const {
  std::lock_guard lock(mutex_);
  return stalled_now_;
}

// ---- Observation ----------------------------------------------------------------------------

std::vector<HostFrame> SimulatedMotorBus::host_frames() const {
  std::lock_guard lock(mutex_);
  return {host_frames_.begin(), host_frames_.end()};
}

std::vector<HostCommand> SimulatedMotorBus::command_history(std::uint16_t motor_id) const {
  std::lock_guard lock(mutex_);
  const MotorSlot& slot = slot_locked(motor_id);
  return {slot.history.begin(), slot.history.end()};
}

void SimulatedMotorBus::clear_observations() {
  std::lock_guard lock(mutex_);
  // Only the logs are cleared; motors, reply rules and queued replies are untouched.
  host_frames_.clear();
  for (auto& [id, slot] : motors_) slot.history.clear();
}

SimulatedMotorSnapshot SimulatedMotorBus::snapshot(std::uint16_t motor_id) {
  std::lock_guard lock(mutex_);
  MotorSlot& slot = slot_locked(motor_id);
  // Catching up first makes the snapshot show the motor at the present simulated time.
  advance_locked(Clock::now());
  return slot.motor.snapshot();
}

std::array<std::uint8_t, 4> SimulatedMotorBus::register_value(std::uint16_t motor_id,
                                                              std::uint8_t number) {
  std::lock_guard lock(mutex_);
  MotorSlot& slot = slot_locked(motor_id);
  advance_locked(Clock::now());
  return slot.motor.register_value(number);
}

bool SimulatedMotorBus::is_shut_down() const {
  std::lock_guard lock(mutex_);
  return shut_down_;
}

}  // namespace tessimor::test
