#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "motor_drive_layer/controller.h"
#include "simulation/simulated_motor_bus.h"
#include "support/wait_until.h"

namespace damiao::test {

/// Forwards to a simulated bus and lets a test act the moment a given frame is sent, e.g. to
/// inject a reply or a failure at an exact point of a protocol exchange. Thread-safe.
class TapBus final : public CanBus {
 public:
  explicit TapBus(std::shared_ptr<tessimor::test::SimulatedMotorBus> inner)
      : inner_(std::move(inner)) {}

  /// Runs `hook` after every successfully forwarded frame.
  void on_sent(std::function<void(const CanFrame&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  void send(const CanFrame& frame) override {
    inner_->send(frame);
    std::function<void(const CanFrame&)> hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(frame);
  }
  std::optional<CanFrame> receive_for(std::chrono::milliseconds timeout) override {
    return inner_->receive_for(timeout);
  }
  void shutdown() override { inner_->shutdown(); }
  TransportCapabilities capabilities() const override { return inner_->capabilities(); }

 private:
  std::shared_ptr<tessimor::test::SimulatedMotorBus> inner_;
  std::mutex mutex_;
  std::function<void(const CanFrame&)> hook_;
};

/// One controller over a channel of simulated motors (by default one arm: motors 1-7), with a
/// handle per motor. The controller is destroyed before the simulation.
struct SimulatedChannel {
  explicit SimulatedChannel(const std::string& name,
                            tessimor::test::SimulatedMotorBusOptions options = {})
      : sim(std::make_shared<tessimor::test::SimulatedMotorBus>(options)),
        tap(std::make_shared<TapBus>(sim)),
        controller(std::make_unique<Controller>(tap, name)) {
    for (const auto& motor_spec : options.motors) {
      motors[motor_spec.motor_id] = controller->add_damiao_motor(
          motor_spec.motor_id, motor_spec.feedback_id, motor_spec.model);
    }
  }

  std::shared_ptr<MotorHandle> motor(std::uint16_t motor_id) const { return motors.at(motor_id); }

  /// Waits until every motor has reported at least once.
  bool wait_for_all_feedback() const {
    return tessimor::test::wait_until(
        [&] {
          for (const auto& [id, motor] : motors) {
            if (!motor->feedback_stats().has_feedback) return false;
          }
          return true;
        },
        std::chrono::seconds(5));
  }

  /// The host frames the motors received, of the given kind.
  std::vector<tessimor::test::HostCommand> commands(std::uint16_t motor_id,
                                                    tessimor::test::HostFrameKind kind) const {
    std::vector<tessimor::test::HostCommand> matching;
    for (const auto& command : sim->command_history(motor_id)) {
      if (command.kind == kind) matching.push_back(command);
    }
    return matching;
  }

  std::shared_ptr<tessimor::test::SimulatedMotorBus> sim;
  std::shared_ptr<TapBus> tap;
  std::unique_ptr<Controller> controller;
  std::map<std::uint16_t, std::shared_ptr<MotorHandle>> motors;
};

}  // namespace damiao::test
