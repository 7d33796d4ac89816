#pragma once

#include <memory>
#include <vector>

#include "motor_drive_layer/controller.h"

namespace damiao {

/// Sends one batch that spans several controllers with every controller transmitting at the
/// same time: one worker thread per controller hands that controller its share. Does not own
/// the controllers; destroy the group first, and never while a send runs.
class ControllerGroup {
 public:
  /// Starts one worker per controller. Throws std::invalid_argument for an empty list, a null
  /// or a duplicate controller.
  explicit ControllerGroup(std::vector<Controller*> controllers);
  /// Stops and joins the workers; a worker busy with a send finishes it first.
  ~ControllerGroup();

  ControllerGroup(const ControllerGroup&) = delete;
  ControllerGroup& operator=(const ControllerGroup&) = delete;

  /// Splits `commands` by owning controller (input order kept within a share) and sends every
  /// share in parallel; every controller takes part, also with an empty share. One send at a
  /// time. Throws std::invalid_argument for a null, duplicate or foreign motor before anything is
  /// sent, and std::runtime_error "controller group send failed; controller index <i>: <text>..."
  /// once all controllers finished when any of them failed.
  void send_mit(const std::vector<MitBatchCommand>& commands);
  /// The same for position-velocity commands.
  void send_pos_vel(const std::vector<PosVelBatchCommand>& commands);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace damiao
