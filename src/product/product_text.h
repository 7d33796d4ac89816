#pragma once

// Number formats of the product's messages. Internal to src/product.

#include <cstdio>
#include <sstream>
#include <string>

namespace tessimor::product_text {

/// A number as a default-configured output stream writes it: general format, six significant
/// digits ("0.012", "2.5", "4").
inline std::string stream_number(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

/// A number with six decimals ("0.060000"), as printf's "%f" writes it.
inline std::string six_decimals(double value) {
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), "%f", value);
  return buffer;
}

}  // namespace tessimor::product_text
