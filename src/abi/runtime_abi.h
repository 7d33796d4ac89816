#pragma once

// The runtime family's handle and the helpers every one of its exported functions shares: the
// checked access to the safety runtime and the product resources, and the recording of operation
// results. The return-code families themselves are in abi/abi_call.h.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tessimor_runtime.h"

namespace tessimor {
class SafetyRuntime;
struct VeskoRuntimeResources;
struct VeskoRuntimeBundle;
}  // namespace tessimor

/// One created Vesko runtime, opaque to the host. Owns the product resources and the safety
/// runtime, which are created together and destroyed together, the safety runtime first.
///
/// Locks: the lifecycle mutex is taken by disconnect only. The motion command mutex comes before
/// the safety runtime's command transaction or the settings mutex (never both at once); the
/// settings mutex may be held while the safety runtime takes its own locks; a side's model mutex
/// comes last.
struct TessimorRuntime {
  TessimorRuntime(std::unique_ptr<tessimor::VeskoRuntimeResources> product_resources,
                  std::unique_ptr<tessimor::SafetyRuntime> safety_runtime,
                  std::uint32_t product_mode);
  /// Releases the product as release_product() does.
  ~TessimorRuntime();

  TessimorRuntime(TessimorRuntime const&) = delete;
  TessimorRuntime& operator=(TessimorRuntime const&) = delete;

  /// Destroys the safety runtime (its worker stops, its motors are disabled when needed), then the
  /// product resources (models, motor handles, controller group, controllers). Never throws.
  void release_product() noexcept;

  /// Held by disconnect for its whole run.
  std::mutex lifecycle_mutex;
  /// Set once disconnect has released the product; lifecycle mutex.
  bool released = false;
  /// Null after disconnect. Declared before the safety runtime, so it is destroyed after it.
  std::unique_ptr<tessimor::VeskoRuntimeResources> resources;
  /// Null after disconnect.
  std::unique_ptr<tessimor::SafetyRuntime> runtime;
  /// TessimorControlMode of the product (1 PV, 2 MIT); many calls read it without a lock while a
  /// successful configure-mode call replaces it.
  std::atomic<std::uint32_t> control_mode;

  /// Guards the three ordinary-PV speed settings below.
  std::mutex settings_mutex;
  /// Maximum joint speed, rad/s; 0 selects the product's table.
  float max_speed = 0.0F;
  /// Maximum joint acceleration, rad/s²; 0 selects the product's table.
  float max_acceleration = 0.0F;
  /// Speed in percent, 1..100.
  float speed_percent = 100.0F;

  /// Held for the whole of every Cartesian move, inverse-kinematics solve and cancellation.
  std::mutex motion_mutex;
};

namespace tessimor::abi {

/// Wraps a freshly created product into a new handle: the steps creation takes after building the
/// bundle. On failure (allocation) the bundle's safety runtime and then its resources are released
/// before the exception leaves.
TessimorRuntime* wrap_vesko_bundle(VeskoRuntimeBundle bundle);

/// The handle's safety runtime; std::invalid_argument "runtime is null" for a null handle or one
/// without a safety runtime (after disconnect).
SafetyRuntime& checked_runtime(TessimorRuntime* handle);

/// The handle's product resources. std::invalid_argument "runtime is null" for a null handle or
/// one without a safety runtime; std::runtime_error "operation requires the Vesko dual-arm
/// Runtime" for a safety runtime without product resources.
VeskoRuntimeResources& checked_vesko(TessimorRuntime* handle);

/// Refusals of the speed settings outside PV mode, shared by their getters and setters.
inline constexpr char const* kSpeedPercentModeText =
    "speed percentage setting is available only in product PV mode";
inline constexpr char const* kMaxSpeedModeText =
    "maximum speed setting is available only in product PV mode";
inline constexpr char const* kMaxAccelerationModeText =
    "maximum acceleration setting is available only in product PV mode";

/// Throws std::runtime_error `text` unless the handle's control mode is PV.
void require_pv_mode(TessimorRuntime const& runtime, char const* text);

/// Throws std::invalid_argument `name` + " is null" for null `values` and `name` + " contains NaN
/// or Inf" when one of the first `count` values is not finite.
void require_finite(float const* values, std::size_t count, std::string const& name);

/// The public record of one side's tool offset: x, y, z (m), roll, pitch, yaw (rad).
inline TessimorTcpOffset tcp_offset_record(std::uint32_t side, std::array<float, 6> const& values) {
  return {sizeof(TessimorTcpOffset),
          side,
          values[0],
          values[1],
          values[2],
          values[3],
          values[4],
          values[5]};
}

/// Records an operation result on the handle's safety runtime when it has one; nothing otherwise
/// (so "runtime is null" is never recorded). Never throws.
void record_operation(TessimorRuntime* handle, std::uint32_t operation, int code,
                      std::string const& message,
                      std::vector<std::string> const& details = {}) noexcept;

/// Records a failed command as operation 8 with `code` and `message`, sets the calling thread's
/// text to `message` and returns `code`.
int record_product_command_error(TessimorRuntime* handle, int code,
                                 std::string const& message) noexcept;

/// A failure hook for the return-code families that records `operation` with the returned code.
inline auto record_failure_as(TessimorRuntime* handle, std::uint32_t operation) {
  return [handle, operation](int code, std::string const& message) noexcept {
    record_operation(handle, operation, code, message);
  };
}

/// A failure hook that records `operation` with `recorded_code` whatever code is returned.
inline auto record_failure_as(TessimorRuntime* handle, std::uint32_t operation, int recorded_code) {
  return [handle, operation, recorded_code](int /*code*/, std::string const& message) noexcept {
    record_operation(handle, operation, recorded_code, message);
  };
}

}  // namespace tessimor::abi
