#pragma once

#include <array>
#include <cstddef>
#include <string>

// The Vesko dual-arm product's constant tables. The safety runtime reads the joint directions
// for gravity compensation; the product runtime, the Cartesian planners and the C interface read
// the rest. Free of any other subsystem, so every reader can include it.

namespace tessimor {

/// Arm joints of the product: left joints 1 … 7, then right joints 1 … 7.
inline constexpr std::size_t kVeskoArmJoints = 14;
/// Joints of one arm; tables indexed by joint position (1 … 7) have this many entries.
inline constexpr std::size_t kVeskoJointsPerArm = 7;

/// Product id of the Vesko arms' robot models.
inline constexpr const char* kVeskoProductId = "vesko_v1_0";

/// The float nearest to `multiple` × π: the product is taken before the one rounding, so it is
/// not the float product of a rounded π, which can land a float step off.
constexpr float vesko_pi_multiple(long double multiple) {
  return static_cast<float>(multiple * 3.14159265358979323846264338327950288L);
}

/// π, 1.25π, 2.5π and 5π (rad, rad/s or rad/s² by use) in single precision.
inline constexpr float kVeskoPi = vesko_pi_multiple(1.0L);
inline constexpr float kVeskoFiveQuartersPi = vesko_pi_multiple(1.25L);
inline constexpr float kVeskoFiveHalvesPi = vesko_pi_multiple(2.5L);
inline constexpr float kVeskoFivePi = vesko_pi_multiple(5.0L);

/// Damiao motor model of motor 1 … 8 of an arm (motor 8 is the gripper).
inline constexpr std::array<const char*, 8> kModels = {"8009", "8009", "4340P", "4340P",
                                                       "4310", "4310", "4310",  "4310"};

/// Per joint position: velocity limit (rad/s) and acceleration limit (rad/s²) of planning.
inline constexpr std::array<float, 7> kVelocityLimit = {5, 5, 5, 5, 5, 5, 5};
inline constexpr std::array<float, 7> kAccelerationLimit = {10, 10, 8, 8, 20, 20, 20};

/// Per joint position: the motor's native velocity range (rad/s) and the native and logical
/// torque ranges (N·m) whose ratios convert between motor and product units.
inline constexpr std::array<float, 7> kNativeVelocityRange = {45, 45, 10, 10, 30, 30, 30};
inline constexpr std::array<float, 7> kVeskoNativeTorqueRange = {54, 54, 28, 28, 10, 10, 10};
inline constexpr std::array<float, 7> kVeskoLogicalTorqueRange = {40, 40, 27, 27, 7, 7, 7};

/// Per joint position: MIT gains of direct joint commands and of fast follow.
inline constexpr std::array<float, 7> kVeskoMitDirectKp = {15, 15, 12, 12, 8, 7, 6};
inline constexpr std::array<float, 7> kVeskoMitDirectKd = {0.8F, 0.8F, 0.7F, 0.7F,
                                                           0.5F, 0.5F, 0.4F};
inline constexpr std::array<float, 7> kVeskoMitFastFollowKp = {190, 190, 100, 100, 70, 60, 50};
inline constexpr std::array<float, 7> kVeskoMitFastFollowKd = {4.55F, 4.5F, 2.5F, 2.5F,
                                                               0.7F,  0.6F, 0.5F};

/// Per joint position: the largest velocity (rad/s) and acceleration (rad/s²) of ordinary
/// per-joint PV commands.
inline constexpr std::array<float, 7> kVeskoOrdinaryPvJointMaximumVelocities = {
    kVeskoPi, kVeskoPi, kVeskoPi, kVeskoFiveQuartersPi, kVeskoFiveQuartersPi,
    kVeskoFiveQuartersPi, kVeskoFiveQuartersPi};
inline constexpr std::array<float, 7> kVeskoOrdinaryPvJointMaximumAccelerations = {
    kVeskoFiveHalvesPi, kVeskoFiveHalvesPi, kVeskoFivePi, kVeskoFivePi,
    kVeskoFivePi,       kVeskoFivePi,       kVeskoFivePi};

/// Per joint: position limits (rad, product sign).
inline constexpr std::array<float, 14> kLower = {
    -2.745F, -0.3489F, -2.5294F, -0.1744F, -2.0933F, -0.785F, -1.3956F,
    -2.745F, -2.2678F, -2.5294F, -0.1744F, -2.0933F, -0.785F, -1.3956F};
inline constexpr std::array<float, 14> kUpper = {
    2.745F, 2.2678F, 2.5294F, 2.2678F, 2.0933F, 0.785F, 1.3956F,
    2.745F, 0.3489F, 2.5294F, 2.2678F, 2.0933F, 0.785F, 1.3956F};

/// Per joint: sign from product joint to motor (model joint angle = direction × motor position).
inline constexpr std::array<float, 14> kVeskoJointDirection = {1, 1, 1, -1, -1, 1, 1,
                                                               -1, 1, 1, 1, -1, -1, 1};

/// Per joint: the logical velocity range (rad/s). Left joints 1 and 2 have 20, the right ones 10:
/// the asymmetry is the product's, not a typing slip.
inline constexpr std::array<float, 14> kLogicalVelocityRange = {20, 20, 10, 10, 10, 10, 10,
                                                                10, 10, 10, 10, 10, 10, 10};

/// SocketCAN interface of the left and the right arm.
inline constexpr std::array<const char*, 2> kChannels = {"can-left", "can-right"};

/// Name of arm joint `index` (0 … 13 in product order): "left/l-joint1" … "right/r-joint7".
/// Indices from 7 up all name right joints; callers pass 0 … 13.
std::string vesko_joint_role(unsigned index);

/// Tool point of both arms as product creation sets it: x, y, z (m), roll, pitch, yaw (rad);
/// with grippers the gripper's tip, else the flange.
std::array<float, 6> default_vesko_tcp_offset(bool with_grippers);

}  // namespace tessimor
