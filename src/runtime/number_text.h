#pragma once

// Number formats of the system's messages, shared by the runtime and the product.

#include <cstdio>
#include <sstream>
#include <string>

namespace tessimor {

/// A number as a default-configured output stream writes it: general format, six significant
/// digits ("0.012", "2.5", "4").
inline std::string stream_number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

/// A number with six decimals ("0.060000"), as printf's "%f" writes it; room for every double.
inline std::string six_decimals(double value) {
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), "%f", value);
  return buffer;
}

}  // namespace tessimor
