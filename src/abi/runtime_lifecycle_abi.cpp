// Lifecycle and safety calls of the runtime family: thin wrappers around one transaction of the
// safety runtime each, with their return-code family and recorded operation.

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "abi/abi_call.h"
#include "abi/last_error.h"
#include "abi/runtime_abi.h"
#include "runtime/runtime.h"

namespace abi = tessimor::abi;

namespace {

/// Sets the calling thread's last-error text to a maintenance operation's own message, cut to
/// the length the health record reports it in.
void set_maintenance_error(std::string const& message) {
  constexpr std::size_t kReported = sizeof(TessimorRuntimeHealth::last_result_message) - 1;
  abi::set_last_error(std::string_view(message).substr(0, kReported));
}

/// A maintenance call: `transaction(safety runtime, message)` returns the maintenance code, which
/// passes through, and leaves the operation's own message in `message`: a non-zero code's text.
template <typename Transaction>
int maintenance(TessimorRuntime* runtime, Transaction&& transaction) {
  return abi::maintenance_call([&] {
    tessimor::SafetyRuntime& safety = abi::checked_runtime(runtime);
    std::string message;
    int const code = transaction(safety, message);
    if (code != 0) set_maintenance_error(message);
    return code;
  });
}

/// Powers the named motors up or down as one hardware transaction and reports every motor; the
/// report is well-formed after every outcome once its own check has passed.
int motor_power_batch(TessimorRuntime* runtime, char const* const* roles, std::uint32_t count,
                      TessimorMotorPowerReport* report, bool enable) {
  if (report == nullptr) return abi::refuse(1, "motor power report is null");
  if (report->struct_size != sizeof(TessimorMotorPowerReport)) {
    return abi::refuse(1, "motor power report struct_size does not match");
  }
  std::uint32_t const operation = enable ? TESSIMOR_OPERATION_ENABLE : TESSIMOR_OPERATION_DISABLE;
  std::vector<std::string> names;
  return abi::power_batch_call(
      [&] {
        if (count > 0 && roles == nullptr) throw std::invalid_argument("motor roles array is null");
        for (std::uint32_t i = 0; i < count; ++i) {
          if (roles[i] == nullptr) {
            throw std::invalid_argument("motor role at index " + std::to_string(i) + " is null");
          }
          names.emplace_back(roles[i]);
        }
        TessimorMotorPowerReport result =
            abi::checked_runtime(runtime).set_motor_power_batch(names, enable);
        result.struct_size = sizeof(result);
        *report = result;
        std::vector<std::string> unconfirmed;
        for (std::uint32_t i = 0; i < std::min<std::uint32_t>(result.entry_count, 32); ++i) {
          if (result.motors[i].confirmed == 0) unconfirmed.emplace_back(result.motors[i].role);
        }
        abi::record_operation(runtime, operation, result.succeeded != 0 ? 0 : 8, result.message,
                              unconfirmed);
        if (result.succeeded != 0) return 0;
        abi::set_last_error(result.message);
        return 8;
      },
      [&](int code, std::string const& message) noexcept {
        TessimorMotorPowerReport failure{};
        failure.struct_size = sizeof(failure);
        failure.enable = enable ? 1 : 0;
        failure.requested_count = count;
        abi::copy_abi_text(failure.message, message);
        *report = failure;
        abi::record_operation(runtime, operation, code, message, names);
      });
}

}  // namespace

extern "C" {

int tessimor_runtime_connect(TessimorRuntime* runtime) {
  return abi::status_call(
      [&] {
        tessimor::SafetyRuntime& safety = abi::checked_runtime(runtime);
        safety.connect();
        TessimorRuntimeHealth const health = safety.health();
        // A motor that reports a fault leaves its native mode alone; the host reads the fault
        // from the state and the health record.
        if (health.state != TESSIMOR_RUNTIME_STATE_FAULT || health.faulted_role_count == 0) {
          std::string message;
          int const code = safety.configure_mode_for_connect(
              static_cast<int>(runtime->control_mode.load()), &message);
          if (code != 0) {
            set_maintenance_error(message);
            return code;
          }
        }
        abi::record_operation(runtime, TESSIMOR_OPERATION_CONNECT, 0, "");
        return 0;
      },
      abi::record_failure_as(runtime, TESSIMOR_OPERATION_CONNECT, 4));
}

int tessimor_runtime_enable(TessimorRuntime* runtime) {
  return abi::enable_call(
      [&] {
        abi::checked_vesko(runtime);
        runtime->runtime->enable(runtime->control_mode.load());
        abi::record_operation(runtime, TESSIMOR_OPERATION_ENABLE, 0, "");
      },
      [runtime](int code, std::string const& message) noexcept {
        abi::record_operation(runtime, TESSIMOR_OPERATION_ENABLE, code == 2 ? 2 : 7, message);
      });
}

int tessimor_runtime_disable(TessimorRuntime* runtime) {
  return abi::status_call(
      [&] {
        abi::checked_runtime(runtime).disable();
        abi::record_operation(runtime, TESSIMOR_OPERATION_DISABLE, 0, "");
      },
      abi::record_failure_as(runtime, TESSIMOR_OPERATION_DISABLE, 8));
}

int tessimor_runtime_disconnect(TessimorRuntime* runtime) {
  if (runtime == nullptr) return abi::refuse(-1, "runtime is null");
  std::lock_guard lifecycle(runtime->lifecycle_mutex);
  if (runtime->released) return abi::refuse(0, "ok");
  int const code = abi::status_call(
      [&] {
        abi::checked_runtime(runtime).disconnect();
        abi::record_operation(runtime, TESSIMOR_OPERATION_DISCONNECT, 0, "");
      },
      abi::record_failure_as(runtime, TESSIMOR_OPERATION_DISCONNECT, 8));
  // The product is torn down even when closing failed; the failure text stays the call's text.
  runtime->release_product();
  runtime->released = true;
  return code;
}

int tessimor_runtime_estop(TessimorRuntime* runtime) {
  return abi::status_call([&] { abi::checked_runtime(runtime).estop(); });
}

int tessimor_runtime_recover(TessimorRuntime* runtime) {
  return abi::status_call([&] { abi::checked_runtime(runtime).recover(); });
}

int tessimor_runtime_configure_mode(TessimorRuntime* runtime, int32_t mode) {
  return maintenance(runtime, [&](tessimor::SafetyRuntime& safety, std::string& message) {
    int const code = safety.configure_mode(mode, &message);
    if (code == 0) runtime->control_mode.store(static_cast<std::uint32_t>(mode));
    return code;
  });
}

int tessimor_runtime_clear_faults(TessimorRuntime* runtime) {
  return maintenance(runtime, [](tessimor::SafetyRuntime& safety, std::string& message) {
    return safety.clear_faults(&message);
  });
}

int tessimor_runtime_set_zero(TessimorRuntime* runtime) {
  return maintenance(runtime, [](tessimor::SafetyRuntime& safety, std::string& message) {
    return safety.set_zero(&message);
  });
}

int tessimor_runtime_enable_motors(TessimorRuntime* runtime, const char* const* roles,
                                   uint32_t count, TessimorMotorPowerReport* report) {
  return motor_power_batch(runtime, roles, count, report, true);
}

int tessimor_runtime_disable_motors(TessimorRuntime* runtime, const char* const* roles,
                                    uint32_t count, TessimorMotorPowerReport* report) {
  return motor_power_batch(runtime, roles, count, report, false);
}

}  // extern "C"
