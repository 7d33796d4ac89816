#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace damiao {

/// The value of environment variable `name` when it is set, non-empty, made of the decimal
/// digits 0-9 only and fits in 64 unsigned bits; empty otherwise (signs, spaces and any other
/// character included). Reads the environment on every call.
std::optional<std::uint64_t> read_decimal_environment(const char* name);

/// How long a SocketCAN send waits on a full transmit queue:
/// MOTOR_DRIVE_LAYER_SOCKETCAN_SEND_TIMEOUT_MS when it is a decimal value in 1..60000, else 20 ms.
std::chrono::milliseconds socketcan_send_timeout_from_environment();

/// The largest transmit spin margin that MOTOR_DRIVE_LAYER_TX_SPIN_US accepts (µs): well beyond
/// the usual wake-up delay, and a margin at least the transmit gap spins through the whole gap.
constexpr std::int64_t kMaxTxSpinUs = 1000;

/// How long before a transmit slot pacing stops sleeping and spins:
/// MOTOR_DRIVE_LAYER_TX_SPIN_US when it is a decimal value in 0..kMaxTxSpinUs (0 = sleep only);
/// empty otherwise (unset, empty, out of range or not plain digits), which leaves the adaptive
/// default that follows the measured wake-up delay.
std::optional<std::int64_t> tx_spin_us_from_environment();

/// A decimal environment value for a signed 64-bit setting: values above the largest signed
/// 64-bit number are clamped to it; empty when read_decimal_environment ignores the variable.
std::optional<std::int64_t> read_signed_decimal_environment(const char* name);

}  // namespace damiao
