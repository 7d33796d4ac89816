#pragma once

// An in-process CAN bus on which simulated Damiao motors answer the host. It stands in for
// one channel's SocketCAN bus in tests of the drive layer, the product runtime and the C
// interface: every frame the host sends reaches the motors at once, every reply comes back
// through receive_for after the configured latency, and sent frames are never echoed.
//
// Time: motion follows the steady clock, integrated in fixed sub-steps whenever the bus is
// used, so a controller's polling thread sees the joints move. A test that needs exact
// motion switches to manual time and advances it itself. Reply latency, delays and stalls
// always run on the steady clock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "motor_drive_layer/can_bus.h"
#include "simulation/simulated_motor.h"
#include "simulation/simulated_motor_frames.h"

namespace tessimor::test {

/// The mechanism behind a channel's motors: fills `loads_nm` with the torque (N·m, each motor's
/// own sign and units) it puts on each motor at `positions` (rad), both in ascending motor-ID
/// order. The bus calls it under its lock before every physics step, so it must be quick and
/// must not call the bus.
using MotorLoad = std::function<void(std::span<const float> positions, std::span<float> loads_nm)>;

struct SimulatedMotorBusOptions {
  /// The channel's motors; by default one arm of the product without gripper.
  std::vector<MotorSpec> motors = vesko_arm_motors(false);
  /// Register 10 of every motor at start.
  ControlMode initial_mode = ControlMode::kMit;
  /// Start value of every motor's MotorKnobs::fault_survives_disable.
  bool fault_survives_disable = false;
  /// The load on the motors, such as an arm's weight; empty: none.
  MotorLoad load{};
  /// Integration sub-step of the motion, > 0.
  std::chrono::microseconds physics_step{250};
  /// Seed of the generator behind ReplyRule::probability.
  std::uint64_t seed = 1;
  /// Host frames, and commands per motor, kept for observation; older ones are dropped.
  std::size_t observation_capacity = 100000;
};

/// One frame the host put on the bus, with the steady-clock time it arrived.
struct HostFrame {
  std::chrono::steady_clock::time_point time;
  damiao::CanFrame frame;
};

/// What a reply rule does to the replies it catches.
enum class ReplyAction : std::uint8_t { kDrop, kDelay };

/// Drops or delays replies. Rules are tried in the order they were added; the first one
/// that matches a reply (motor, the kind of host frame that caused it, a count left, and its
/// probability drawn from the seeded generator) acts on it and uses up one of its count.
struct ReplyRule {
  std::optional<std::uint16_t> motor_id{};  ///< empty: every motor
  HostFrameKinds kinds = kAllHostFrameKinds;
  ReplyAction action = ReplyAction::kDrop;
  std::chrono::microseconds delay{0};  ///< added to the latency, for kDelay
  std::uint64_t count = kEveryTime;    ///< replies it acts on before it retires
  double probability = 1.0;            ///< chance it acts on a matching reply, 0 … 1
};

/// A channel of simulated Damiao motors behind the damiao::CanBus interface.
///
/// Thread safety: every member may be called from any thread; one mutex guards the whole
/// simulation and is never held while a sender stalls or a receiver waits. Observers and
/// knobs first bring the motion up to the present.
///
/// Replies: every enable, disable, clear-error, set-zero, MIT, position-velocity, velocity,
/// force-position and feedback-request frame gets exactly one feedback frame, also a command
/// of a mode the motor is not in (which it otherwise ignores). A register read gets the value
/// (register 80: the present position), a register write gets the value the register now
/// holds, a store gets nothing, and frames for absent or unknown motors, for unknown
/// registers, with a length other than 8 or an extended identifier get nothing either.
class SimulatedMotorBus final : public damiao::CanBus {
 public:
  /// Throws std::invalid_argument for an unknown model, bad physics, a repeated motor ID or
  /// a physics step that is not positive.
  explicit SimulatedMotorBus(SimulatedMotorBusOptions options = {});
  ~SimulatedMotorBus() override;

  SimulatedMotorBus(const SimulatedMotorBus&) = delete;
  SimulatedMotorBus& operator=(const SimulatedMotorBus&) = delete;

  // damiao::CanBus

  /// Delivers `frame` to the motors. Throws std::invalid_argument for a length above 8 or an
  /// identifier out of range (the codec's texts), std::runtime_error after shutdown or for a
  /// configured send failure; waits first when a send stall is configured.
  void send(const damiao::CanFrame& frame) override;
  /// The next reply that is due, waiting up to `timeout` for one; 0 returns at once.
  /// Throws std::runtime_error after shutdown or for a configured receive failure.
  std::optional<damiao::CanFrame> receive_for(std::chrono::milliseconds timeout) override;
  /// Closes the bus for good and discards undelivered replies; a second call does nothing.
  /// A configured shutdown failure throws std::runtime_error and leaves the bus open.
  void shutdown() override;
  damiao::TransportCapabilities capabilities() const override;

  // Motors. Every call taking a motor ID throws std::invalid_argument for an ID the bus
  // does not simulate.

