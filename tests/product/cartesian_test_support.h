#pragma once

// Helpers shared by the Cartesian planning tests.

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>

namespace tessimor::test {

/// Row-major 3 × 3 rotation matrix.
using Rotation = std::array<double, 9>;

/// Row-major 3 × 3 product a·b.
inline Rotation multiply(Rotation const& a, Rotation const& b) {
  Rotation c{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) c[3 * i + j] += a[3 * i + k] * b[3 * k + j];
  return c;
}

/// Rotation by `angle` (rad) about the unit axis (x, y, z), Rodrigues' formula.
inline Rotation axis_rotation(double x, double y, double z, double angle) {
  double const c = std::cos(angle), s = std::sin(angle), k = 1 - c;
  return {c + x * x * k,     x * y * k - z * s, x * z * k + y * s, y * x * k + z * s, c + y * y * k,
          y * z * k - x * s, z * x * k - y * s, z * y * k + x * s, c + z * z * k};
}

/// The text of the `Exception` that `call` throws, or a note naming what happened instead, so
/// that a comparison with the expected message shows both the type and the text.
template <typename Exception, typename Call>
std::string error_text(Call&& call) {
  try {
    call();
  } catch (Exception const& error) {
    return error.what();
  } catch (std::exception const& other) {
    return std::string("<other exception: ") + other.what() + ">";
  }
  return "<no exception>";
}

/// Whether the planners' 8 ms start-branch search reliably converges from the reference to a start
/// pose a few centimetres away. Unoptimised builds (those of the sanitizer runs) run the IK tens of
/// times slower and can use up the budget before the first solution; tests that need one skip
/// there, while the tests of the search's own rules start from poses it reaches at once.
inline constexpr bool kStartBranchSearchFitsBudget =
#ifdef NDEBUG
    true;
#else
    false;
#endif

/// The text of the std::invalid_argument that `call` throws.
template <typename Call>
std::string invalid_argument_text(Call&& call) {
  return error_text<std::invalid_argument>(call);
}

}  // namespace tessimor::test
