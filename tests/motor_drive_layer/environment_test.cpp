/*
 * Checks the environment readers against a table. Each case sets both variables to one text, or
 * unsets them. It then expects three results: the raw signed decimal, the send timeout with its 20
 * ms fallback, and the spin margin, which is empty outside 0 to 1000. The cases cover the
 * digits-only rule, the edges of each range and texts past 64 bits. TearDown unsets both variables
 * so no case leaks into the next.
 */
#include "motor_drive_layer/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace damiao {
namespace {

// Every case sets both ranged variables to the same text.
constexpr const char* kVariable = "MOTOR_DRIVE_LAYER_SOCKETCAN_SEND_TIMEOUT_MS";
constexpr const char* kSpinVariable = "MOTOR_DRIVE_LAYER_TX_SPIN_US";

// One text and the result expected from each of the three readers for it.
struct EnvironmentCase {
  const char* name;
  const char* value;  ///< nullptr: unset
  std::optional<std::int64_t> signed_value;
  std::int64_t send_timeout_ms;
  std::optional<std::int64_t> tx_spin_us;  ///< empty: the adaptive default
};

// Prints only the case name, which PrintToStringParamName also turns into the test name, so every
// name must be a unique identifier.
void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

class EnvironmentParsing : public ::testing::TestWithParam<EnvironmentCase> {
 protected:
  void SetUp() override {
    for (const char* variable : {kVariable, kSpinVariable}) {
      if (GetParam().value == nullptr) {
        ::unsetenv(variable);
      } else {
        ::setenv(variable, GetParam().value, 1);
      }
    }
  }
  // Runs after every case, so neither variable carries over into the next case or another test.
  void TearDown() override {
    ::unsetenv(kVariable);
    ::unsetenv(kSpinVariable);
  }
};

// One text feeds three readers: the raw parse accepts values the range checks then reject, e.g.
// 60001 parses but the timeout stays at 20.
TEST_P(EnvironmentParsing, AcceptsOnlyPlainDecimalDigits) {
  EXPECT_EQ(read_signed_decimal_environment(kVariable), GetParam().signed_value);
  EXPECT_EQ(socketcan_send_timeout_from_environment().count(), GetParam().send_timeout_ms);
  EXPECT_EQ(tx_spin_us_from_environment(), GetParam().tx_spin_us);
}

// The expected raw value for digit strings above the signed 64-bit maximum but still within
// unsigned 64 bits.
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Values, EnvironmentParsing,
    ::testing::Values(
        EnvironmentCase{"Unset", nullptr, std::nullopt, 20, std::nullopt},
        EnvironmentCase{"Empty", "", std::nullopt, 20, std::nullopt},
        // 0 lies outside the send timeout's range (so 20 ms) but is a spin margin: sleep only.
        EnvironmentCase{"Zero", "0", 0, 20, 0}, EnvironmentCase{"One", "1", 1, 1, 1},
        EnvironmentCase{"WithinRange", "250", 250, 250, 250},
        EnvironmentCase{"SpinMaximum", "1000", 1000, 1000, 1000},
        EnvironmentCase{"AboveSpinMaximum", "1001", 1001, 1001, std::nullopt},
        EnvironmentCase{"Maximum", "60000", 60000, 60000, std::nullopt},
        EnvironmentCase{"AboveMaximum", "60001", 60001, 20, std::nullopt},
        EnvironmentCase{"LeadingZeros", "0007", 7, 7, 7},
        EnvironmentCase{"TrailingLetter", "12a", std::nullopt, 20, std::nullopt},
        EnvironmentCase{"MinusSign", "-5", std::nullopt, 20, std::nullopt},
        EnvironmentCase{"PlusSign", "+5", std::nullopt, 20, std::nullopt},
        EnvironmentCase{"LeadingSpace", " 5", std::nullopt, 20, std::nullopt},
        EnvironmentCase{"TrailingSpace", "5 ", std::nullopt, 20, std::nullopt},
        // Beyond signed 64 bits but within unsigned: clamped.
        EnvironmentCase{"JustBeyondInt64", "9223372036854775808", kInt64Max, 20, std::nullopt},
        EnvironmentCase{"Uint64Max", "18446744073709551615", kInt64Max, 20, std::nullopt},
        // Beyond unsigned 64 bits: ignored.
        EnvironmentCase{"JustBeyondUint64", "18446744073709551616", std::nullopt, 20, std::nullopt},
        EnvironmentCase{"FarBeyondUint64", "100000000000000000000", std::nullopt, 20,
                        std::nullopt}),
    ::testing::PrintToStringParamName());

}  // namespace
}  // namespace damiao
