#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace tessimor::test {

/// Median of the gaps between consecutive `times` (ascending); zero with fewer than two. A resend
/// rate measured this way ignores the odd late tick of a loaded machine but not a period that is
/// lost every other time.
inline std::chrono::steady_clock::duration median_gap(
    const std::vector<std::chrono::steady_clock::time_point>& times) {
  if (times.size() < 2) return {};
  std::vector<std::chrono::steady_clock::duration> gaps;
  for (std::size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
  const auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2);
  std::nth_element(gaps.begin(), middle, gaps.end());
  return *middle;
}

}  // namespace tessimor::test
