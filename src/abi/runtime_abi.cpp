// The runtime family's frame: the handle, its creation and release, and the helpers every product
// call shares.

#include "abi/runtime_abi.h"

#include <new>
#include <stdexcept>
#include <utility>

#include "abi/abi_call.h"
#include "abi/last_error.h"
#include "product/vesko_runtime.h"
#include "runtime/runtime.h"

// The control mode is stored in an atomic, because it can be replaced while other calls read it
// without a lock.
TessimorRuntime::TessimorRuntime(std::unique_ptr<tessimor::VeskoRuntimeResources> product_resources,
                                 std::unique_ptr<tessimor::SafetyRuntime> safety_runtime,
                                 std::uint32_t product_mode)
    : resources(std::move(product_resources)),
      runtime(std::move(safety_runtime)),
      control_mode(product_mode) {}

TessimorRuntime::~TessimorRuntime() { release_product(); }

// release_product can safely run twice, because resetting an empty pointer does nothing; the
// destructor calls it again after a disconnect.
void TessimorRuntime::release_product() noexcept {
  // The safety runtime's worker and backend use the resources' controllers and motor handles.
  runtime.reset();
  resources.reset();
}

namespace tessimor::abi {

// The bundle is taken by value. On a failed allocation its owners are reset explicitly in the same
// order as release_product, then the exception is rethrown for call_guarded to turn into a code.
TessimorRuntime* wrap_vesko_bundle(VeskoRuntimeBundle bundle) {
  try {
    return new TessimorRuntime(std::move(bundle.resources), std::move(bundle.runtime),
                               static_cast<std::uint32_t>(bundle.mode));
  } catch (...) {
    bundle.runtime.reset();
    bundle.resources.reset();
    throw;
  }
}

SafetyRuntime& checked_runtime(TessimorRuntime* handle) {
  if (handle == nullptr || !handle->runtime) throw std::invalid_argument("runtime is null");
  return *handle->runtime;
}

// checked_runtime runs first, so a null or released handle fails with std::invalid_argument (code
// 1) before the std::runtime_error for missing resources (code 2).
VeskoRuntimeResources& checked_vesko(TessimorRuntime* handle) {
  checked_runtime(handle);
  if (!handle->resources) {
    throw std::runtime_error("operation requires the Vesko dual-arm Runtime");
  }
  return *handle->resources;
}

void require_pv_mode(TessimorRuntime const& runtime, char const* text) {
  if (runtime.control_mode.load() != TESSIMOR_CONTROL_MODE_PV) throw std::runtime_error(text);
}

// A null pointer is refused even when count is 0; a non-null pointer with count 0 passes.
void require_finite(float const* values, std::size_t count, std::string const& name) {
  if (values == nullptr) throw std::invalid_argument(name + " is null");
  for (std::size_t i = 0; i < count; ++i) {
    if (!SafetyRuntime::finite(values[i]))
      throw std::invalid_argument(name + " contains NaN or Inf");
  }
}

// A released handle is skipped just like a null one, so nothing is recorded after disconnect.
void record_operation(TessimorRuntime* handle, std::uint32_t operation, int code,
                      std::string const& message,
                      std::vector<std::string> const& details) noexcept {
  if (handle == nullptr || !handle->runtime) return;
  try {
    handle->runtime->record_operation_result(operation, code, message, details);
  } catch (...) {
    // Only allocation can fail here; the call's own outcome still reaches the host.
  }
}

// The text is set after recording, so the caller sees `message` whatever the recording did.
int record_product_command_error(TessimorRuntime* handle, int code,
                                 std::string const& message) noexcept {
  record_operation(handle, TESSIMOR_OPERATION_COMMAND, code, message);
  set_last_error(message);
  return code;
}

}  // namespace tessimor::abi

extern "C" {

// A null `out` is refused with code 1 before anything runs. Otherwise `*out` is cleared, so every
// failure leaves it null. For example mode 3 throws std::invalid_argument, returns 1, and `*out`
// stays null.
int tessimor_runtime_create_vesko(uint32_t mode, uint32_t with_grippers, TessimorRuntime** out) {
  if (out == nullptr) return tessimor::abi::refuse(1, "runtime output is null");
  *out = nullptr;
  return tessimor::abi::call_guarded(
      [&] {
        if (mode != TESSIMOR_CONTROL_MODE_PV && mode != TESSIMOR_CONTROL_MODE_MIT) {
          throw std::invalid_argument("unsupported Vesko control mode");
        }
        if (with_grippers > 1) throw std::invalid_argument("with_grippers must be 0 or 1");
        *out = tessimor::abi::wrap_vesko_bundle(tessimor::create_vesko_runtime(
            static_cast<TessimorControlMode>(mode), with_grippers != 0));
        return 0;
      },
      tessimor::abi::product_code, "unknown Vesko Runtime creation error", 2);
}

// The destructor releases the product; deleting null does nothing.
void tessimor_runtime_free(TessimorRuntime* runtime) { delete runtime; }

}  // extern "C"
