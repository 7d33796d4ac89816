#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "motor_drive_layer/can_bus.h"
#include "motor_drive_layer/motor_handle.h"

namespace damiao {

/// One MIT command of a batch (rad, rad/s, kp, kd, N·m).
struct MitBatchCommand {
  std::shared_ptr<MotorHandle> motor;
  float position = 0;
  float velocity = 0;
  float kp = 0;
  float kd = 0;
  float torque = 0;
};

/// One position-velocity command of a batch (rad, rad/s).
struct PosVelBatchCommand {
  std::shared_ptr<MotorHandle> motor;
  float position = 0;
  float velocity = 0;
};

/// Outcome of a fresh-feedback request over all motors of a controller.
enum class FeedbackBatchStatus : std::uint8_t {
  kComplete = 0,         ///< every motor answered
  kNoFreshFeedback = 1,  ///< none answered
  kPartial = 2,          ///< some answered
  kTransportFailed = 3,  ///< the channel reported an error meanwhile
};

/// Which motors answered a fresh-feedback request.
struct FeedbackBatchReport {
  FeedbackBatchStatus status = FeedbackBatchStatus::kComplete;
  std::int64_t timeout_ms = 0;  ///< as requested
  std::uint32_t motors_requested = 0;
  std::uint32_t motors_fresh = 0;
  std::vector<std::uint16_t> missing_motor_ids;  ///< ascending
  std::string error;                             ///< empty unless the transport failed
};

/// Whether discovery must find a candidate.
enum class PresencePolicy : std::uint8_t { kRequired = 1, kOptional = 2, kDisabled = 3 };

/// A motor that discovery looks for.
struct MotorCandidate {
  std::string role;
  std::uint16_t motor_id = 0;
  std::uint16_t feedback_id = 0;
  std::string model;
  PresencePolicy presence_policy = PresencePolicy::kRequired;
};

/// Whether discovery heard a candidate answer with its identity.
enum class DiscoveryOutcome : std::uint8_t { kNotConfirmed = 1, kConfirmed = 2 };

/// What discovery found for one candidate.
struct MotorDiscoveryResult {
  std::string role;
  std::uint16_t motor_id = 0;
  std::uint16_t feedback_id = 0;
  std::string model;
  PresencePolicy presence_policy = PresencePolicy::kRequired;
  DiscoveryOutcome outcome = DiscoveryOutcome::kNotConfirmed;
  std::shared_ptr<MotorHandle> motor;  ///< empty unless the motor was kept
  std::string reason;
};

/// One CAN channel with its Damiao motors: a pacing bus around the transport, the motor
/// handles by motor ID, and a polling thread (started with the first motor) that receives every
/// frame and hands it to the motor it belongs to.
///
/// Locks, in this order: receive mutex → motors mutex (polling); lifecycle mutex → motors mutex
/// (batch sends). The polling thread never takes the lifecycle mutex.
class Controller {
 public:
  class PacingBus;

  /// Wraps `transport` in a pacing bus; reads MOTOR_DRIVE_LAYER_TX_GAP_US,
  /// MOTOR_DRIVE_LAYER_BULK_OP_GAP_MS and MOTOR_DRIVE_LAYER_TX_SPIN_US (the pacing's spin margin
  /// in µs, 0..1000, 0 = sleep only; anything else leaves the adaptive default). `name` starts
  /// the controller's messages. Sends nothing.
  Controller(std::shared_ptr<CanBus> transport, std::string name);
  /// Closes the bus (errors ignored) and joins the polling thread.
  ~Controller();

  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  /// Creates and registers a motor and starts the polling thread. Sets a 120 µs transmit gap
  /// with the second motor unless the environment set the gap. Throws std::invalid_argument for
  /// an unknown model or a motor ID already present ("device with motor_id already exists"),
  /// std::logic_error once discovery fixed the motor set, std::runtime_error ("<name> is
  /// closed") after close_bus.
  std::shared_ptr<MotorHandle> add_damiao_motor(std::uint16_t motor_id, std::uint16_t feedback_id,
                                                const std::string& model);

  /// The registered motors in ascending motor ID. Motors mutex.
  std::vector<std::shared_ptr<MotorHandle>> sorted_motors() const;
  /// Whether `motor` is the handle registered under its motor ID. Motors mutex.
  bool owns_motor(const std::shared_ptr<MotorHandle>& motor) const;

  /// Starts the polling thread unless it runs.
  void start_polling();
  /// Stops and joins the polling thread. Takes no mutex; not from two threads at once.
  void stop_polling();
  /// Receives and dispatches every waiting frame. Receive mutex. Throws receive errors.
  void poll_feedback_once();

