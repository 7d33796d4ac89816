/*
 * Drives a set of motors over one CAN transport, which is wrapped in a PacingBus that spaces the
 * outgoing frames. Motors are registered by motor ID. After the first motor is added, a background
 * thread receives frames and passes each one to the motor that accepts it. Feedback requests,
 * batch sends and the close path run on the caller's thread. lifecycle_mutex_ serializes adding
 * motors, batch sends and closing. receive_mutex_ lets only one of the polling thread and
 * poll_feedback_once drain the bus at a time. frame_taker_link_ lets motor handles trigger a drain
 * only while the controller is alive.
 */
#include "motor_drive_layer/controller.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "motor_drive_layer/environment.h"
#include "motor_drive_layer/pacing_bus.h"

namespace damiao {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Applied once a second motor is registered, unless MOTOR_DRIVE_LAYER_TX_GAP_US set the gap.
constexpr std::int64_t kMultiMotorTxGapUs = 120;
// Caps one pass so receive_mutex_ is released, and the motor snapshot refreshed, at least every 64
// frames.
constexpr int kFramesPerPollingPass = 64;
// Slept only after a pass that received nothing, so a busy bus is drained without pauses.
constexpr std::chrono::microseconds kIdlePollingPause{200};
// Short first wait, after which the motors that have not answered are asked again; it is capped by
// the caller's deadline.
constexpr milliseconds kFirstFeedbackWait{5};

/// Hands `frame` to the first motor, in ascending motor ID, that accepts it.
void dispatch(const std::vector<std::shared_ptr<MotorHandle>>& motors, const CanFrame& frame) {
  // A frame that no motor accepts is dropped.
  for (const auto& motor : motors) {
    if (motor->accepts_frame(frame)) {
      motor->process_feedback_frame(frame);
      return;
    }
  }
}

}  // namespace

Controller::Controller(std::shared_ptr<CanBus> transport, std::string name)
    : pacing_bus_(std::make_shared<PacingBus>(std::move(transport))), name_(std::move(name)) {
  // An unset variable keeps the pacing bus defaults. A value set here also stops add_damiao_motor
  // from applying kMultiMotorTxGapUs.
  if (const auto gap = read_signed_decimal_environment("MOTOR_DRIVE_LAYER_TX_GAP_US")) {
    pacing_bus_->set_tx_gap_us(*gap);
    tx_gap_from_environment_ = true;
  }
  if (const auto gap = read_signed_decimal_environment("MOTOR_DRIVE_LAYER_BULK_OP_GAP_MS")) {
    bulk_op_gap_ms_ = *gap;
  }
  pacing_bus_->set_tx_spin_us(tx_spin_us_from_environment());
  // Set last, so a frame taker never reaches a half-built controller.
  frame_taker_link_->controller = this;
}

Controller::~Controller() {
  {
    // Waits for a handle that is taking frames; handles that outlive the controller take none.
    std::lock_guard lock(frame_taker_link_->mutex);
    // Clearing this under the link's mutex means a frame taker that is still running finishes
    // first, and any later call does nothing.
    frame_taker_link_->controller = nullptr;
  }
  try {
    close_bus();
  } catch (...) {
  }
  // A failed shutdown leaves the controller open; its polling thread is stopped all the same.
  stop_polling();
}

std::shared_ptr<MotorHandle> Controller::add_damiao_motor(std::uint16_t motor_id,
                                                          std::uint16_t feedback_id,
                                                          const std::string& model) {
  // Built before any lock is taken. If the checks below throw, the handle is simply discarded.
  auto motor =
      std::make_shared<MotorHandle>(pacing_bus_, motor_id, feedback_id, model, frame_taker());
  // Held until the polling thread runs, so that close_bus cannot slip in between and leave a
  // polling thread on a dead bus.
  std::lock_guard lifecycle(lifecycle_mutex_);
  // Failure order: closed gives runtime_error, discovery already finalized gives logic_error, and
  // a duplicate motor ID gives invalid_argument.
  if (closed_) throw std::runtime_error(name_ + " is closed");
  {
    std::lock_guard lock(motors_mutex_);
    if (discovery_finalized_) {
      throw std::logic_error("controller motor set is fixed for this connection after discovery");
    }
    if (!motors_.emplace(motor_id, motor).second) {
      throw std::invalid_argument("device with motor_id already exists");
    }
    // Example: adding the second motor sets a 120 µs gap between transmitted frames.
    if (!tx_gap_from_environment_ && motors_.size() > 1) {
      pacing_bus_->set_tx_gap_us(kMultiMotorTxGapUs);
    }
  }
  // Does nothing after the first motor, because the polling thread is already running.
  start_polling();
  return motor;
}

