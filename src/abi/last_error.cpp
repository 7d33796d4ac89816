#include "abi/last_error.h"

#include <string>

#include "tessimor_runtime.h"

namespace tessimor::abi {
namespace {

constexpr uint32_t kAbiVersion = 0xF0000;

// One text per thread, created as "ok" on the thread's first use and destroyed with the thread.
std::string& thread_last_error() {
  thread_local std::string text = "ok";
  return text;
}

}  // namespace

void set_last_error(std::string_view text) { thread_last_error().assign(text); }

void set_last_error_ok() { set_last_error("ok"); }

}  // namespace tessimor::abi

extern "C" {

const char* tessimor_runtime_last_error(void) { return tessimor::abi::thread_last_error().c_str(); }

uint32_t tessimor_runtime_abi_version(void) { return tessimor::abi::kAbiVersion; }

}  // extern "C"
