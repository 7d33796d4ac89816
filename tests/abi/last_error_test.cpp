/*
 * Checks that the last-error text is kept per thread: a new thread reads "ok", and text set with
 * set_last_error is seen only by the thread that set it, until set_last_error_ok resets it.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "abi/last_error.h"
#include "tessimor_runtime.h"

namespace {

std::string last_error_on_new_thread() {
  std::string text;
  std::thread reader([&] { text = tessimor_runtime_last_error(); });
  reader.join();
  return text;
}

TEST(LastError, StartsAsOkOnEveryThread) { EXPECT_EQ(last_error_on_new_thread(), "ok"); }

TEST(LastError, IsKeptPerThread) {
  tessimor::abi::set_last_error("robot model is null");
  EXPECT_STREQ(tessimor_runtime_last_error(), "robot model is null");
  EXPECT_EQ(last_error_on_new_thread(), "ok");
  tessimor::abi::set_last_error_ok();
  EXPECT_STREQ(tessimor_runtime_last_error(), "ok");
}

}  // namespace