std::function<void()> Controller::frame_taker() const {
  // Captures the shared link, not `this`, so a handle that outlives the controller holds no
  // dangling pointer.
  return [link = frame_taker_link_] {
    std::lock_guard lock(link->mutex);
    if (link->controller == nullptr) return;
    try {
      link->controller->poll_feedback_once();
    } catch (...) {
      // The pacing bus has recorded the receive failure.
    }
  };
}

// Returns a copy, so callers can iterate without holding motors_mutex_ while frames are handled.
std::vector<std::shared_ptr<MotorHandle>> Controller::sorted_motors() const {
  std::lock_guard lock(motors_mutex_);
  std::vector<std::shared_ptr<MotorHandle>> motors;
  motors.reserve(motors_.size());
  for (const auto& entry : motors_) motors.push_back(entry.second);
  return motors;
}

bool Controller::owns_motor(const std::shared_ptr<MotorHandle>& motor) const {
  if (!motor) return false;
  std::lock_guard lock(motors_mutex_);
  const auto entry = motors_.find(motor->motor_id());
  // Compares the handle itself, not just its ID, so a removed handle or one from another
  // controller with the same ID is rejected.
  return entry != motors_.end() && entry->second == motor;
}

void Controller::start_polling() {
  bool expected = false;
  // Only the caller that flips false to true creates the thread.
  if (!polling_.compare_exchange_strong(expected, true)) return;
  try {
    polling_thread_ = std::thread([this] { polling_loop(); });
  } catch (...) {
    // Reset so a later add_damiao_motor can try to create the thread again.
    polling_ = false;
    throw;
  }
}

void Controller::stop_polling() {
  // The loop sees the cleared flag after its current pass and pause, then join waits for it to
  // end.
  polling_ = false;
  if (polling_thread_.joinable()) polling_thread_.join();
}

// The caller must hold receive_mutex_. A zero timeout makes this a non-blocking check.
bool Controller::receive_and_dispatch_locked(
    const std::vector<std::shared_ptr<MotorHandle>>& motors) {
  const auto frame = pacing_bus_->receive_for(milliseconds(0));
  if (!frame) return false;
  dispatch(motors, *frame);
  return true;
}

void Controller::polling_loop() {
  while (polling_) {
    bool received_any = false;
    try {
      std::lock_guard lock(receive_mutex_);
      const auto motors = sorted_motors();
      for (int i = 0; i < kFramesPerPollingPass; ++i) {
        if (!receive_and_dispatch_locked(motors)) break;
        received_any = true;
      }
    } catch (...) {
      // The pacing bus has recorded a receive failure; the thread must outlive it.
      received_any = false;
    }
    if (!received_any) std::this_thread::sleep_for(kIdlePollingPause);
  }
}

void Controller::poll_feedback_once() {
  std::lock_guard lock(receive_mutex_);
  // Drains until the bus has nothing queued, taking a fresh motor snapshot for each frame. Receive
  // errors propagate to the caller.
  while (receive_and_dispatch_locked(sorted_motors())) {
  }
}

