#pragma once

#include <cstdint>
#include <string>

namespace tessimor {

/// Stable role of a motor from its descriptor role and side: a leading "left/" (left motor) or
/// "right/" (right motor) is dropped and "l-" or "r-" put in front unless the rest already starts
/// with it; any other role is its own stable role.
std::string derive_stable_role(const std::string& role, std::uint8_t side);

/// Power state of counted motors: 3 both on and off, 2 only on, 1 only off, 0 none counted.
unsigned power_state_of(bool any_on, bool any_off);

}  // namespace tessimor
