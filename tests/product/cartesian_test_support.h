#pragma once

// Helpers shared by the Cartesian planning tests.

#include <stdexcept>
#include <string>

namespace tessimor::test {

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

/// The text of the std::invalid_argument that `call` throws.
template <typename Call>
std::string invalid_argument_text(Call&& call) {
  return error_text<std::invalid_argument>(call);
}

}  // namespace tessimor::test
