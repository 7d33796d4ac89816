/*
 * Builds the product's runtime resources. Per-joint limit and unit-conversion records come from
 * tables, then each side gets its default tool offset and a robot model. An optional hook runs
 * after each side's model is created.
 */
#include "product/vesko_resources.h"

namespace tessimor {
namespace {

VeskoRuntimeResources::Joint vesko_joint(std::size_t joint) {
  // Direction, position limits and logical velocity range are indexed by the full joint index. The
  // other tables use the position within the arm, so joints at the same position on both arms
  // share them.
  const std::size_t position = joint % kVeskoJointsPerArm;
  VeskoRuntimeResources::Joint record;
  record.direction = kVeskoJointDirection[joint];
  record.lower_limit = kLower[joint];
  record.upper_limit = kUpper[joint];
  record.velocity_limit = kVelocityLimit[position];
  record.acceleration_limit = kAccelerationLimit[position];
  record.logical_torque_limit = kVeskoLogicalTorqueRange[position];
  // Each pair of ratios are reciprocals: a native value is the logical value times
  // native_per_logical, and the reverse uses logical_per_native.
  record.native_per_logical_velocity =
      kNativeVelocityRange[position] / kLogicalVelocityRange[joint];
  record.logical_per_native_velocity =
      kLogicalVelocityRange[joint] / kNativeVelocityRange[position];
  record.native_per_logical_torque =
      kVeskoNativeTorqueRange[position] / kVeskoLogicalTorqueRange[position];
  record.logical_per_native_torque =
      kVeskoLogicalTorqueRange[position] / kVeskoNativeTorqueRange[position];
  record.direct_kp = kVeskoMitDirectKp[position];
  record.direct_kd = kVeskoMitDirectKd[position];
  return record;
}

}  // namespace

std::unique_ptr<VeskoRuntimeResources> make_vesko_resources(bool with_grippers,
                                                            const VeskoArmHook& after_arm_model) {
  auto resources = std::make_unique<VeskoRuntimeResources>();
  resources->with_grippers = with_grippers;
  for (std::size_t joint = 0; joint < kVeskoArmJoints; ++joint) {
    resources->joints[joint] = vesko_joint(joint);
  }
  for (unsigned side = 0; side < 2; ++side) {
    // Both sides start from the same default offset. The model is built from the stored offset, so
    // the two stay in agreement.
    resources->tool_offsets[side] = default_vesko_tcp_offset(with_grippers);
    resources->models[side] =
        std::make_unique<RobotModel>(kVeskoProductId, side, resources->tool_offsets[side]);
    // An empty hook is skipped. The hook for side 0 runs before model 1 exists, so it can see only
    // the first model.
    if (after_arm_model) after_arm_model(*resources, side);
  }
  return resources;
}

}  // namespace tessimor
