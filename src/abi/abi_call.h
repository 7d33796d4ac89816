#pragma once

// Turns the outcome of one exported call into its return code and the calling thread's
// last-error text, so that no exception ever reaches the host. One try/catch serves every
// return-code family; each family supplies only its codes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "abi/last_error.h"
#include "runtime/runtime_types.h"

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

/// Sets the calling thread's text and returns `code`: a refusal decided before any body runs.
inline int refuse(int code, std::string_view text) noexcept {
  set_last_error(text);
  return code;
}

/// A failure hook that does nothing; families take one to record their failures.
struct IgnoreFailure {
  void operator()(int /*code*/, std::string const& /*message*/) const noexcept {}
};

/// Runs `body` as one call of a return-code family whose code for an exception `code_of` gives.
/// `body` returns nothing (success is 0) or an int code: 0 is success; a non-zero code is passed
/// on unchanged and the body has set the text itself. Success sets "ok". A std::exception sets its
/// message, then `on_failure(code, message)` runs (to record it; it may replace the text) and the
/// code is returned; anything else sets kUnknownRuntimeException and returns `unknown_code`.
template <typename Body, typename CodeOf, typename OnFailure>
int family_call(Body&& body, CodeOf code_of, OnFailure&& on_failure, int unknown_code) noexcept {
  try {
    int code = 0;
    if constexpr (std::is_void_v<std::invoke_result_t<Body>>) {
      std::forward<Body>(body)();
    } else {
      code = std::forward<Body>(body)();
    }
    if (code == 0) set_last_error_ok();
    return code;
  } catch (std::exception const& error) {
    std::string const message = error.what();
    set_last_error(message);
    int const code = code_of(error);
    std::forward<OnFailure>(on_failure)(code, message);
    return code;
  } catch (...) {
    set_last_error(kUnknownRuntimeException);
    return unknown_code;
  }
}

/// Code of the product family: 1 for std::invalid_argument, 2 for any other failure.
inline int product_code(std::exception const& error) noexcept {
  return dynamic_cast<std::invalid_argument const*>(&error) != nullptr ? 1 : 2;
}

/// The status family: 0 on success, -1 for every failure.
template <typename Body, typename OnFailure = IgnoreFailure>
int status_call(Body&& body, OnFailure&& on_failure = {}) noexcept {
  return family_call(
      std::forward<Body>(body), [](std::exception const&) { return -1; },
      std::forward<OnFailure>(on_failure), -1);
}

/// The enable family: 0; 2 when the runtime is in no state to enable; -1 for any other failure.
template <typename Body, typename OnFailure = IgnoreFailure>
int enable_call(Body&& body, OnFailure&& on_failure = {}) noexcept {
  return family_call(
      std::forward<Body>(body),
      [](std::exception const& error) {
        return dynamic_cast<InvalidRuntimeState const*>(&error) != nullptr ? 2 : -1;
      },
      std::forward<OnFailure>(on_failure), -1);
}

/// The maintenance pass-through family: the body's maintenance code, 1 when an exception escapes.
template <typename Body>
int maintenance_call(Body&& body) noexcept {
  return family_call(
      std::forward<Body>(body), [](std::exception const&) { return 1; }, IgnoreFailure{}, 1);
}

/// The power-batch family: 0; 8 (returned by the body) when not every motor reached the requested
/// state; 1 for std::invalid_argument; 7 for any other failure.
template <typename Body, typename OnFailure = IgnoreFailure>
int power_batch_call(Body&& body, OnFailure&& on_failure = {}) noexcept {
  return family_call(
      std::forward<Body>(body),
      [](std::exception const& error) { return product_code(error) == 1 ? 1 : 7; },
      std::forward<OnFailure>(on_failure), 7);
}

/// The product family: 0; 1 for std::invalid_argument; 2 for any other failure.
template <typename Body, typename OnFailure = IgnoreFailure>
int product_call(Body&& body, OnFailure&& on_failure = {}) noexcept {
  return family_call(std::forward<Body>(body), product_code, std::forward<OnFailure>(on_failure),
                     2);
}

/// The product family with code 2 only: 0, or 2 for every failure (argument checks that give 1
/// come before it).
template <typename Body, typename OnFailure = IgnoreFailure>
int product_code_two_call(Body&& body, OnFailure&& on_failure = {}) noexcept {
  return family_call(
      std::forward<Body>(body), [](std::exception const&) { return 2; },
      std::forward<OnFailure>(on_failure), 2);
}

/// Copies at most N - 1 characters of `text` into `destination` and terminates them with a NUL;
/// the rest of the field keeps what it held.
template <std::size_t N>
void copy_abi_text(char (&destination)[N], std::string_view text) noexcept {
  static_assert(N > 0);
  std::size_t const length = std::min(text.size(), N - 1);
  std::memcpy(destination, text.data(), length);
  destination[length] = '\0';
}

/// True when `record` is non-null and its struct_size is exactly sizeof(Record).
template <typename Record>
bool exact_record(Record const* record) noexcept {
  return record != nullptr && record->struct_size == sizeof(Record);
}

/// Throws std::invalid_argument `text` unless `record` is an exact record (see exact_record).
template <typename Record>
void require_exact_record(Record const* record, char const* text) {
  if (!exact_record(record)) throw std::invalid_argument(text);
}

}  // namespace tessimor::abi
