#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "motor_drive_layer/can_bus.h"

namespace damiao::test {

/// A CanBus that records what is sent and hands out frames a test queued. Thread-safe.
class RecordingBus final : public CanBus {
 public:
  struct SentFrame {
    CanFrame frame;
    std::chrono::steady_clock::time_point at;  ///< when send() was entered
  };

  void send(const CanFrame& frame) override {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mutex_);
    sent_.push_back({frame, now});
    if (!send_error_.empty()) throw std::runtime_error(send_error_);
  }

  std::optional<CanFrame> receive_for(std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    if (!receive_error_.empty()) throw std::runtime_error(receive_error_);
    if (incoming_.empty()) return std::nullopt;
    CanFrame frame = incoming_.front();
    incoming_.pop_front();
    return frame;
  }

  void shutdown() override {
    std::lock_guard lock(mutex_);
    ++shutdowns_;
    if (!shutdown_error_.empty()) throw std::runtime_error(shutdown_error_);
  }

  TransportCapabilities capabilities() const override {
    TransportCapabilities capabilities;
    capabilities.name = "recording";
    return capabilities;
  }

  /// Queues a frame for receive_for.
  void push_incoming(const CanFrame& frame) {
    std::lock_guard lock(mutex_);
    incoming_.push_back(frame);
  }

  /// Sends (recorded all the same), receives or shutdowns throw std::runtime_error(text) while
  /// the text is non-empty.
  void fail_sends(std::string text) {
    std::lock_guard lock(mutex_);
    send_error_ = std::move(text);
  }
  void fail_receives(std::string text) {
    std::lock_guard lock(mutex_);
    receive_error_ = std::move(text);
  }
  void fail_shutdowns(std::string text) {
    std::lock_guard lock(mutex_);
    shutdown_error_ = std::move(text);
  }

  std::vector<SentFrame> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  int shutdowns() const {
    std::lock_guard lock(mutex_);
    return shutdowns_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<SentFrame> sent_;
  std::deque<CanFrame> incoming_;
  std::string send_error_;
  std::string receive_error_;
  std::string shutdown_error_;
  int shutdowns_ = 0;
};

/// A standard 8-byte frame with `id` and `bytes`, channel unset.
inline CanFrame make_frame(std::uint32_t id, std::initializer_list<std::uint8_t> bytes) {
  CanFrame frame;
  frame.id = id;
  std::size_t i = 0;
  for (const std::uint8_t byte : bytes) frame.data[i++] = byte;
  frame.len = static_cast<std::uint8_t>(bytes.size());
  return frame;
}

/// The first `len` payload bytes of `frame`.
inline std::vector<std::uint8_t> payload_of(const CanFrame& frame) {
  return std::vector<std::uint8_t>(frame.data, frame.data + frame.len);
}

/// Success when `action` throws an `Exception` whose text is exactly `message`.
template <typename Exception, typename Action>
::testing::AssertionResult throws_with_message(Action&& action, const std::string& message) {
  try {
    action();
  } catch (const Exception& error) {
    if (message == error.what()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "threw \"" << error.what() << "\", expected \"" << message << "\"";
  } catch (const std::exception& error) {
    return ::testing::AssertionFailure() << "threw another type: " << error.what();
  }
  return ::testing::AssertionFailure() << "threw nothing, expected \"" << message << "\"";
}

}  // namespace damiao::test
