#pragma once

#include <cstdint>
#include <optional>

namespace damiao {

/// How a register's four value bytes are read: a little-endian IEEE-754 single or a uint32.
enum class RegisterDataType : std::uint8_t { kFloat32 = 0, kUint32 = 1 };

/// One register the motor drive layer knows.
struct RegisterInfo {
  std::uint8_t number = 0;
  bool writable = false;
  RegisterDataType data_type = RegisterDataType::kFloat32;
};

/// The table entry of register `number`, empty for a number the layer does not know
/// (37-49, 57, 58, 66-79, 82 and above). Pure; any thread.
std::optional<RegisterInfo> register_info(std::uint8_t number);

}  // namespace damiao
