#pragma once

// The value rules of the ordinary-PV speed settings, free of any handle so they can be checked
// directly.

#include <string>
#include <vector>

namespace tessimor::abi {

/// Per-joint limits of an ordinary PV move, product joint order (14 each).
struct ProductPvLimits {
  std::vector<float> velocity;      ///< rad/s
  std::vector<float> acceleration;  ///< rad/s²
};

/// The value to store for an optional speed or acceleration limit: 0 (the product's table) or the
/// multiple of 0.01 within 1e-5 of `value`. Throws std::invalid_argument `name` + " must be 0 to
/// use product defaults or within 0.010000..<maximum>" for a value that is not finite, negative or
/// above `maximum`, and `name` + " must use 0.01 physical-unit resolution" off that grid.
float require_optional_pv_limit(float value, float maximum, std::string const& name);

/// Limits of an ordinary PV move at `percent` (1..100): per joint the maximum speed (or the
/// product's table entry when it is 0) × percent / 100 and the maximum acceleration (or the table
/// entry) × (percent / 100)², in 32-bit float arithmetic.
ProductPvLimits effective_product_pv_limits(float percent, float max_speed, float max_acceleration);

}  // namespace tessimor::abi
