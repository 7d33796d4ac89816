#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/motor_backend.h"

namespace tessimor::test {

/// A motor set behind the motor backend interface, for driving a safety runtime without hardware.
///
/// Thread-safe: the runtime's worker, its per-side transaction threads and the test call it at once
/// (one mutex guards everything). Motors start disabled with valid, fresh feedback. Enable and
/// disable take effect after a configurable delay, can stick or fail; PV and MIT batches move
/// enabled motors (a simple motion model); every non-empty batch is recorded with its time. Like a
/// real motor, each commanded motor answers with a feedback frame, counted in its feedback stats;
/// `set_position` counts as one too.
/// Failures set the calling thread's error text, read back through `last_error_message`.
class FakeMotorBackend : public MotorBackend {
 public:
  using Clock = std::chrono::steady_clock;

  /// One recorded batch: `mit` tells which list holds the commands.
  struct Batch {
    Clock::time_point time;
    bool mit = false;
    std::vector<TessimorPosVelCommand> pv;
    std::vector<TessimorMitCommand> mit_commands;
  };

  /// How a motor reacts to an enable or disable command.
  struct PowerBehaviour {
    std::chrono::nanoseconds delay{0};  ///< the status changes this long after the command
    bool sticks = false;                ///< the command is accepted but the status never changes
    bool fails = false;                 ///< the command is refused (-1)
    std::uint8_t fault_status = 0;      ///< non-zero: the motor reports this fault instead
  };

  /// Adds a motor of the side named by `side` (a side context given to the runtime).
  void add_motor(void* side, void* handle, std::uint8_t can_id, float position = 0.0F);

  // Feedback of one motor. Values apply at once.
  void set_status(void* motor, std::uint8_t status);
  void set_position(void* motor, float position);
  void set_velocity(void* motor, float velocity);
  void set_torque(void* motor, float torque);
  /// The age the motor's feedback reports from now on, whatever the time.
  void set_feedback_age(void* motor, std::uint64_t age_ns);
  /// The motor's feedback was decoded `age` ago and grows older from now on, as real feedback
  /// does, until the next `set_feedback_age`.
  void set_aging_feedback(void* motor, std::chrono::nanoseconds age);
  void set_has_feedback(void* motor, bool has_feedback);
  void set_state_valid(void* motor, bool valid);
  /// CAN ID the motor reports in its feedback (the one given to `add_motor` at first).
  void set_reported_can_id(void* motor, std::uint8_t can_id);
  /// A missing motor does not answer feedback requests.
  void set_missing(void* motor, bool missing);
  float position(void* motor) const;
  std::uint8_t status(void* motor) const;

  /// Makes every feedback request of `side` return `code` with `error` (code 0 restores the normal
  /// answer, which is derived from the missing motors).
  void set_feedback_code(void* side, int code, const std::string& error = "");
  /// Lets the next `after` feedback requests of `side` pass, then makes `count` of them return
  /// `code` with `error`, then answers normally again.
  void fail_feedback_requests(void* side, int after, int count, int code, const std::string& error);
  /// Feedback requests answered so far, both sides.
  int feedback_request_count() const;

  void set_enable_behaviour(void* motor, PowerBehaviour behaviour);
  void set_disable_behaviour(void* motor, PowerBehaviour behaviour);
  /// `enable_all` of `side` fails with `error`.
  void set_enable_all_failure(void* side, const std::string& error);
  /// Which enable actions exist (both do by default).
  void set_enable_capabilities(bool enable_all, bool enable_motor);
  /// Calls of `enable_motor` (the one-shot retry) for `motor`.
  int enable_motor_calls(void* motor) const;
  int disable_motor_calls(void* motor) const;

  /// The next `count` non-empty batches fail with `error` (-1: every batch from now on); with
  /// `mit_only` PV batches still pass.
  void fail_sends(int count, const std::string& error = "", bool mit_only = false);
  /// Empty batches (the disable barrier) fail.
  void set_barrier_failure(bool fails);

  /// Which native maintenance actions exist (none by default).
  void set_maintenance_capabilities(bool clear_error, bool set_zero, bool ensure_mode,
                                    bool set_timeout);
  /// Native maintenance actions on `motor` fail with `error` (an empty text: they succeed again).
  void set_native_failure(void* motor, const std::string& error);
  /// Position a motor reads right after `set_zero` (0 by default: a perfect zero).
  void set_zero_residual(void* motor, float position);
  /// Communication timeout the backend asks to be written after a mode change (0: none).
  void set_communication_timeout(std::uint32_t milliseconds);
  /// Native mode last set on `motor` (0: never), and the timeout last written to it.
  std::uint32_t native_mode(void* motor) const;
  std::uint32_t written_timeout(void* motor) const;
  /// Calls of the native maintenance actions for `motor`.
  int native_calls(void* motor) const;

