#include "abi/abi_call.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "tessimor_runtime.h"

namespace {

using tessimor::abi::status_call;

TEST(StatusCall, MapsOutcomesToZeroOrMinusOneAndTheLastErrorText) {
  EXPECT_EQ(status_call([] { throw std::runtime_error("motor CH0/left-joint1 faulted"); }), -1);
  EXPECT_STREQ(tessimor_runtime_last_error(), "motor CH0/left-joint1 faulted");
  EXPECT_EQ(status_call([] {}), 0);
  EXPECT_STREQ(tessimor_runtime_last_error(), "ok");
  EXPECT_EQ(status_call([] { throw 42; }), -1);
  EXPECT_STREQ(tessimor_runtime_last_error(), "unknown Tessimor runtime exception");
}

TEST(CallGuarded, LetsAFamilyChooseItsCodesPerExceptionType) {
  auto product_code = [](std::exception const& error) {
    return dynamic_cast<std::invalid_argument const*>(&error) != nullptr ? 1 : 2;
  };
  auto call = [&](auto body) {
    return tessimor::abi::call_guarded(body, product_code, "unknown failure", 3);
  };
  EXPECT_EQ(call([]() -> int { throw std::invalid_argument("runtime is null"); }), 1);
  EXPECT_STREQ(tessimor_runtime_last_error(), "runtime is null");
  EXPECT_EQ(call([]() -> int { throw std::runtime_error("not connected"); }), 2);
  EXPECT_STREQ(tessimor_runtime_last_error(), "not connected");
  EXPECT_EQ(call([]() -> int { throw 1; }), 3);
  EXPECT_STREQ(tessimor_runtime_last_error(), "unknown failure");
  EXPECT_EQ(call([] { return 0; }), 0);
  EXPECT_STREQ(tessimor_runtime_last_error(), "ok");
}

}  // namespace
