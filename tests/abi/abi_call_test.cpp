/*
 * Tests the ABI call wrappers. Each wrapper runs a body and returns an integer code, and sets the
 * text read by tessimor_runtime_last_error: "ok" on success, the exception's message for a std
 * exception, and a fixed text for any other throw. Wrapper families differ only in the codes they
 * give each exception kind. The file also tests text copying into fixed fields and the exact-size
 * record check.
 */
#include "abi/abi_call.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/runtime_types.h"
#include "tessimor_runtime.h"

namespace {

using tessimor::abi::status_call;

// Every failure in the status family gives -1, whatever was thrown.
TEST(StatusCall, MapsOutcomesToZeroOrMinusOneAndTheLastErrorText) {
  EXPECT_EQ(status_call([] { throw std::runtime_error("motor CH0/left-joint1 faulted"); }), -1);
  EXPECT_STREQ(tessimor_runtime_last_error(), "motor CH0/left-joint1 faulted");
  EXPECT_EQ(status_call([] {}), 0);
  EXPECT_STREQ(tessimor_runtime_last_error(), "ok");
  EXPECT_EQ(status_call([] { throw 42; }), -1);
  EXPECT_STREQ(tessimor_runtime_last_error(), "unknown Tessimor runtime exception");
}

TEST(CallGuarded, LetsAFamilyChooseItsCodesPerExceptionType) {
  // invalid_argument maps to 1 and any other std exception to 2. The last two arguments of
  // call_guarded give the code 3 and the text "unknown failure" for a throw that is not a std
  // exception.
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

// Every family maps the same four outcomes of a body to its own codes.
TEST(FamilyCall, EachFamilyMapsFailuresToItsCodes) {
  using Family = std::function<int(std::function<void()>)>;
  struct Row {
    char const* family;
    Family call;
    int invalid_argument, runtime_error, invalid_state, unknown;
  };
  // InvalidRuntimeState derives from runtime_error, so enable must tell them apart to return 2 for
  // one and -1 for the other. product returns 1 only for invalid_argument.
  std::vector<Row> const rows = {
      {"status", [](auto body) { return tessimor::abi::status_call(body); }, -1, -1, -1, -1},
      {"enable", [](auto body) { return tessimor::abi::enable_call(body); }, -1, -1, 2, -1},
      {"maintenance", [](auto body) { return tessimor::abi::maintenance_call(body); }, 1, 1, 1, 1},
      {"power batch", [](auto body) { return tessimor::abi::power_batch_call(body); }, 1, 7, 7, 7},
      {"product", [](auto body) { return tessimor::abi::product_call(body); }, 1, 2, 2, 2},
      {"product code 2", [](auto body) { return tessimor::abi::product_code_two_call(body); }, 2, 2,
       2, 2},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.family);
    EXPECT_EQ(row.call([] { throw std::invalid_argument("runtime is null"); }),
              row.invalid_argument);
    EXPECT_STREQ(tessimor_runtime_last_error(), "runtime is null");
    EXPECT_EQ(row.call([] { throw std::runtime_error("bus is down"); }), row.runtime_error);
    EXPECT_STREQ(tessimor_runtime_last_error(), "bus is down");
    EXPECT_EQ(row.call([] { throw tessimor::InvalidRuntimeState("not READY"); }),
              row.invalid_state);
    EXPECT_STREQ(tessimor_runtime_last_error(), "not READY");
    // Unlike call_guarded, every family uses the same fixed text for a non-standard throw.
    EXPECT_EQ(row.call([] { throw 7; }), row.unknown);
    EXPECT_STREQ(tessimor_runtime_last_error(), "unknown Tessimor runtime exception");
    EXPECT_EQ(row.call([] {}), 0);
    EXPECT_STREQ(tessimor_runtime_last_error(), "ok");
  }
}

TEST(FamilyCall, FailureHookSeesTheCodeAndMayReplaceTheText) {
  int seen_code = 0;
  std::string seen_message;
  // The hook receives the failure code and the message after the last error is set, and may
  // overwrite that text.
  int const code = tessimor::abi::product_call(
      [] { throw std::invalid_argument("positions contains NaN or Inf"); },
      [&](int failure_code, std::string const& message) {
        seen_code = failure_code;
        seen_message = message;
        tessimor::abi::set_last_error("PV joint command: " + message);
      });
  EXPECT_EQ(code, 1);
  EXPECT_EQ(seen_code, 1);
  EXPECT_EQ(seen_message, "positions contains NaN or Inf");
  EXPECT_STREQ(tessimor_runtime_last_error(), "PV joint command: positions contains NaN or Inf");
}

TEST(FamilyCall, NonZeroCodeOfTheBodyPassesThroughWithItsOwnText) {
  tessimor::abi::set_last_error_ok();
  // A non-zero code returned by the body passes through unchanged, and the body's own text is kept
  // rather than replaced by "ok".
  EXPECT_EQ(tessimor::abi::maintenance_call([] {
              tessimor::abi::set_last_error("unsupported control mode");
              return 1;
            }),
            1);
  EXPECT_STREQ(tessimor_runtime_last_error(), "unsupported control mode");
  EXPECT_EQ(tessimor::abi::maintenance_call([] { return 0; }), 0);
  EXPECT_STREQ(tessimor_runtime_last_error(), "ok");
}

// At most size − 1 characters are copied, followed by a terminator; bytes after it stay as they
// were. For example, "abc" leaves "xxxx" in place, and "0123456789" is cut to "0123456".
TEST(CopyAbiText, TruncatesToTheFieldAndKeepsTheRest) {
  char field[8];
  std::memset(field, 'x', sizeof(field));
  tessimor::abi::copy_abi_text(field, "abc");
  EXPECT_EQ(std::string(field, sizeof(field)), std::string("abc\0xxxx", 8));
  tessimor::abi::copy_abi_text(field, "0123456789");
  EXPECT_EQ(std::string(field, sizeof(field)), std::string("0123456\0", 8));
}

// Null is rejected, and struct_size must be exactly 32; both 31 and 33 fail.
TEST(ExactRecord, AcceptsOnlyTheExactSize) {
  TessimorTcpOffset offset{};
  EXPECT_FALSE(tessimor::abi::exact_record<TessimorTcpOffset>(nullptr));
  for (uint32_t size : {0u, 31u, 33u}) {
    offset.struct_size = size;
    EXPECT_FALSE(tessimor::abi::exact_record(&offset)) << size;
  }
  offset.struct_size = 32;
  EXPECT_TRUE(tessimor::abi::exact_record(&offset));
}

}  // namespace
