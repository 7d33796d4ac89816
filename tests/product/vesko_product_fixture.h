#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>

#include "product/vesko_runtime.h"
#include "simulation/simulated_vesko_buses.h"
#include "support/wait_until.h"

namespace tessimor::test {

/// Threads of this process right now.
inline std::size_t process_thread_count() {
  const std::filesystem::directory_iterator tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

/// Threads of this process, taken as a baseline: ThreadSanitizer starts a helper thread of its
/// own with the process's first thread, so one thread is started and joined first. A joined
/// thread can still be listed for a moment, so the count waits for it to leave.
inline std::size_t baseline_thread_count() {
  pid_t helper = 0;
  std::thread([&helper] { helper = gettid(); }).join();
  const std::filesystem::path task = "/proc/self/task/" + std::to_string(helper);
  wait_until([&] { return !std::filesystem::exists(task); }, std::chrono::seconds(5));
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
