#pragma once

#include <array>
#include <cmath>

namespace tessimor::abi {

/// Roll, pitch and yaw (rad) of a row-major rotation R = Rz(yaw) * Ry(pitch) * Rx(roll). At the
/// gimbal lock (|cos(pitch)| <= 1e-9, or r20 outside -1..1 by rounding) yaw is 0 and roll carries
/// the whole rotation about the vertical.
inline std::array<double, 3> roll_pitch_yaw(double const (&r)[9]) {
  double const r00 = r[0], r10 = r[3], r11 = r[4], r12 = r[5], r20 = r[6], r21 = r[7], r22 = r[8];
  if (r20 > 1.0 || r20 < -1.0) {
    return {std::atan2(-r12, r11), std::asin(r20 > 1.0 ? -1.0 : 1.0), 0.0};
  }
  double const pitch = std::asin(-r20);
  if (std::abs(std::cos(pitch)) > 1e-9) {
    return {std::atan2(r21, r22), pitch, std::atan2(r10, r00)};
  }
  return {std::atan2(-r12, r11), pitch, 0.0};
}

}  // namespace tessimor::abi
