// The runtime family's frame: creation and its refusals, release, the handle's starting settings
// and a disconnected handle.

#include "abi/runtime_abi.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <string>

#include "abi/last_error.h"
#include "abi/runtime_abi_fixture.h"

namespace tessimor::test {
namespace {

using ::testing::StartsWith;

std::size_t thread_count() {
  std::filesystem::directory_iterator const tasks("/proc/self/task");
  return static_cast<std::size_t>(std::distance(begin(tasks), end(tasks)));
}

TEST(RuntimeAbiCreate, RefusesBadArgumentsAndLeavesTheOutputNull) {
  EXPECT_EQ(tessimor_runtime_create_vesko(1, 0, nullptr), 1);
  EXPECT_EQ(last_error(), "runtime output is null");

  struct Case {
    std::uint32_t mode, with_grippers;
    char const* text;
  };
  for (Case const& c :
       {Case{0, 0, "unsupported Vesko control mode"}, Case{3, 0, "unsupported Vesko control mode"},
        Case{1, 2, "with_grippers must be 0 or 1"}}) {
    int sentinel = 0;
    auto* out = reinterpret_cast<TessimorRuntime*>(&sentinel);  // must become null
    EXPECT_EQ(tessimor_runtime_create_vesko(c.mode, c.with_grippers, &out), 1) << c.text;
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(last_error(), c.text);
  }
}

// This machine has no can-left interface: creation fails when it opens the first bus and releases
// what it had built, its threads included.
TEST(RuntimeAbiCreate, RealPathFailsWithTheBusTextAndLeavesNoThreadBehind) {
  int const probe = ::socket(PF_CAN, SOCK_RAW, 1);
  bool const can_sockets = probe >= 0;
  if (can_sockets) ::close(probe);
  std::size_t const threads = thread_count();

  TessimorRuntime* out = nullptr;
  EXPECT_EQ(tessimor_runtime_create_vesko(TESSIMOR_CONTROL_MODE_PV, 1, &out), 2);
  EXPECT_EQ(out, nullptr);
  EXPECT_THAT(last_error(), StartsWith(can_sockets ? "ioctl(SIOCGIFINDEX) failed for can-left"
                                                   : "socket(PF_CAN, SOCK_RAW, CAN_RAW) failed"));
  EXPECT_EQ(thread_count(), threads);
}

TEST(RuntimeAbiFree, IgnoresNullAndKeepsTheText) {
  tessimor::abi::set_last_error("earlier failure");
  tessimor_runtime_free(nullptr);
  EXPECT_EQ(last_error(), "earlier failure");
}

TEST(RuntimeAbiHandle, StartsWithItsModeAndTheDefaultSpeedSettings) {
  for (auto const mode : {TESSIMOR_CONTROL_MODE_PV, TESSIMOR_CONTROL_MODE_MIT}) {
    SimulatedRuntimeHandle handle(mode);
    int32_t reported = 0;
    EXPECT_EQ(tessimor_runtime_get_control_mode(handle.get(), &reported), 0);
    EXPECT_EQ(reported, mode);
    if (mode != TESSIMOR_CONTROL_MODE_PV) continue;
    float percent = 0, speed = -1, acceleration = -1;
    EXPECT_EQ(tessimor_runtime_get_speed_percent(handle.get(), &percent), 0);
    EXPECT_EQ(tessimor_runtime_get_max_speed(handle.get(), &speed), 0);
    EXPECT_EQ(tessimor_runtime_get_max_acceleration(handle.get(), &acceleration), 0);
    EXPECT_EQ(percent, 100.0F);
    EXPECT_EQ(speed, 0.0F);
    EXPECT_EQ(acceleration, 0.0F);
    EXPECT_EQ(last_error(), "ok");
  }
}

// After disconnect only free is useful: every call fails with "runtime is null" in its family's
// code, records nothing (there is nothing left to record on), and free releases the bare handle.
TEST(RuntimeAbiHandle, DisconnectedHandleAnswersRuntimeIsNull) {
  SimulatedRuntimeHandle handle;
  ASSERT_EQ(tessimor_runtime_disconnect(handle.get()), 0);
  EXPECT_EQ(handle.get()->runtime, nullptr);
  EXPECT_EQ(handle.get()->resources, nullptr);

  float value = 0;
  EXPECT_EQ(tessimor_runtime_get_speed_percent(handle.get(), &value), 1);
  EXPECT_EQ(last_error(), "runtime is null");
  EXPECT_EQ(tessimor_runtime_cancel_all_motions(handle.get()), 2);
  EXPECT_EQ(last_error(), "runtime is null");
  EXPECT_EQ(tessimor_runtime_disable(handle.get()), -1);
  EXPECT_EQ(last_error(), "runtime is null");
  EXPECT_EQ(tessimor_runtime_disconnect(handle.get()), 0);
  EXPECT_EQ(last_error(), "ok");
}

}  // namespace
}  // namespace tessimor::test
