#pragma once

#include <cstddef>
#include <filesystem>
#include <iterator>
#include <thread>

#include "product/vesko_runtime.h"
#include "support/simulated_vesko_buses.h"

namespace tessimor::test {

/// Threads of this process right now.
inline std::size_t process_thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

/// Threads of this process, taken as a baseline: ThreadSanitizer starts a helper thread of its
/// own with the process's first thread, so one thread is started and joined first.
inline std::size_t baseline_thread_count() {
  std::thread([] {}).join();
  return process_thread_count();
}

/// A whole Vesko product over two simulated buses. The buses outlive the product.
struct SimulatedVeskoProduct {
  explicit SimulatedVeskoProduct(bool with_grippers = false,
                                 TessimorControlMode mode = TESSIMOR_CONTROL_MODE_PV)
      : buses(with_grippers), bundle(create_vesko_runtime(mode, with_grippers, buses.opener())) {}

  SafetyRuntime& runtime() { return *bundle.runtime; }
  VeskoRuntimeResources& resources() { return *bundle.resources; }
  damiao::Controller* controller(unsigned side) { return resources().controllers[side].get(); }
  /// Arm joint 0 … 13 (left 1 … 7, right 1 … 7).
  damiao::MotorHandle* joint_motor(std::size_t joint) { return resources().arm_motors[joint]; }

  SimulatedVeskoBuses buses;
  VeskoRuntimeBundle bundle;
};

}  // namespace tessimor::test
