#pragma once

#include <chrono>

namespace tessimor {

/// Speed percent of recover's calibrated-zero return.
inline constexpr float kZeroReturnSpeedPercent = 5.0F;

/// Time recover allows the arms to reach their calibrated zero: the largest arm distance (rad) at
/// `reference_velocity` (rad/s) plus a 3 s margin, within 5 s ... 120 s; 120 s when the velocity is
/// not positive.
std::chrono::milliseconds zero_return_timeout(float largest_distance, float reference_velocity);

}  // namespace tessimor
