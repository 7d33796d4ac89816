#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/runtime.h"
#include "support/fake_motor_backend.h"

namespace tessimor::test {

/// A running 14-joint dual-arm runtime over the fake backend, for measuring one arm control cycle
/// on the calling thread. The worker runs at 1 Hz so that it hardly competes; batch recording is
/// off so that the backend allocates nothing per send.
class CycleRig {
 public:
  /// Connects, enables in `mode` and installs a persistent raw set of every joint 0.05 rad away
  /// from its motor, with `kp` (MIT) high enough that the torque limiter scales some joints.
  explicit CycleRig(std::uint32_t mode, bool raw_set = true);

  /// A rig in MIT mode whose two arms are bound to the product's robot models and float under
  /// gravity compensation (blend of 1 ms, so the cycles soon run steady).
  static std::unique_ptr<CycleRig> floating();
  ~CycleRig();

  /// Starts a motion of all 14 joints that creeps 0.01 rad in 1000 s through 8 waypoints, so that
  /// every cycle samples and commands it without reaching its end. `execution_kind` 1 is a linear
  /// PV plan (PV mode only), else quintic; `operation` 14 tracks it as a Cartesian move.
  void start_trajectory(std::uint32_t execution_kind, std::uint32_t operation);

  /// One arm control cycle now; throws std::runtime_error when the cycle fails.
  void cycle();

  FakeMotorBackend& backend() { return *backend_; }
  SafetyRuntime& runtime() { return *runtime_; }

 private:
  CycleRig(std::uint32_t mode, bool raw_set, bool gravity);

  std::shared_ptr<FakeMotorBackend> backend_;
  std::unique_ptr<SafetyRuntime> runtime_;
  std::uint32_t mode_ = TESSIMOR_CONTROL_MODE_PV;
  std::string error_;
  std::array<char, 14> motors_{};
  std::array<char, 2> sides_{};
  char group_ = 0;
};

}  // namespace tessimor::test
