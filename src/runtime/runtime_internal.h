#pragma once

// Small helpers shared by the runtime's sources; not used outside src/runtime.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/number_text.h"
#include "runtime/runtime_types.h"

namespace tessimor::runtime_detail {

/// Copies one motor's feedback into its entry of the enable or the disable report.
template <typename ReportMotor>
void fill_report_feedback(const FeedbackReading& reading, ReportMotor& entry) {
  if (reading.has_state) {
    entry.can_id = reading.state.can_id;
    entry.status = reading.state.status;
  }
  entry.feedback_valid = reading.has_stats && reading.has_state ? 1 : 0;
  entry.feedback_fresh = reading.fresh && reading.has_state ? 1 : 0;
}

/// True when a steady-clock time point of the runtime is set (the epoch means unset).
inline bool is_set(RuntimeTimePoint time) { return time.time_since_epoch().count() != 0; }

/// Milliseconds as steady-clock nanoseconds.
inline std::chrono::nanoseconds milliseconds_ns(std::uint64_t ms) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ms) * 1'000'000);
}

/// Deadline rule of the worker's periodic duties: true when `deadline` is due at `now`, and then
/// advances it. An unset deadline is due at once and falls one period after now; a set one
/// advances by whole periods to the first point after now, so missed periods are skipped.
inline bool advance_deadline(RuntimeTimePoint& deadline, RuntimeTimePoint now,
                             std::chrono::nanoseconds period) {
  if (is_set(deadline) && deadline > now) return false;
  if (!is_set(deadline)) {
    deadline = now + period;
  } else {
    deadline += period * ((now - deadline) / period + 1);
  }
  return true;
}

/// Copies `text` into a fixed C buffer of `capacity` bytes, cut to capacity - 1 characters, the
/// rest zero.
inline void copy_text(char* buffer, std::size_t capacity, const std::string& text) {
  std::memset(buffer, 0, capacity);
  std::memcpy(buffer, text.data(), std::min(text.size(), capacity - 1));
}

/// Appends `part` to `text`, separated by "; " when `text` is not empty.
inline void append_part(std::string& text, const std::string& part) {
  if (!text.empty()) text += "; ";
  text += part;
}

using tessimor::six_decimals;
using tessimor::stream_number;

/// "CH0" for the left side, "CH1" for the right.
inline const char* side_label(std::uint8_t side) { return side == 0 ? "CH0" : "CH1"; }

/// Runs `work(side)` on one short-lived thread per selected side, the left one started first, and
/// joins them in start order (also when starting the second thread fails).
template <typename Work>
void run_on_sides(bool left, bool right, Work&& work) {
  std::array<std::jthread, 2> threads;
  if (left) threads[0] = std::jthread([&work] { work(std::uint8_t{0}); });
  if (right) threads[1] = std::jthread([&work] { work(std::uint8_t{1}); });
  for (auto& thread : threads) {
    if (thread.joinable()) thread.join();
  }
}

/// States in which the arm control cycle runs and motion commands may be accepted.
inline bool commanding_state(std::uint32_t state) {
  return state == TESSIMOR_RUNTIME_STATE_ENABLED || state == TESSIMOR_RUNTIME_STATE_RUNNING ||
         state == TESSIMOR_RUNTIME_STATE_DEGRADED ||
         state == TESSIMOR_RUNTIME_STATE_PARTIALLY_ENABLED;
}

}  // namespace tessimor::runtime_detail
