// Cost of building and reading one Damiao frame: the MIT packing and feedback decoding of the
// motor handle, and the SocketCAN FD codec around them.

#include <benchmark/benchmark.h>

#include <memory>

#include "motor_drive_layer/damiao_frames.h"
#include "motor_drive_layer/motor_handle.h"
#include "motor_drive_layer/socketcan_fd_bus.h"

namespace damiao {
namespace {

/// A bus that takes every frame and never delivers one.
class DiscardingBus final : public CanBus {
 public:
  void send(const CanFrame& frame) override { benchmark::DoNotOptimize(frame); }
  std::optional<CanFrame> receive_for(std::chrono::milliseconds) override { return std::nullopt; }
  void shutdown() override {}
  TransportCapabilities capabilities() const override { return {}; }
};

void BM_PackMit(benchmark::State& state) {
  const MotorRanges ranges = *motor_model_ranges("4310");
  float position = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(pack_mit(ranges, position, 0.5f, 50, 1, 0.2f));
    position += 1e-6f;
  }
}
BENCHMARK(BM_PackMit);

void BM_MotorHandleSendMit(benchmark::State& state) {
  MotorHandle motor(std::make_shared<DiscardingBus>(), 1, 0x11, "4310");
  float position = 0;
  for (auto _ : state) {
    motor.send_mit(position, 0.5f, 50, 1, 0.2f);
    position += 1e-6f;
  }
}
BENCHMARK(BM_MotorHandleSendMit);

void BM_DecodeFeedback(benchmark::State& state) {
  const MotorRanges ranges = *motor_model_ranges("4310");
  const std::uint8_t payload[8] = {0x11, 0x7F, 0xFF, 0x7F, 0xF7, 0xFF, 0x28, 0x2D};
  for (auto _ : state) benchmark::DoNotOptimize(decode_feedback(ranges, payload));
}
BENCHMARK(BM_DecodeFeedback);

// Acceptance, plausibility check, state update and wake-up, as the polling thread runs them.
void BM_MotorHandleProcessFeedback(benchmark::State& state) {
  MotorHandle motor(std::make_shared<DiscardingBus>(), 1, 0x11, "4310");
  CanFrame frame;
  frame.id = 0x11;
  frame.len = 8;
  const std::uint8_t payload[8] = {0x11, 0x7F, 0xFF, 0x7F, 0xF7, 0xFF, 0x28, 0x2D};
  std::copy(payload, payload + 8, frame.data);
  for (auto _ : state) {
    if (motor.accepts_frame(frame)) motor.process_feedback_frame(frame);
  }
}
BENCHMARK(BM_MotorHandleProcessFeedback);

void BM_SocketCanEncode(benchmark::State& state) {
  CanFrame frame;
  frame.id = 0x101;
  frame.len = 8;
  for (auto _ : state) benchmark::DoNotOptimize(SocketCanCodec::encode_fd(frame, true));
}
BENCHMARK(BM_SocketCanEncode);

void BM_SocketCanDecode(benchmark::State& state) {
  SocketCanFdRawFrame raw;
  raw.can_id = 0x11;
  raw.len = 8;
  for (auto _ : state) benchmark::DoNotOptimize(SocketCanCodec::decode_fd(raw));
}
BENCHMARK(BM_SocketCanDecode);

}  // namespace
}  // namespace damiao
