#pragma once

#include <string>

namespace tessimor::test {

/// Runs `call` and returns the message of the exception of type `Exception` it throws, or
/// "<no exception>".
template <typename Exception, typename Call>
std::string thrown_message(Call&& call) {
  try {
    call();
  } catch (const Exception& error) {
    return error.what();
  }
  return "<no exception>";
}

}  // namespace tessimor::test
