// Cartesian moves, inverse kinematics, cancellation and the tool offset of the runtime family.

#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "abi/abi_call.h"
#include "abi/runtime_abi.h"
#include "model/robot_model.h"
#include "product/vesko_runtime.h"
#include "runtime/runtime.h"

namespace abi = tessimor::abi;

namespace {

/// The tool offset may change only while the runtime is DISCONNECTED, or READY with every motor
/// confirmed physically disabled.
void require_tool_offset_change_allowed(tessimor::SafetyRuntime const& runtime) {
  std::uint32_t const state = runtime.state();
  if (state != TESSIMOR_RUNTIME_STATE_DISCONNECTED && state != TESSIMOR_RUNTIME_STATE_READY) {
    throw std::runtime_error("TCP offset can only be changed while disconnected or READY");
  }
  if (state == TESSIMOR_RUNTIME_STATE_READY && !runtime.disable_confirmed()) {
    throw std::runtime_error("TCP offset requires confirmed physical disable in READY");
  }
}

}  // namespace

extern "C" {

int tessimor_runtime_cancel_motion(TessimorRuntime* runtime, uint64_t motion_id) {
  if (runtime == nullptr) return abi::refuse(1, "runtime is null");
  // The failure is recorded once the body has left, with the motion command mutex released.
  return abi::product_call(
      [&] {
        std::lock_guard motion(runtime->motion_mutex);
        abi::checked_runtime(runtime).cancel_motion(motion_id);
        abi::record_operation(runtime, TESSIMOR_OPERATION_CANCEL_MOTION, 0, "");
      },
      abi::record_failure_as(runtime, TESSIMOR_OPERATION_CANCEL_MOTION));
}

int tessimor_runtime_cancel_all_motions(TessimorRuntime* runtime) {
  if (runtime == nullptr) return abi::refuse(2, "runtime is null");
  return abi::product_code_two_call(
      [&] {
        std::lock_guard motion(runtime->motion_mutex);
        abi::checked_runtime(runtime).cancel_all_motions();
        abi::record_operation(runtime, TESSIMOR_OPERATION_STOP_MOTION, 0, "");
      },
      abi::record_failure_as(runtime, TESSIMOR_OPERATION_STOP_MOTION));
}

int tessimor_runtime_stop_motion(TessimorRuntime* runtime) {
  return tessimor_runtime_cancel_all_motions(runtime);
}

int tessimor_runtime_set_tcp_offset(TessimorRuntime* runtime, const TessimorTcpOffset* offset) {
  return abi::product_call(
      [&] {
        abi::require_exact_record(offset, "TCP offset input is null or too small");
        if (offset->side > TESSIMOR_ROBOT_SIDE_RIGHT) {
          throw std::invalid_argument("TCP offset side must be LEFT(0) or RIGHT(1)");
        }
        std::array<float, 6> const values = {offset->x,    offset->y,     offset->z,
                                             offset->roll, offset->pitch, offset->yaw};
        for (float const value : values) {
          if (!tessimor::SafetyRuntime::finite(value)) {
            throw std::invalid_argument("TCP offset contains NaN or Inf");
          }
        }
        tessimor::VeskoRuntimeResources& resources = abi::checked_vesko(runtime);
        require_tool_offset_change_allowed(*runtime->runtime);
        auto model =
            std::make_unique<tessimor::RobotModel>(tessimor::kVeskoProductId, offset->side, values);
        {
          std::lock_guard side_model(resources.model_mutexes[offset->side]);
          // Checked again at the swap: an enable that began while the model was being built must
          // not find a model other than the one it started with.
          require_tool_offset_change_allowed(*runtime->runtime);
          resources.tool_offsets[offset->side] = values;
          std::swap(resources.models[offset->side], model);
        }
        abi::record_operation(runtime, TESSIMOR_OPERATION_SET_TCP_OFFSET, 0, "");
      },
      abi::record_failure_as(runtime, TESSIMOR_OPERATION_SET_TCP_OFFSET));
}

int tessimor_runtime_reset_tcp_offset(TessimorRuntime* runtime, uint32_t side) {
  TessimorTcpOffset offset{};
  int const code = abi::product_code_two_call([&] {
    std::array<float, 6> const values =
        tessimor::default_vesko_tcp_offset(abi::checked_vesko(runtime).with_grippers);
    offset = abi::tcp_offset_record(side, values);
  });
  if (code != 0) return code;
  return tessimor_runtime_set_tcp_offset(runtime, &offset);
}

}  // extern "C"
