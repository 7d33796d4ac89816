/*
 * Maps a register number to its writability and value type by scanning a table of inclusive number
 * ranges. A number that falls in no range is unknown.
 */
#include "motor_drive_layer/register_table.h"

#include <array>

namespace damiao {
namespace {

struct RegisterRange {
  std::uint8_t first;
  std::uint8_t last;
  RegisterDataType data_type;
  bool writable;
};

// Ranges are inclusive, ascending and non-overlapping. A number in a gap, such as 37 or 57,
// matches none.
constexpr std::array<RegisterRange, 11> kRegisterRanges{{
    {0, 6, RegisterDataType::kFloat32, true},
    {7, 10, RegisterDataType::kUint32, true},
    {11, 12, RegisterDataType::kFloat32, false},
    {13, 16, RegisterDataType::kUint32, false},
    {17, 20, RegisterDataType::kFloat32, false},
    {21, 34, RegisterDataType::kFloat32, true},
    {35, 35, RegisterDataType::kUint32, true},
    {36, 36, RegisterDataType::kUint32, false},
    {50, 56, RegisterDataType::kFloat32, false},
    {59, 65, RegisterDataType::kFloat32, false},
    {80, 81, RegisterDataType::kFloat32, false},
}};

}  // namespace

std::optional<RegisterInfo> register_info(std::uint8_t number) {
  for (const RegisterRange& range : kRegisterRanges) {
    if (number >= range.first && number <= range.last) {
      // Register 80 falls in 80..81 and comes back as a read-only float32.
      return RegisterInfo{number, range.writable, range.data_type};
    }
  }
  return std::nullopt;
}

}  // namespace damiao