  /// Transport health of `side`; `code` is the query's result.
  void set_transport_health(void* side, const TessimorDriverTransportHealth& health, int code = 0);
  void set_has_transport_health(bool available);

  /// An obstacle: MIT commands move the motor only within [lower, upper] rad, and a motor pressed
  /// against a bound reports the MIT spring torque kp x (command - position) + feedforward (N*m).
  void set_travel_limits(void* motor, float lower, float upper);

  /// Runs `hook` with the call's name ("get_state", "send_pos_vel", ...) at the start of every
  /// motor call, on the calling thread and outside the fake's lock, so that a test can act at an
  /// exact point of the runtime's work (an empty function removes it).
  void set_call_hook(std::function<void(const std::string& call)> hook);

  /// Whether sent commands move enabled motors (on by default).
  void set_motion_model(bool moving);
  /// Whether non-empty batches are recorded (on by default; benchmarks turn it off).
  void set_recording(bool recording);
  std::vector<Batch> batches() const;
  std::size_t batch_count() const;
  void clear_batches();
  /// Waits until at least `count` batches were recorded; false on timeout.
  bool wait_for_batches(std::size_t count, std::chrono::milliseconds timeout) const;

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
  struct Motor {
    void* side = nullptr;
    void* handle = nullptr;
    std::uint8_t can_id = 0;
    std::uint8_t status = 0;
    float position = 0.0F;
    float velocity = 0.0F;
    float torque = 0.0F;
    std::uint64_t age_ns = 1'000'000;
    std::optional<Clock::time_point> decoded_at;  ///< set: the age grows from this time
    std::uint64_t feedback_count = 1;
    bool has_feedback = true;
    bool state_valid = true;
    bool missing = false;
    bool pending = false;
    std::uint8_t pending_status = 0;
    Clock::time_point pending_at{};
    Clock::time_point last_command{};
    bool limited = false;  ///< MIT travel is bounded by an obstacle
    float lower = 0.0F;
    float upper = 0.0F;
    PowerBehaviour enable;
    PowerBehaviour disable;
    int enable_calls = 0;
    int disable_calls = 0;
    std::string native_error;
    float zero_residual = 0.0F;
    std::uint32_t native_mode = 0;
    std::uint32_t written_timeout = 0;
    int native_calls = 0;
  };
  struct Side {
    void* context = nullptr;
    int feedback_code = 0;
    std::string feedback_error;
    int passing_requests = 0;  ///< requests to pass before `failing_requests` fail
    int failing_requests = 0;
    int failing_code = 0;
    std::string enable_all_error;
    bool enable_all_fails = false;
    TessimorDriverTransportHealth health{};
    int health_code = 0;
  };

  Motor& motor_locked(void* handle);
  const Motor& motor_locked(void* handle) const;
  Side& side_locked(void* context);
  void settle_locked(Motor& motor, Clock::time_point now);
  void power_locked(Motor& motor, std::uint8_t status, const PowerBehaviour& behaviour,
                    Clock::time_point now);
  bool take_send_failure_locked(bool mit);
  /// Counts a native action on `motor`; false (with the error text set) when it is to fail.
  bool native_action_locked(Motor& motor);
  void record_locked(Batch batch);
  void run_call_hook(const char* call) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable batch_recorded_;
  std::vector<Motor> motors_;
  std::vector<Side> sides_;
  std::vector<Batch> batches_;
  bool recording_ = true;
  bool moving_ = true;
  int failing_sends_ = 0;
  bool failing_mit_only_ = false;
  std::string send_error_;
  bool barrier_fails_ = false;
  bool has_transport_health_ = true;
  bool can_enable_all_ = true;
  bool can_enable_motor_ = true;
  bool can_clear_error_ = false;
  bool can_set_zero_ = false;
  bool can_ensure_mode_ = false;
  bool can_set_timeout_ = false;
  std::uint32_t communication_timeout_ms_ = 0;
  int feedback_requests_ = 0;
  // Shared so that a call copies it without allocating.
  std::shared_ptr<const std::function<void(const std::string&)>> call_hook_;
};

}  // namespace tessimor::test
