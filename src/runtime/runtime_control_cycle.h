#pragma once

// The per-period snapshot of the arm control cycle, shared by the cycle and the ordinary stepping
// and follow derivation; internal to src/runtime.

#include <array>
#include <cstdint>

#include "runtime/runtime.h"

namespace tessimor {

/// What one control period works on, copied under the state mutex at its start.
struct SafetyRuntime::CycleSnapshot {
  std::uint32_t mode = TESSIMOR_CONTROL_MODE_PV;
  std::uint32_t state = TESSIMOR_RUNTIME_STATE_DISCONNECTED;
  std::uint32_t gravity_phase = 0;
  bool enabling = false;  ///< enable is still confirming its motors
  bool tracking = false;  ///< a Cartesian move runs past its approach
  std::uint32_t tracking_joint_mask = 0;
  bool follow_active = false;
  std::uint32_t leader_side = 0;
  bool follow_start_complete = false;
  std::array<float, 14> follow_start{};  ///< motor positions, gravity joint order
  std::array<float, 7> ramp_positions{};
  std::array<float, 7> ramp_velocities{};
  // Results of the follow derivation, written back after a successful send.
  std::array<float, 7> leader_positions{};  ///< rad, leader directions applied
  float max_tracking_error = 0.0F;
};

}  // namespace tessimor