  /// Enables / disables every motor in ascending motor ID, pausing bulk_op_gap_ms between
  /// motors and dispatching the replies after each. A send error stops at that motor.
  void enable_all();
  void disable_all();

  /// Sends one command per motor in order. Lifecycle mutex. Throws std::runtime_error
  /// ("<name> is closed", or "<name>, motor ID <n>: <send error>"), std::invalid_argument
  /// ("<name> received a motor it does not own") after sending the commands before it.
  void send_mit_batch(const std::vector<MitBatchCommand>& commands);
  void send_pos_vel_batch(const std::vector<PosVelBatchCommand>& commands);

  /// Asks every motor for feedback and reports which answered within `timeout` (a second
  /// request after 5 ms to those still silent); before it names a motor missing it takes the
  /// frames waiting on the bus, so feedback that reached the host in time counts even when the
  /// polling thread has not run. Throws std::invalid_argument only for a timeout below 1 ms;
  /// transport failures are reported in the record.
  FeedbackBatchReport request_feedback_all_report(std::chrono::milliseconds timeout);
  /// The same, throwing std::runtime_error unless every motor answered.
  void request_feedback_all(std::chrono::milliseconds timeout);

  /// The pacing bus's traffic and error record. Any thread.
  TransportHealth transport_health() const;
  /// The wrapped transport's capabilities.
  TransportCapabilities transport_capabilities() const;

  /// Sets the minimum time between two frames handed to the transport (µs; 0 = none). Only
  /// while no frames are sent.
  void set_tx_gap(std::int64_t microseconds);
  /// The present transmit gap (µs).
  std::int64_t tx_gap_us() const;
  /// The spin margin that MOTOR_DRIVE_LAYER_TX_SPIN_US set (µs); empty while it is adaptive.
  std::optional<std::int64_t> tx_spin_us() const;
  /// The spin margin the next transmit wait would use: the setting or the adaptive estimate.
  std::chrono::nanoseconds tx_spin_margin() const;
  /// Pause between motors of enable_all and disable_all (ms).
  std::int64_t bulk_op_gap_ms() const { return bulk_op_gap_ms_; }
  const std::string& name() const { return name_; }

  /// Stops polling and shuts the bus down; later calls do nothing. Never disables motors.
  /// Lifecycle mutex. A shutdown error propagates and leaves the controller open.
  void close_bus();
  /// close_bus preceded by disable_all (errors ignored).
  void shutdown();

  /// Registers the candidates, asks them for feedback up to retry_count + 1 times and keeps
  /// those that answer with their identity (optional ones that stay silent are dropped). Fixes
  /// the motor set. Throws std::invalid_argument for bad arguments, std::logic_error when motors
  /// exist or the set is already fixed, std::runtime_error when a required motor is missing.
  std::vector<MotorDiscoveryResult> discover_damiao_motors(
      const std::vector<MotorCandidate>& candidates, std::chrono::milliseconds timeout,
      std::uint32_t retry_count);

 private:
  void polling_loop();
  /// What a motor handle calls to take the frames waiting on the bus: poll_feedback_once while
  /// this controller lives, receive errors swallowed (the pacing bus records them).
  std::function<void()> frame_taker() const;
  /// Receives one waiting frame and hands it to its motor; false when none waited. Receive mutex.
  bool receive_and_dispatch_locked(const std::vector<std::shared_ptr<MotorHandle>>& motors);
  void for_each_motor_paced(void (MotorHandle::*operation)());
  template <typename Command, typename Send>
  void send_batch(const std::vector<Command>& commands, Send send);
  void remove_motors(const std::vector<std::uint16_t>& motor_ids);

  /// Lets this controller's motor handles take the frames waiting on its bus (Controller's
  /// poll_feedback_once) while it lives: cleared, under its mutex, when it is destroyed.
  struct FrameTakerLink {
    std::mutex mutex;
    Controller* controller = nullptr;  ///< mutex
  };

  std::shared_ptr<PacingBus> pacing_bus_;
  const std::shared_ptr<FrameTakerLink> frame_taker_link_ = std::make_shared<FrameTakerLink>();

  mutable std::mutex motors_mutex_;
  std::map<std::uint16_t, std::shared_ptr<MotorHandle>> motors_;  ///< motors_mutex_
  bool discovery_finalized_ = false;                              ///< motors_mutex_

  std::atomic<bool> polling_{false};
  std::thread polling_thread_;  ///< started by start_polling, joined by stop_polling

  std::mutex receive_mutex_;
  std::mutex lifecycle_mutex_;
  bool closed_ = false;  ///< lifecycle_mutex_

  bool tx_gap_from_environment_ = false;
  std::int64_t bulk_op_gap_ms_ = 2;
  const std::string name_;
};

}  // namespace damiao
