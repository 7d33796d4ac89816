/*
 * Checks the register table's lookup and MotorHandle's typed register accessors. The first test
 * walks every edge of the known number ranges and compares whether each number exists, whether it
 * is writable and which data type it holds. The second shows that three kinds of misuse each throw
 * std::invalid_argument naming the register number, before any frame reaches the recording bus: a
 * type mismatch, a write to a read-only register and an unknown number.
 */
#include "motor_drive_layer/register_table.h"

#include <gtest/gtest.h>

#include <functional>

#include "motor_drive_layer/drive_test_support.h"
#include "motor_drive_layer/motor_handle.h"

namespace damiao {
namespace {

using namespace std::chrono_literals;
constexpr auto F = RegisterDataType::kFloat32;
constexpr auto U = RegisterDataType::kUint32;

// Each range is probed at its first and last number and at the numbers just outside it; for
// example 36 is a read-only uint32 and 37 is unknown. For unknown numbers the writable and type
// columns are placeholders only, which the continue skips.
TEST(RegisterTable, KnowsTheDamiaoRegistersAtEveryRangeBoundary) {
  struct Case {
    int number;
    bool known;
    bool writable;
    RegisterDataType type;
  };
  const Case cases[] = {
      {0, true, true, F},   {6, true, true, F},   {7, true, true, U},    {10, true, true, U},
      {11, true, false, F}, {12, true, false, F}, {13, true, false, U},  {16, true, false, U},
      {17, true, false, F}, {20, true, false, F}, {21, true, true, F},   {34, true, true, F},
      {35, true, true, U},  {36, true, false, U}, {37, false, false, F}, {49, false, false, F},
      {50, true, false, F}, {56, true, false, F}, {57, false, false, F}, {58, false, false, F},
      {59, true, false, F}, {65, true, false, F}, {66, false, false, F}, {79, false, false, F},
      {80, true, false, F}, {81, true, false, F}, {82, false, false, F}, {255, false, false, F},
  };
  for (const Case& c : cases) {
    const auto info = register_info(static_cast<std::uint8_t>(c.number));
    ASSERT_EQ(info.has_value(), c.known) << c.number;
    if (!info) continue;
    EXPECT_EQ(info->number, c.number);
    EXPECT_EQ(info->writable, c.writable) << c.number;
    EXPECT_EQ(info->data_type, c.type) << c.number;
  }
}

// The cases mix reads and writes of both types, so every accessor is shown to check. The empty
// sent list at the end proves that validation runs before anything is encoded or sent.
TEST(RegisterTable, RegisterAccessIsCheckedBeforeAnythingIsSent) {
  auto bus = std::make_shared<test::RecordingBus>();
  MotorHandle motor(bus, 1, 0x11, "4310");
  const std::pair<std::function<void()>, const char*> cases[] = {
      {[&] { motor.get_register_u32(0, 10ms); }, "Damiao register has a different data type: 0"},
      {[&] { motor.write_register_f32(10, 1); }, "Damiao register has a different data type: 10"},
      {[&] { motor.write_register_f32(11, 1); }, "Damiao register is read-only: 11"},
      {[&] { motor.write_register_u32(36, 1); }, "Damiao register is read-only: 36"},
      {[&] { motor.get_register_f32(57, 10ms); }, "unknown Damiao register: 57"},
      {[&] { motor.write_register_u32(82, 1); }, "unknown Damiao register: 82"},
  };
  for (const auto& [access, message] : cases) {
    EXPECT_TRUE(test::throws_with_message<std::invalid_argument>(access, message));
  }
  EXPECT_TRUE(bus->sent().empty());
}

}  // namespace
}  // namespace damiao
