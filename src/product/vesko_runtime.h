#pragma once

#include <functional>
#include <memory>
#include <string>

#include "motor_drive_layer/can_bus.h"
#include "product/vesko_resources.h"
#include "runtime/runtime.h"
#include "tessimor_runtime.h"

namespace tessimor {

/// A created Vesko product. Destroying it destroys the safety runtime first (its worker uses
/// the backend, whose contexts are the resources), then the resources.
struct VeskoRuntimeBundle {
  std::unique_ptr<SafetyRuntime> runtime;
  std::unique_ptr<VeskoRuntimeResources> resources;
  TessimorControlMode mode = TESSIMOR_CONTROL_MODE_PV;

  VeskoRuntimeBundle() = default;
  VeskoRuntimeBundle(VeskoRuntimeBundle&&) noexcept = default;
  VeskoRuntimeBundle& operator=(VeskoRuntimeBundle&&) noexcept = default;
  ~VeskoRuntimeBundle() { runtime.reset(); }
};

/// Assembles the Vesko dual-arm product over the SocketCAN FD interfaces "can-left" and
/// "can-right": per arm the model, bus and controller, then the motors (7 per arm, 8 with
/// grippers), the controller group, the product motor backend and the safety runtime (worker
/// started, DISCONNECTED), configured with motor identities, joint configurations and product
/// bindings. Sends no frame; leaves five threads running (two polling, two group workers, the
/// safety worker).
/// @throw std::invalid_argument "unsupported Vesko control mode" for a mode other than PV or
/// MIT, before any bus is opened; std::runtime_error when a bus cannot be opened; the safety
/// runtime's configuration errors. Everything built is released before the exception leaves.
VeskoRuntimeBundle create_vesko_runtime(TessimorControlMode mode, bool with_grippers);

/// Opens the CAN bus of one arm: (interface name, bit-rate switch).
using VeskoBusOpener =
    std::function<std::shared_ptr<damiao::CanBus>(const std::string& interface, bool brs)>;

/// create_vesko_runtime over buses that `open_bus` gives, called once per arm (left, then right)
/// right after that arm's model and before its controller. Tests pass simulated buses here; the
/// C interface never reaches this form.
/// @throw std::runtime_error when `open_bus` returns no bus; what `open_bus` throws, unchanged.
VeskoRuntimeBundle create_vesko_runtime(TessimorControlMode mode, bool with_grippers,
                                        const VeskoBusOpener& open_bus);

}  // namespace tessimor
