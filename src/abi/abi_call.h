#pragma once

// Turns the outcome of one exported call into its return code and the calling thread's
// last-error text, so that no exception ever reaches the host. One try/catch serves every
// return-code family; each family supplies only its codes.

#include <exception>
#include <string_view>
#include <utility>

#include "abi/last_error.h"

namespace tessimor::abi {

/// Text of a failure that is not a std::exception, for the families that report it so.
inline constexpr std::string_view kUnknownRuntimeException = "unknown Tessimor runtime exception";

/// Runs `body`, which returns the call's success value. On success the text becomes "ok" and the
/// value is returned. A std::exception sets its message and returns `on_exception(exception)`;
/// anything else sets `unknown_text` and returns `on_unknown`.
template <typename Body, typename OnException, typename Result>
auto call_guarded(Body&& body, OnException&& on_exception, std::string_view unknown_text,
                  Result on_unknown) noexcept -> Result {
  try {
    Result result = std::forward<Body>(body)();
    set_last_error_ok();
    return result;
  } catch (std::exception const& error) {
    set_last_error(error.what());
    return std::forward<OnException>(on_exception)(error);
  } catch (...) {
    set_last_error(unknown_text);
    return on_unknown;
  }
}

/// The status family: 0 on success, -1 for every failure. `body` returns nothing.
template <typename Body>
int status_call(Body&& body) noexcept {
  return call_guarded(
      [&body]() {
        std::forward<Body>(body)();
        return 0;
      },
      [](std::exception const&) { return -1; }, kUnknownRuntimeException, -1);
}

}  // namespace tessimor::abi
