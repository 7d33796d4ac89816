/*
 * Derives joint names and the default tool point from the product's fixed joint order.
 */
#include "product/vesko_tables.h"

#include <string>

namespace tessimor {

std::string vesko_joint_role(unsigned index) {
  const char* prefix = index < kVeskoJointsPerArm ? "left/l-joint" : "right/r-joint";
  // Index 9 gives "right/r-joint3".
  return prefix + std::to_string(index % kVeskoJointsPerArm + 1);
}

std::array<float, 6> default_vesko_tcp_offset(bool with_grippers) {
  if (with_grippers) return {-0.004F, 0.0F, -0.178F, 0.0F, 0.0F, 0.0F};
  return {};
}

}  // namespace tessimor