// If an operation throws, the motors after it are not reached.
void Controller::for_each_motor_paced(void (MotorHandle::*operation)()) {
  const auto motors = sorted_motors();
  for (std::size_t i = 0; i < motors.size(); ++i) {
    (motors[i].get()->*operation)();
    // Take the replies now, so that a burst of answers cannot overrun the receive queue.
    try {
      poll_feedback_once();
    } catch (...) {
    }
    // The pause comes only between motors. For example, three motors with a 10 ms gap sleep 20 ms
    // in total.
    if (i + 1 < motors.size() && bulk_op_gap_ms_ > 0) {
      std::this_thread::sleep_for(milliseconds(bulk_op_gap_ms_));
    }
  }
}

void Controller::enable_all() { for_each_motor_paced(&MotorHandle::enable); }

void Controller::disable_all() { for_each_motor_paced(&MotorHandle::disable); }

template <typename Command, typename Send>
void Controller::send_batch(const std::vector<Command>& commands, Send send) {
  // Held for the whole batch, so closing cannot happen between commands.
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (closed_) throw std::runtime_error(name_ + " is closed");
  for (const Command& command : commands) {
    // Each command is checked right before it is sent, so commands earlier in the list have
    // already gone out when a later one fails.
    if (!owns_motor(command.motor)) {
      throw std::invalid_argument(name_ + " received a motor it does not own");
    }
    try {
      send(*command.motor, command);
    } catch (const std::exception& error) {
      throw std::runtime_error(name_ + ", motor ID " + std::to_string(command.motor->motor_id()) +
                               ": " + error.what());
    }
  }
}

void Controller::send_mit_batch(const std::vector<MitBatchCommand>& commands) {
  send_batch(commands, [](MotorHandle& motor, const MitBatchCommand& command) {
    motor.send_mit(command.position, command.velocity, command.kp, command.kd, command.torque);
  });
}

void Controller::send_pos_vel_batch(const std::vector<PosVelBatchCommand>& commands) {
  send_batch(commands, [](MotorHandle& motor, const PosVelBatchCommand& command) {
    motor.send_pos_vel(command.position, command.velocity);
  });
}

FeedbackBatchReport Controller::request_feedback_all_report(milliseconds timeout) {
  // Zero and negative timeouts are rejected.
  if (timeout < milliseconds(1)) throw std::invalid_argument("feedback timeout must be positive");
  const auto motors = sorted_motors();
  FeedbackBatchReport report;
  report.timeout_ms = timeout.count();
  report.motors_requested = static_cast<std::uint32_t>(motors.size());
  if (motors.empty()) return report;

  std::vector<std::uint64_t> baselines;
  baselines.reserve(motors.size());
  // A motor counts as fresh only once its feedback count rises above this value.
  for (const auto& motor : motors) baselines.push_back(motor->feedback_stats().feedback_count);
  // Compared with the health taken after the exchange, to detect transport errors that occurred
  // during it.
  const TransportHealth before = pacing_bus_->health();
  const auto deadline = Clock::now() + timeout;

  std::vector<std::size_t> missing;
  const auto finish = [&](FeedbackBatchStatus status, std::string error) {
    for (const std::size_t index : missing) {
      report.missing_motor_ids.push_back(motors[index]->motor_id());
    }
    report.motors_fresh = report.motors_requested - static_cast<std::uint32_t>(missing.size());
    report.status = status;
    report.error = std::move(error);
    return report;
  };

  try {
    for (const auto& motor : motors) motor->request_feedback();
    // Example: with a 20 ms timeout, the first wait ends after 5 ms, then missing motors are asked
    // again and waited for until 20 ms. With a 3 ms timeout both deadlines are the same, so there
    // is no second round.
    const auto first_deadline = std::min(Clock::now() + kFirstFeedbackWait, deadline);
    for (std::size_t i = 0; i < motors.size(); ++i) {
      if (!motors[i]->wait_for_feedback_after(baselines[i], first_deadline)) missing.push_back(i);
    }
    if (!missing.empty() && first_deadline < deadline) {
      for (const std::size_t index : missing) {
        // Stops re-requesting once the deadline has passed; the waits below then return at once.
        if (Clock::now() >= deadline) break;
        motors[index]->request_feedback();
      }
      std::vector<std::size_t> still_missing;
      for (const std::size_t index : missing) {
        if (!motors[index]->wait_for_feedback_after(baselines[index], deadline)) {
          still_missing.push_back(index);
        }
      }
      missing = std::move(still_missing);
    }
    if (!missing.empty()) {
      // Feedback that reached the host in time counts, even when the host has not run the
      // polling thread since.
      poll_feedback_once();
      std::erase_if(missing, [&](std::size_t index) {
        return motors[index]->feedback_stats().feedback_count > baselines[index];
      });
    }
  } catch (const std::exception& error) {
    // Rebuilt from the feedback counts, because the failure may have come at any step above.
    missing.clear();
    for (std::size_t i = 0; i < motors.size(); ++i) {
      if (motors[i]->feedback_stats().feedback_count <= baselines[i]) missing.push_back(i);
    }
    return finish(FeedbackBatchStatus::kTransportFailed, error.what());
  }

  const TransportHealth after = pacing_bus_->health();
  // Reports a transport failure even if every motor answered, when the bus closed or its error
  // counters rose during the exchange.
  if (!after.open || after.send_errors > before.send_errors ||
      after.receive_errors > before.receive_errors) {
    return finish(FeedbackBatchStatus::kTransportFailed,
                  after.last_error.empty()
                      ? "transport disconnected or reported an I/O error during feedback request"
                      : after.last_error);
  }
  if (missing.empty()) return finish(FeedbackBatchStatus::kComplete, "");
  // Reports no fresh feedback when no motor answered, and partial when only some did.
  return finish(missing.size() == motors.size() ? FeedbackBatchStatus::kNoFreshFeedback
                                                : FeedbackBatchStatus::kPartial,
                "");
}

