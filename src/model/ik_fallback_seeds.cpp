#include <cmath>
#include <numbers>
#include <stdexcept>

#include "model/robot_model.h"

namespace tessimor::detail {
namespace {

constexpr std::array<unsigned, 7> kHaltonBases = {2, 3, 5, 7, 11, 13, 17};

// Van der Corput value of `index` in `base`, formed as one exact fraction so that it is rounded
// once.
double radical_inverse(unsigned index, unsigned base) {
  unsigned long long reversed = 0;
  unsigned long long denominator = 1;
  for (; index > 0; index /= base) {
    reversed = reversed * base + index % base;
    denominator *= base;
  }
  return static_cast<double>(reversed) / static_cast<double>(denominator);
}

}  // namespace

std::array<std::array<double, 7>, 8> vesko_ptp_fallback_ik_seeds(
    unsigned side, std::array<double, 7> const& lower, std::array<double, 7> const& upper) {
  if (side > 1) throw std::invalid_argument("endpoint IK seed side must be LEFT(0) or RIGHT(1)");
  for (std::size_t j = 0; j < 7; ++j) {
    if (!std::isfinite(lower[j]) || !std::isfinite(upper[j]) || lower[j] > upper[j]) {
      throw std::invalid_argument("endpoint IK seed limits are invalid");
    }
  }
  auto clamp = [&](std::size_t j, double value) {
    return value < lower[j] ? lower[j] : value > upper[j] ? upper[j] : value;
  };

  std::array<std::array<double, 7>, 8> seeds{};
  for (std::size_t j = 0; j < 7; ++j) {
    seeds[0][j] = clamp(j, j == 3 ? std::numbers::pi / 2.0 : 0.0);
    seeds[1][j] = clamp(j, 0.0);
    seeds[2][j] = (lower[j] + upper[j]) / 2.0;
  }
  for (unsigned i = 1; i <= 5; ++i) {
    for (std::size_t j = 0; j < 7; ++j) {
      double h = radical_inverse(i, kHaltonBases[j]);
      // The right arm's joint 2 range is the mirror of the left's.
      if (side == 1 && j == 1) h = 1.0 - h;
      seeds[2 + i][j] = lower[j] + h * (upper[j] - lower[j]);
    }
  }
  return seeds;
}

}  // namespace tessimor::detail
