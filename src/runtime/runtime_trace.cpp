#include "runtime/runtime.h"

namespace tessimor {

/// Placeholder until the control trace exists: keeps no sample, so nothing is ever written.
void SafetyRuntime::record_control_trace(TimePoint /*now*/, std::uint32_t /*mode*/,
                                         const TessimorPosVelCommand* /*pv*/,
                                         std::uint32_t /*pv_count*/,
                                         const TessimorMitCommand* /*mit*/,
                                         std::uint32_t /*mit_count*/, bool /*transmitted*/) {}

/// Placeholder until the control trace exists: writes no file.
void SafetyRuntime::write_control_trace() {}

}  // namespace tessimor
