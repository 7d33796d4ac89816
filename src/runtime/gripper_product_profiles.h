#pragma once

// The gripper profiles compiled into the library. Immutable for the life of the process; looked
// up without a lock from any thread.

#include <array>
#include <cstdint>

#include "runtime/runtime_types.h"

namespace tessimor {

/// One built-in gripper product: its stroke, speed, grasp detection, fault action and force
/// levels. Motor positions in rad, speeds in rad/s, times in ms.
struct GripperProductProfile {
  const char* id;
  float open_position;    ///< rad, motor position at opening 1000
  float closed_position;  ///< rad, motor position at opening 0
  float max_speed;        ///< rad/s, reference speed at command speed 1000
  std::uint32_t stall_window_ms;
  float stall_range;         ///< rad
  float position_tolerance;  ///< rad
  std::uint32_t stall_time_ms;
  std::uint32_t contact_time_ms;
  float squeeze_offset;  ///< rad
  float relief_offset;   ///< rad
  std::uint32_t regrasp_holdoff_ms;
  std::uint32_t max_cycle_ms;
  /// 1: a fault that disables the arms keeps the grippers held (the runtime's
  /// `fault_gripper_hold`).
  std::uint32_t fault_action;
  /// Force levels 1 ... 10.
  std::array<MotorRecord::GripperForceProfile, 10> force_levels;
};

/// The Vesko gripper, id "vesko_gripper_v1".
extern const GripperProductProfile kVeskoGripperV1;

/// The built-in profile whose id equals `profile_id` byte for byte; null for any other id and for
/// a null pointer. The pointer stays valid for the life of the process.
const GripperProductProfile* find_builtin_gripper_product_profile(const char* profile_id);

}  // namespace tessimor