void Controller::request_feedback_all(milliseconds timeout) {
  const FeedbackBatchReport report = request_feedback_all_report(timeout);
  switch (report.status) {
    case FeedbackBatchStatus::kComplete:
      return;
    case FeedbackBatchStatus::kTransportFailed:
      throw std::runtime_error("feedback transport failed: " + report.error);
    default: {
      std::string message = "fresh feedback timed out; missing motor IDs:";
      for (const std::uint16_t id : report.missing_motor_ids) {
        message.append(" ").append(std::to_string(id));
      }
      throw std::runtime_error(message);
    }
  }
}

TransportHealth Controller::transport_health() const { return pacing_bus_->health(); }

TransportCapabilities Controller::transport_capabilities() const {
  return pacing_bus_->capabilities();
}

// A later add_damiao_motor that leaves more than one motor registered replaces this value with 120
// µs, unless the gap came from the environment.
void Controller::set_tx_gap(std::int64_t microseconds) { pacing_bus_->set_tx_gap_us(microseconds); }

std::int64_t Controller::tx_gap_us() const { return pacing_bus_->tx_gap_us(); }

std::optional<std::int64_t> Controller::tx_spin_us() const { return pacing_bus_->tx_spin_us(); }

std::chrono::nanoseconds Controller::tx_spin_margin() const {
  return pacing_bus_->tx_spin_margin();
}

void Controller::close_bus() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (closed_) return;
  // Polling stops before shutdown, so the thread never receives on a closed bus.
  stop_polling();
  pacing_bus_->shutdown();
  // Set only after shutdown returns. A shutdown that throws leaves the controller open, so a later
  // call tries again.
  closed_ = true;
}

void Controller::shutdown() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (closed_) return;
  stop_polling();
  try {
    // Runs after polling has stopped, so the replies are drained on this thread; failures to
    // disable do not prevent the bus from closing.
    disable_all();
  } catch (...) {
  }
  pacing_bus_->shutdown();
  closed_ = true;
}

void Controller::remove_motors(const std::vector<std::uint16_t>& motor_ids) {
  std::lock_guard lock(motors_mutex_);
  // Unknown IDs are ignored. Callers that still hold a removed handle are then rejected by
  // owns_motor.
  for (const std::uint16_t id : motor_ids) motors_.erase(id);
}

}  // namespace damiao
