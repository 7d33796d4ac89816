#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "model/robot_model.h"
#include "motor_drive_layer/controller.h"
#include "motor_drive_layer/controller_group.h"
#include "motor_drive_layer/motor_handle.h"
#include "product/vesko_tables.h"

namespace tessimor {

/// Everything one created Vesko product owns besides its safety runtime. Members are destroyed
/// in reverse order: right model, left model, the motors map, the group (joining its workers),
/// the right controller, the left controller (each closes its bus and joins its polling thread).
///
/// The motors map and the joint records are filled during creation only and read without a lock
/// afterwards.
struct VeskoRuntimeResources {
  /// Product data of one arm joint (units: rad, rad/s, rad/s², N·m).
  struct Joint {
    damiao::MotorHandle* motor = nullptr;
    float direction = 1;  ///< sign from product joint to motor, +1 or −1
    float lower_limit = 0;
    float upper_limit = 0;
    float velocity_limit = 0;
    float acceleration_limit = 0;
    float logical_torque_limit = 0;
    float native_per_logical_velocity = 1;
    float logical_per_native_velocity = 1;
    float native_per_logical_torque = 1;
    float logical_per_native_torque = 1;
    float direct_kp = 0;
    float direct_kd = 0;
  };

  /// Left and right CAN channel.
  std::array<std::unique_ptr<damiao::Controller>, 2> controllers;
  /// Over the left and the right controller, in that order.
  std::unique_ptr<damiao::ControllerGroup> group;
  /// Every motor of the product by its raw address; the product backend's lookup table.
  std::unordered_map<damiao::MotorHandle*, std::shared_ptr<damiao::MotorHandle>> motors;
  /// Left joints 1 … 7, then right joints 1 … 7.
  std::array<damiao::MotorHandle*, kVeskoArmJoints> arm_motors{};
  /// Same order as `arm_motors`.
  std::array<Joint, kVeskoArmJoints> joints{};
  /// Left and right gripper motor; null without grippers.
  std::array<damiao::MotorHandle*, 2> grippers{};
  /// Left and right arm model, built with the arm's tool offset.
  std::array<std::unique_ptr<RobotModel>, 2> models;
  /// Each guards its arm's model and tool offset.
  std::array<std::mutex, 2> model_mutexes;
  /// Tool point of each arm: x, y, z (m), roll, pitch, yaw (rad). Model mutex of the arm.
  std::array<std::array<float, 6>, 2> tool_offsets{};
  bool with_grippers = false;
  /// Guards the product backend's batch buffers; taken before the group's send mutex.
  std::mutex batch_mutex;
  /// The product backend builds each batch here, so that a steady send reuses the storage; empty
  /// between sends. Batch mutex.
  std::vector<damiao::PosVelBatchCommand> pos_vel_batch;
  std::vector<damiao::MitBatchCommand> mit_batch;  ///< batch mutex
};

/// Called right after an arm's model was built (side 0 left, then 1 right).
using VeskoArmHook = std::function<void(VeskoRuntimeResources&, unsigned side)>;

/// The product resources without hardware: the with-grippers flag, the product data of all 14
/// joints (motors left null) and, per arm, the default tool offset and the model built with it.
/// Product creation builds on this and opens each arm's bus and controller in `after_arm_model`;
/// a planning fixture passes none. Everything built is released again when a step throws.
/// @throw what the model construction or `after_arm_model` throws.
std::unique_ptr<VeskoRuntimeResources> make_vesko_resources(
    bool with_grippers, const VeskoArmHook& after_arm_model = {});

}  // namespace tessimor