  /// Motor IDs on this bus, ascending.
  std::vector<std::uint16_t> motor_ids() const;
  /// Runs `edit` on the motor's knobs under the bus lock, so it must not call the bus. The
  /// motion up to this moment runs under the old knobs. Invalid physics afterwards restore
  /// the old knobs and throw std::invalid_argument.
  void update_knobs(std::uint16_t motor_id, const std::function<void(MotorKnobs&)>& edit);
  /// Places the motor at `position` (rad) at rest; meant for setting a scene up, since a
  /// host that already has feedback may reject the jump.
  void set_position(std::uint16_t motor_id, float position);
  /// Shifts the reported position by `delta` rad at once, as an encoder glitch would.
  void jump_position(std::uint16_t motor_id, float delta);
  /// Drive fault `status` (2…15): the motor stops and reports it until cleared.
  void set_fault_status(std::uint16_t motor_id, std::uint8_t status);
  /// The motor switches itself off while it runs: status 0 until enabled again.
  void disable_self(std::uint16_t motor_id);
  /// Overwrites a known register (4 little-endian bytes) without any access check.
  void set_register(std::uint16_t motor_id, std::uint8_t number,
                    const std::array<std::uint8_t, 4>& value);
  void set_register_f32(std::uint16_t motor_id, std::uint8_t number, float value);
  void set_register_u32(std::uint16_t motor_id, std::uint8_t number, std::uint32_t value);

  // Replies.

  /// Time every reply takes to come back (default 0).
  void set_reply_latency(std::chrono::microseconds latency);
  /// Appends a rule; throws std::invalid_argument for a probability outside 0 … 1 or a
  /// negative delay.
  void add_reply_rule(const ReplyRule& rule);
  void clear_reply_rules();
  /// Queues `frame` for the host as if a device had sent it, due after `delay`.
  void inject_frame(const damiao::CanFrame& frame,
                    std::chrono::microseconds delay = std::chrono::microseconds{0});
  /// Replies waiting to be received, due or not.
  std::size_t pending_replies() const;

  // Transport failures. Each acts on the next `count` calls (kEveryTime: until reset with a
  // count of 0).

  void fail_sends(std::uint64_t count, std::string text = "simulated send failure");
  void fail_receives(std::uint64_t count, std::string text = "simulated receive failure");
  void fail_shutdowns(std::uint64_t count, std::string text = "simulated shutdown failure");
  /// The next `count` sends wait `duration` before they go on, like a full transmit queue;
  /// shutdown ends the wait with the shutdown error.
  void stall_sends(std::uint64_t count, std::chrono::milliseconds duration);
  /// Sends waiting in a stall right now.
  std::size_t stalled_sends() const;

  // Time.

  /// Manual time freezes the motion until advance_time; leaving it resumes from there.
  void use_manual_time(bool manual);
  /// Moves the motion on by `duration` at once (in either mode).
  void advance_time(std::chrono::nanoseconds duration);
  /// Simulated time since construction.
  std::chrono::nanoseconds simulation_time();

  // Observation.

  /// Every frame the host sent that the bus accepted, oldest first.
  std::vector<HostFrame> host_frames() const;
  /// The frames a present motor received, decoded, oldest first.
  std::vector<HostCommand> command_history(std::uint16_t motor_id) const;
  /// Forgets the host frames and every command history.
  void clear_observations();
  SimulatedMotorSnapshot snapshot(std::uint16_t motor_id);
  std::array<std::uint8_t, 4> register_value(std::uint16_t motor_id, std::uint8_t number);
  bool is_shut_down() const;

 private:
  struct PendingReply {
    std::chrono::steady_clock::time_point due;
    std::uint64_t sequence;  // keeps replies due together in the order they were made
    damiao::CanFrame frame;
    bool operator>(const PendingReply& other) const {
      return due != other.due ? due > other.due : sequence > other.sequence;
    }
  };
  // Failures a knob injects into the next `remaining` calls.
  struct InjectedFailure {
    std::uint64_t remaining = 0;
    std::string text;
    bool take();
  };
  struct MotorSlot {
    SimulatedMotor motor;
    std::deque<HostCommand> history;
  };

  MotorSlot& slot_locked(std::uint16_t motor_id);
  const MotorSlot& slot_locked(std::uint16_t motor_id) const;
  void throw_if_shut_down_locked() const;
  void advance_locked(std::chrono::steady_clock::time_point now);
  void step_motion_to_locked(std::chrono::nanoseconds target);
  void deliver_locked(const damiao::CanFrame& frame, std::chrono::steady_clock::time_point now);
  std::optional<HostCommand> decode_locked(const damiao::CanFrame& frame);
  const ReplyRule* matching_rule_locked(std::uint16_t motor_id, HostFrameKind cause);
  void queue_reply_locked(const damiao::CanFrame& frame, std::chrono::steady_clock::time_point due);

  const std::chrono::nanoseconds physics_step_;
  const std::size_t observation_capacity_;
  const MotorLoad load_;

  mutable std::mutex mutex_;
  // Wakes receivers when a reply is queued and stalled senders on shutdown; under mutex_.
  std::condition_variable changed_;
  // Everything below is guarded by mutex_.
  std::map<std::uint16_t, MotorSlot> motors_;
  // The load's arguments, one entry per motor in motors_ order, kept to step without allocating.
  std::vector<float> load_positions_;
  std::vector<float> loads_nm_;
  bool shut_down_ = false;
  std::priority_queue<PendingReply, std::vector<PendingReply>, std::greater<>> outbox_;
  std::uint64_t next_sequence_ = 0;
  std::chrono::microseconds reply_latency_{0};
  std::vector<ReplyRule> reply_rules_;
  std::mt19937_64 random_;
  InjectedFailure send_failures_;
  InjectedFailure receive_failures_;
  InjectedFailure shutdown_failures_;
  std::uint64_t stalls_remaining_ = 0;
  std::chrono::milliseconds stall_duration_{0};
  std::size_t stalled_now_ = 0;
  std::deque<HostFrame> host_frames_;
  // Simulated time: in real time it is time_base_ plus the steady time since anchor_; in
  // manual time it stands at time_base_. The motion has been integrated for steps_done_ steps.
  bool manual_time_ = false;
  std::chrono::steady_clock::time_point anchor_;
  std::chrono::nanoseconds time_base_{0};
  std::int64_t steps_done_ = 0;
};

}  // namespace tessimor::test
