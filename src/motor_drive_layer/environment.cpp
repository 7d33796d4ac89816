/*
 * Reads numeric settings from the environment. read_decimal_environment accepts only a non-empty
 * string of digits that fits in 64 unsigned bits, and the other readers build on it, each applying
 * its own range, clamp or default.
 */
#include "motor_drive_layer/environment.h"

#include <cstdlib>
#include <limits>

namespace damiao {

std::optional<std::uint64_t> read_decimal_environment(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(*c - '0');
    // Overflow is checked before value * 10 + digit is formed. Digit 6 after 1844674407370955161
    // exceeds (max - 6) / 10 and is refused, while digit 5 gives exactly the 64-bit maximum.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::chrono::milliseconds socketcan_send_timeout_from_environment() {
  constexpr std::chrono::milliseconds kDefault{20};
  const auto value = read_decimal_environment("MOTOR_DRIVE_LAYER_SOCKETCAN_SEND_TIMEOUT_MS");
  // Zero and values above 60000 fall back to the 20 ms default, the same as an unset variable.
  if (!value || *value < 1 || *value > 60000) return kDefault;
  return std::chrono::milliseconds{static_cast<std::int64_t>(*value)};
}

std::optional<std::int64_t> tx_spin_us_from_environment() {
  const auto value = read_decimal_environment("MOTOR_DRIVE_LAYER_TX_SPIN_US");
  if (!value || *value > static_cast<std::uint64_t>(kMaxTxSpinUs)) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

std::optional<std::int64_t> read_signed_decimal_environment(const char* name) {
  const auto value = read_decimal_environment(name);
  if (!value) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // Values from 2^63 up to the unsigned maximum become the largest int64 and are not refused.
  return static_cast<std::int64_t>(*value > kMax ? kMax : *value);
}

}  // namespace damiao
