#include <string>

#include "runtime/runtime.h"

namespace tessimor {

/// Placeholder until gravity compensation exists: its phase never leaves off, so the arm control
/// cycle never gets here; were it reached, the period fails (safe stop) rather than send nothing.
bool SafetyRuntime::run_gravity_control_cycle(TimePoint /*now*/, bool /*with_grippers*/,
                                              std::string& error) {
  error = "gravity compensation cycle is not available";
  return false;
}

}  // namespace tessimor
