#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "motor_drive_layer/can_bus.h"

namespace tessimor::test {

/// A transport that hands every operation to an inner one unchanged; a decorator derives from it
/// and overrides what it adds to. Thread-safe as the inner bus is.
class ForwardingBus : public damiao::CanBus {
 public:
  explicit ForwardingBus(std::shared_ptr<damiao::CanBus> inner) : inner_(std::move(inner)) {}

  void send(const damiao::CanFrame& frame) override { inner_->send(frame); }
  std::optional<damiao::CanFrame> receive_for(std::chrono::milliseconds timeout) override {
    return inner_->receive_for(timeout);
  }
  void shutdown() override { inner_->shutdown(); }
  damiao::TransportCapabilities capabilities() const override { return inner_->capabilities(); }
  damiao::TransportHealth health() const override { return inner_->health(); }

 private:
  const std::shared_ptr<damiao::CanBus> inner_;
};

}  // namespace tessimor::test
