#include "motor_drive_layer/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace damiao {
namespace {

constexpr const char* kVariable = "MOTOR_DRIVE_LAYER_SOCKETCAN_SEND_TIMEOUT_MS";

struct EnvironmentCase {
  const char* name;
  const char* value;  ///< nullptr: unset
  std::optional<std::int64_t> signed_value;
  std::int64_t send_timeout_ms;
};

void PrintTo(const EnvironmentCase& c, std::ostream* os) { *os << c.name; }

class EnvironmentParsing : public ::testing::TestWithParam<EnvironmentCase> {
 protected:
  void SetUp() override {
    if (GetParam().value == nullptr) {
      ::unsetenv(kVariable);
    } else {
      ::setenv(kVariable, GetParam().value, 1);
    }
  }
  void TearDown() override { ::unsetenv(kVariable); }
};

TEST_P(EnvironmentParsing, AcceptsOnlyPlainDecimalDigits) {
  EXPECT_EQ(read_signed_decimal_environment(kVariable), GetParam().signed_value);
  EXPECT_EQ(socketcan_send_timeout_from_environment().count(), GetParam().send_timeout_ms);
}

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Values, EnvironmentParsing,
    ::testing::Values(EnvironmentCase{"Unset", nullptr, std::nullopt, 20},
                      EnvironmentCase{"Empty", "", std::nullopt, 20},
                      EnvironmentCase{"Zero", "0", 0, 20}, EnvironmentCase{"One", "1", 1, 1},
                      EnvironmentCase{"WithinRange", "250", 250, 250},
                      EnvironmentCase{"Maximum", "60000", 60000, 60000},
                      EnvironmentCase{"AboveMaximum", "60001", 60001, 20},
                      EnvironmentCase{"LeadingZeros", "0007", 7, 7},
                      EnvironmentCase{"TrailingLetter", "12a", std::nullopt, 20},
                      EnvironmentCase{"MinusSign", "-5", std::nullopt, 20},
                      EnvironmentCase{"PlusSign", "+5", std::nullopt, 20},
                      EnvironmentCase{"LeadingSpace", " 5", std::nullopt, 20},
                      EnvironmentCase{"TrailingSpace", "5 ", std::nullopt, 20},
                      // Beyond signed 64 bits but within unsigned: clamped.
                      EnvironmentCase{"JustBeyondInt64", "9223372036854775808", kInt64Max, 20},
                      EnvironmentCase{"Uint64Max", "18446744073709551615", kInt64Max, 20},
                      // Beyond unsigned 64 bits: ignored.
                      EnvironmentCase{"JustBeyondUint64", "18446744073709551616", std::nullopt, 20},
                      EnvironmentCase{"FarBeyondUint64", "100000000000000000000", std::nullopt,
                                      20}),
    ::testing::PrintToStringParamName());

}  // namespace
}  // namespace damiao
