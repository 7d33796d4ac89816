#pragma once

// Plain-value pieces of the health record, kept apart so that they can be tested directly.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/runtime_types.h"
#include "tessimor_runtime.h"

namespace tessimor {

/// Speed factor the health record reports: 0.25 in DEGRADED, 0 in SAFE_STOP, 1 in every other
/// state.
float health_speed_factor(std::uint32_t state);

/// Whether `state` expects every motor that is not powered off by role to report enabled, so that a
/// disabled motor counts as an enable state mismatch (0x20) in the health record.
bool health_expects_enabled(std::uint32_t state);

/// Copies a side's feedback status into its public record (the transport-healthy flag stays
/// private).
TessimorSideHealth side_health_record(const SideFeedbackStatus& status);

/// The public record of one gripper. `live_feedback_age_ns` is the backend's current feedback age
/// when it is usable, else null (the gripper's recorded age is reported then). `opening` is the
/// opening per mille the gripper stands at.
TessimorGripperHealth gripper_health_record(const MotorRecord& gripper, float opening,
                                            const std::int64_t* live_feedback_age_ns);

/// Copies up to 32 role texts into a role table of 64-byte entries; returns the count copied.
std::uint32_t copy_role_table(char (*table)[64], const std::vector<std::string>& roles);

}  // namespace tessimor
