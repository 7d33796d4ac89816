#include "motor_drive_layer/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace damiao {
namespace {

constexpr const char* kVariable = "MOTOR_DRIVE_LAYER_SOCKETCAN_SEND_TIMEOUT_MS";

struct EnvironmentCase {
  const char* value;  ///< nullptr: unset
  std::optional<std::int64_t> signed_value;
  std::int64_t send_timeout_ms;
};

void PrintTo(const EnvironmentCase& c, std::ostream* os) {
  if (c.value == nullptr) {
    *os << "unset";
  } else {
    *os << '"' << c.value << '"';
  }
}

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
    ::testing::Values(
        EnvironmentCase{nullptr, std::nullopt, 20}, EnvironmentCase{"", std::nullopt, 20},
        EnvironmentCase{"0", 0, 20}, EnvironmentCase{"1", 1, 1}, EnvironmentCase{"250", 250, 250},
        EnvironmentCase{"60000", 60000, 60000}, EnvironmentCase{"60001", 60001, 20},
        EnvironmentCase{"0007", 7, 7}, EnvironmentCase{"12a", std::nullopt, 20},
        EnvironmentCase{"-5", std::nullopt, 20}, EnvironmentCase{"+5", std::nullopt, 20},
        EnvironmentCase{" 5", std::nullopt, 20}, EnvironmentCase{"5 ", std::nullopt, 20},
        // Beyond signed 64 bits but within unsigned: clamped.
        EnvironmentCase{"9223372036854775808", kInt64Max, 20},
        EnvironmentCase{"18446744073709551615", kInt64Max, 20},
        // Beyond unsigned 64 bits: ignored.
        EnvironmentCase{"18446744073709551616", std::nullopt, 20},
        EnvironmentCase{"100000000000000000000", std::nullopt, 20}));

}  // namespace
}  // namespace damiao
