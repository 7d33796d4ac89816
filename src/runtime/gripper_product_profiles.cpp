#include "runtime/gripper_product_profiles.h"

#include <cstring>

namespace tessimor {

const GripperProductProfile kVeskoGripperV1 = {
    "vesko_gripper_v1",
    2.64F,  // open position
    0.0F,   // closed position
    10.0F,  // maximum speed
    200,    // stall window
    0.01F,  // stall range
    0.05F,  // position tolerance
    200,    // stall time
    50,     // contact time
    0.08F,  // squeeze offset
    0.15F,  // relief offset
    100,    // re-grasp hold-off
    50,     // maximum cycle interval
    1,      // fault action: keep the grippers held
    {{
        // hold torque, contact torque, moving kp, moving kd, hold kp, hold kd
        {1.0F, 2.0F, 6.0F, 0.3F, 2.0F, 0.2F},
        {1.15F, 2.25F, 6.5F, 0.35F, 2.5F, 0.275F},
        {1.3F, 2.5F, 7.0F, 0.4F, 3.0F, 0.35F},
        {1.45F, 2.75F, 7.5F, 0.45F, 3.5F, 0.425F},
        {1.6F, 3.0F, 8.0F, 0.5F, 4.0F, 0.5F},
        {1.76F, 3.2F, 8.8F, 0.56F, 4.4F, 0.54F},
        {1.92F, 3.4F, 9.6F, 0.62F, 4.8F, 0.58F},
        {2.08F, 3.6F, 10.4F, 0.68F, 5.2F, 0.62F},
        {2.24F, 3.8F, 11.2F, 0.74F, 5.6F, 0.66F},
        {2.4F, 4.0F, 12.0F, 0.8F, 6.0F, 0.7F},
    }},
};

const GripperProductProfile* find_builtin_gripper_product_profile(const char* profile_id) {
  if (profile_id == nullptr) return nullptr;
  return std::strcmp(profile_id, kVeskoGripperV1.id) == 0 ? &kVeskoGripperV1 : nullptr;
}

}  // namespace tessimor
