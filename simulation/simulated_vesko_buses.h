#pragma once

// The Vesko product's two CAN channels as simulated Damiao buses, with the bus opener that
// hands them to product creation in place of SocketCAN. The arm motors work in the product's
// units and stop at the mechanism's stops; the arms have weight when asked.

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "motor_drive_layer/can_bus.h"
#include "simulation/simulated_motor_bus.h"

namespace tessimor::test {

/// rad: how far beyond each end of a product joint's range its mechanical stop lies.
inline constexpr float kVeskoStopMargin = 0.05F;

/// The motors of arm `side` (0 left, 1 right) as the product has them: vesko_arm_motors() with
/// each joint's velocity and torque factors from the product tables (native per logical) and its
/// stops kVeskoStopMargin beyond its range, in motor sign. The gripper keeps factors 1 and no
/// stops.
std::vector<MotorSpec> vesko_product_motors(unsigned side, bool with_gripper);

/// The weight of arm `side`: the gravity torques of the library's own robot model of that side
/// (no tool) at the motors' positions, on each joint motor in its sign; none on a gripper.
MotorLoad vesko_arm_weight(unsigned side);

struct SimulatedVeskoOptions {
  bool with_grippers = false;
  /// The arms feel their weight; without it they are weightless.
  bool with_weight = false;
};

/// Two simulated channels, "can-left" (side 0) and "can-right" (side 1), each with one arm's
/// motors 1 … 7 (and 8 with grippers). Thread-safe; outlives whatever it opened.
class SimulatedVeskoBuses {
 public:
  explicit SimulatedVeskoBuses(bool with_grippers)
      : SimulatedVeskoBuses(SimulatedVeskoOptions{.with_grippers = with_grippers}) {}
  explicit SimulatedVeskoBuses(SimulatedVeskoOptions options);

  SimulatedMotorBus& bus(unsigned side) { return *buses_.at(side); }

  /// Makes opening `interface` throw std::runtime_error(text).
  void fail_open(const std::string& interface, const std::string& text) {
    std::lock_guard lock(mutex_);
    open_failures_[interface] = text;
  }

  /// A bus opener for product creation: records the call, then hands out the channel's bus
  /// (wrapped so that its shutdowns are logged) or throws the configured failure. Throws
  /// std::invalid_argument for an interface other than the two channels.
  auto opener() {
    return [this](const std::string& interface,
                  bool bit_rate_switch) -> std::shared_ptr<damiao::CanBus> {
      std::lock_guard lock(mutex_);
      opened_.emplace_back(interface, bit_rate_switch);
      if (const auto failure = open_failures_.find(interface); failure != open_failures_.end()) {
        throw std::runtime_error(failure->second);
      }
      for (unsigned side = 0; side < 2; ++side) {
        if (interface == kInterfaces[side]) {
          return std::make_shared<LoggedBus>(buses_[side], interface, *this);
        }
      }
      throw std::invalid_argument("no simulated bus for " + interface);
    };
  }

  /// Every opener call: (interface, bit-rate switch), in order.
  std::vector<std::pair<std::string, bool>> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  /// Interface of every shutdown call on an opened bus, in order (repeated calls included).
  std::vector<std::string> shutdowns() const {
    std::lock_guard lock(mutex_);
    return shutdowns_;
  }

 private:
  static constexpr std::array<const char*, 2> kInterfaces = {"can-left", "can-right"};

  // Forwards to the simulated bus and logs shutdown calls.
  class LoggedBus final : public damiao::CanBus {
   public:
    LoggedBus(std::shared_ptr<SimulatedMotorBus> bus, std::string interface,
              SimulatedVeskoBuses& owner)
        : bus_(std::move(bus)), interface_(std::move(interface)), owner_(owner) {}
    void send(const damiao::CanFrame& frame) override { bus_->send(frame); }
    std::optional<damiao::CanFrame> receive_for(std::chrono::milliseconds timeout) override {
      return bus_->receive_for(timeout);
    }
    void shutdown() override {
      {
        std::lock_guard lock(owner_.mutex_);
        owner_.shutdowns_.push_back(interface_);
      }
      bus_->shutdown();
    }
    damiao::TransportCapabilities capabilities() const override { return bus_->capabilities(); }
    damiao::TransportHealth health() const override { return bus_->health(); }

   private:
    const std::shared_ptr<SimulatedMotorBus> bus_;
    const std::string interface_;
    SimulatedVeskoBuses& owner_;
  };

  std::array<std::shared_ptr<SimulatedMotorBus>, 2> buses_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> open_failures_;  ///< mutex_
  std::vector<std::pair<std::string, bool>> opened_;  ///< mutex_
  std::vector<std::string> shutdowns_;                ///< mutex_
};

}  // namespace tessimor::test
