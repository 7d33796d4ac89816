#pragma once

#include <string_view>

namespace tessimor::abi {

/// Replaces the calling thread's last-error text, which tessimor_runtime_last_error() returns.
/// Any thread; touches no other thread's text.
void set_last_error(std::string_view text);

/// Sets the calling thread's last-error text to "ok", the text of every successful call.
void set_last_error_ok();

}  // namespace tessimor::abi
