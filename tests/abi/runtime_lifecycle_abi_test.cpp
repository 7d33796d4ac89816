// Lifecycle and safety calls: codes, texts and the operations they record.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "abi/runtime_abi_fixture.h"

namespace tessimor::test {
namespace {

// Compares the runtime's stored last-operation record with the expected operation, code and
// message. A successful call is recorded with an empty message, while the calling thread's
// last_error() reads "ok", as the enable and disable test shows.
void expect_recorded(SimulatedRuntimeHandle const& handle, std::uint32_t operation, int code,
                     std::string const& message) {
  OperationResult const result = handle.last_operation();
  EXPECT_EQ(result.operation, operation);
  EXPECT_EQ(result.code, code);
  EXPECT_EQ(result.message, message);
}

TEST(RuntimeLifecycleAbi, EnableOutsideReadyReturnsTwoAndRecordsTwo) {
  SimulatedRuntimeHandle handle;
  // The handle is built but never connected, so enable is refused with code 2. The test only
  // requires the text to be non-empty and then demands that the recorded message equals it
  // exactly.
  EXPECT_EQ(tessimor_runtime_enable(handle.get()), 2);
  std::string const text = last_error();
  EXPECT_FALSE(text.empty());
  expect_recorded(handle, TESSIMOR_OPERATION_ENABLE, 2, text);
}

TEST(RuntimeLifecycleAbi, EnableAndDisableRecordTheirSuccess) {
  SimulatedRuntimeHandle handle;
  handle.enable();
  EXPECT_EQ(handle.runtime().state(), TESSIMOR_RUNTIME_STATE_ENABLED);
  expect_recorded(handle, TESSIMOR_OPERATION_ENABLE, 0, "");

  EXPECT_EQ(tessimor_runtime_disable(handle.get()), 0);
  EXPECT_EQ(last_error(), "ok");
  EXPECT_EQ(handle.runtime().state(), TESSIMOR_RUNTIME_STATE_READY);
  expect_recorded(handle, TESSIMOR_OPERATION_DISABLE, 0, "");
}

// The status family returns -1, while the recorded result keeps the failure's own code.
TEST(RuntimeLifecycleAbi, DisableFailureReturnsMinusOneAndRecordsEight) {
  SimulatedRuntimeHandle handle;
  // On a disconnected handle the exported call returns -1, yet the stored record keeps code 8. A
  // host that only sees -1 must read the health record for the specific failure.
  EXPECT_EQ(tessimor_runtime_disable(handle.get()), -1);
  EXPECT_EQ(last_error(), "cannot disable a disconnected runtime");
  expect_recorded(handle, TESSIMOR_OPERATION_DISABLE, 8, "cannot disable a disconnected runtime");
}

TEST(RuntimeLifecycleAbi, EmergencyStopLatchesAndRecordsNothing) {
  SimulatedRuntimeHandle handle;
  handle.enable();
  // The record read after estop must still hold operation 99. Estop therefore latches the stop and
  // leaves whatever mark_last_operation put in the record untouched.
  handle.mark_last_operation();
  EXPECT_EQ(tessimor_runtime_estop(handle.get()), 0);
  EXPECT_EQ(last_error(), "ok");
  EXPECT_TRUE(handle.runtime().emergency_stop_latched());
  EXPECT_EQ(handle.last_operation().operation, 99u);
}

TEST(RuntimeLifecycleAbi, DisconnectReleasesTheProductOnceAndStaysFinal) {
  SimulatedRuntimeHandle handle;
  handle.enable();
  EXPECT_EQ(tessimor_runtime_disconnect(handle.get()), 0);
  EXPECT_EQ(last_error(), "ok");
  // After disconnect the handle stays allocated but is flagged released, with its runtime and
  // resources pointers set to null. Every motor on both simulated buses must then read disabled.
  EXPECT_TRUE(handle.get()->released);
  EXPECT_EQ(handle.get()->runtime, nullptr);
  EXPECT_EQ(handle.get()->resources, nullptr);
  for (unsigned side = 0; side < 2; ++side) {
    for (std::uint16_t const id : handle.bus(side).motor_ids()) {
      EXPECT_FALSE(handle.bus(side).snapshot(id).enabled) << side << "/" << id;
    }
  }
  // A second disconnect is harmless and still reports "ok". Any later call that needs the runtime,
  // such as connect, fails with -1 and "runtime is null" because the pointer is gone.
  EXPECT_EQ(tessimor_runtime_disconnect(handle.get()), 0);
  EXPECT_EQ(last_error(), "ok");
  EXPECT_EQ(tessimor_runtime_connect(handle.get()), -1);
  EXPECT_EQ(last_error(), "runtime is null");
}

TEST(RuntimeLifecycleAbi, ConnectConfiguresTheHandlesModeOnEveryMotor) {
  for (auto const mode : {TESSIMOR_CONTROL_MODE_PV, TESSIMOR_CONTROL_MODE_MIT}) {
    SimulatedRuntimeHandle handle(mode);
    handle.connect();
    expect_recorded(handle, TESSIMOR_OPERATION_CONNECT, 0, "");
    // The product mode maps to the drive's own mode number: PV gives 2 and MIT gives 1. Every
    // motor on both buses must report that number once connect has returned.
    std::uint32_t const native_mode = mode == TESSIMOR_CONTROL_MODE_PV ? 2 : 1;
    for (unsigned side = 0; side < 2; ++side) {
      for (std::uint16_t const id : handle.bus(side).motor_ids()) {
        EXPECT_EQ(handle.bus(side).snapshot(id).control_mode, native_mode) << side << "/" << id;
      }
    }
    TessimorRuntimeHealth const health = handle.health();
    EXPECT_EQ(health.state, TESSIMOR_RUNTIME_STATE_READY);
  }
}

// A motor that reports a fault ends connect in FAULT with a success code; the motors keep their
// native mode.
TEST(RuntimeLifecycleAbi, ConnectToAFaultedMotorSucceedsWithoutModeConfiguration) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_PV);
  // Marks right-side motor 4 as faulted. Connect still returns 0, health ends in FAULT and names
  // the role "right/r-joint4".
  handle.bus(1).set_fault_status(4, 8);
  EXPECT_EQ(tessimor_runtime_connect(handle.get()), 0);
  EXPECT_EQ(last_error(), "ok");
  expect_recorded(handle, TESSIMOR_OPERATION_CONNECT, 0, "");
  TessimorRuntimeHealth const health = handle.health();
  EXPECT_EQ(health.state, TESSIMOR_RUNTIME_STATE_FAULT);
  ASSERT_EQ(health.faulted_role_count, 1u);
  EXPECT_STREQ(health.faulted_roles[0], "right/r-joint4");
  // The left motors are healthy, yet none may report native PV mode 2. A single faulted motor
  // anywhere therefore skips mode configuration on both buses.
  for (std::uint16_t const id : handle.bus(0).motor_ids()) {
    EXPECT_NE(handle.bus(0).snapshot(id).control_mode, 2u) << id;
  }
}

TEST(RuntimeLifecycleAbi, ConnectPassesAFailedModeConfigurationOn) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_PV);
  // Left motor 6 gets a reply rule for its register write and read frames, so the mode step of
  // connect times out on it. The code is neither 0 nor -1, and health records CONFIGURE_MODE
  // rather than CONNECT, with the same code and the text the host saw.
  handle.bus(0).add_reply_rule(
      {.motor_id = 6,
       .kinds = kind_bit(HostFrameKind::kRegisterWrite) | kind_bit(HostFrameKind::kRegisterRead)});
  int const code = tessimor_runtime_connect(handle.get());
  std::string const text = last_error();
  EXPECT_NE(code, 0);
  EXPECT_NE(code, -1);
  TessimorRuntimeHealth const health = handle.health();
  EXPECT_EQ(text, health.last_result_message);
  EXPECT_EQ(text, "left/l-joint6: register write ack timed out");
  EXPECT_EQ(health.last_operation, TESSIMOR_OPERATION_CONFIGURE_MODE);
  EXPECT_EQ(health.last_result_code, code);
}

TEST(RuntimeLifecycleAbi, ConfigureModeChangesTheHandlesModeOnlyOnSuccess) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_PV);
  handle.connect();
  // Mode 3 is rejected with code 1, and reading the mode back still gives PV. A failed
  // configure_mode leaves the handle's mode unchanged.
  EXPECT_EQ(tessimor_runtime_configure_mode(handle.get(), 3), 1);
  EXPECT_EQ(last_error(), "unsupported control mode");
  int32_t mode = 0;
  ASSERT_EQ(tessimor_runtime_get_control_mode(handle.get(), &mode), 0);
  EXPECT_EQ(mode, TESSIMOR_CONTROL_MODE_PV);

  ASSERT_EQ(tessimor_runtime_configure_mode(handle.get(), TESSIMOR_CONTROL_MODE_MIT), 0)
      << last_error();
  ASSERT_EQ(tessimor_runtime_get_control_mode(handle.get(), &mode), 0);
  EXPECT_EQ(mode, TESSIMOR_CONTROL_MODE_MIT);
  std::array<float, 14> const positions{};
  // After switching to MIT, a PV joint command is refused with code 2. Its text nests the command
  // name in front of the inner message.
  EXPECT_EQ(tessimor_runtime_set_joint_pv(handle.get(), positions.data(), 14, 50.0F), 2);
  EXPECT_EQ(last_error(), "PV joint command: PV joint command requires product PV mode");
}

TEST(RuntimeLifecycleAbi, PowerBatchReportsANullRoleInItsOwnReport) {
  SimulatedRuntimeHandle handle;
  handle.connect();
  TessimorMotorPowerReport report;
  // Filling the report with 0xA5 beforehand lets the memcmp below prove that every byte not in
  // `expected` is written as zero, per-motor entries included. The call rewrites the whole report
  // even when it fails on a null role.
  std::memset(&report, 0xA5, sizeof(report));
  report.struct_size = sizeof(report);
  char const* const roles[] = {"l-joint1", nullptr};
  EXPECT_EQ(tessimor_runtime_enable_motors(handle.get(), roles, 2, &report), 1);
  EXPECT_EQ(last_error(), "motor role at index 1 is null");
  TessimorMotorPowerReport expected{};
  expected.struct_size = sizeof(expected);
  expected.enable = 1;
  expected.requested_count = 2;
  std::strcpy(expected.message, "motor role at index 1 is null");
  EXPECT_EQ(std::memcmp(&report, &expected, sizeof(report)), 0);
  expect_recorded(handle, TESSIMOR_OPERATION_ENABLE, 1, "motor role at index 1 is null");
  // The details list holds only the role that came before the null entry, "l-joint1".
  EXPECT_EQ(handle.last_operation().details, std::vector<std::string>{"l-joint1"});

  std::memset(&report, 0xA5, sizeof(report));
  // A struct_size one byte short makes the call return 1 without writing anything. The memcmp
  // against the copy checks that the report stays byte-for-byte as filled.
  report.struct_size = sizeof(report) - 1;
  TessimorMotorPowerReport const untouched = report;
  EXPECT_EQ(tessimor_runtime_disable_motors(handle.get(), roles, 1, &report), 1);
  EXPECT_EQ(last_error(), "motor power report struct_size does not match");
  EXPECT_EQ(std::memcmp(&report, &untouched, sizeof(report)), 0);
}

TEST(RuntimeLifecycleAbi, PowerBatchNamesTheMotorsThatDidNotConfirm) {
  SimulatedRuntimeHandle handle;
  handle.connect();
  TessimorMotorPowerReport report{};
  report.struct_size = sizeof(report);
  char const* const roles[] = {"l-joint2", "r-joint5"};
  ASSERT_EQ(tessimor_runtime_enable_motors(handle.get(), roles, 2, &report), 0) << last_error();
  // The success flag is 1 here, while the call's return is 0.
  EXPECT_EQ(report.succeeded, 1u);
  expect_recorded(handle, TESSIMOR_OPERATION_ENABLE, 0, "");

  // The right joint 5 no longer answers: its disable cannot be confirmed.
  handle.bus(1).add_reply_rule({.motor_id = 5});
  EXPECT_EQ(tessimor_runtime_disable_motors(handle.get(), roles, 2, &report), 8);
  EXPECT_EQ(report.succeeded, 0u);
  EXPECT_EQ(last_error(), report.message);
  // The report message, last_error() and the recorded message must all be the same text. The
  // recorded details must list exactly the unconfirmed roles, in report order.
  expect_recorded(handle, TESSIMOR_OPERATION_DISABLE, 8, report.message);
  std::vector<std::string> unconfirmed;
  for (std::uint32_t i = 0; i < report.entry_count; ++i) {
    if (report.motors[i].confirmed == 0) unconfirmed.emplace_back(report.motors[i].role);
  }
  EXPECT_EQ(handle.last_operation().details, unconfirmed);
  EXPECT_NE(std::find(unconfirmed.begin(), unconfirmed.end(), "r-joint5"), unconfirmed.end());
}

TEST(RuntimeLifecycleAbi, MaintenanceReachesEveryMotor) {
  SimulatedRuntimeHandle handle;
  handle.connect();
  // Both maintenance calls succeed from READY. Each motor on both buses must then have seen
  // set_zero exactly once, and SET_ZERO becomes the last recorded operation.
  EXPECT_EQ(tessimor_runtime_clear_faults(handle.get()), 0) << last_error();
  EXPECT_EQ(last_error(), "ok");
  EXPECT_EQ(tessimor_runtime_set_zero(handle.get()), 0) << last_error();
  EXPECT_EQ(last_error(), "ok");
  for (unsigned side = 0; side < 2; ++side) {
    for (std::uint16_t const id : handle.bus(side).motor_ids()) {
      EXPECT_EQ(handle.bus(side).snapshot(id).set_zero_count, 1u) << side << "/" << id;
    }
  }
  TessimorRuntimeHealth const health = handle.health();
  EXPECT_EQ(health.last_operation, TESSIMOR_OPERATION_SET_ZERO);
  EXPECT_EQ(health.last_result_code, 0);
}

// Host threads whose calls fail at once, each recording its own operation: every call's text is
// its own operation's message, never a record another thread's call left behind.
TEST(RuntimeLifecycleAbi, ConcurrentFailuresReportTheirOwnTexts) {
  // The handle is never connected, so every call below fails at once and records its own
  // operation.
  SimulatedRuntimeHandle handle;
  struct Call {
    int (*call)(TessimorRuntime*);
    int code;
    char const* text;
  };
  // Each entry pairs a call with the code and text it must produce. The lambda adapts
  // configure_mode, which takes a mode, to the one-argument signature.
  Call const calls[] = {
      {tessimor_runtime_clear_faults, 2, "clear faults requires Runtime READY"},
      {tessimor_runtime_set_zero, 2, "set zero requires Runtime READY"},
      {[](TessimorRuntime* h) { return tessimor_runtime_configure_mode(h, 3); }, 1,
       "unsupported control mode"},
      {tessimor_runtime_disable, -1, "cannot disable a disconnected runtime"},
  };
  constexpr int kRounds = 2000;
  std::mutex mutex;
  std::vector<std::string> wrong;  // under mutex
  std::vector<std::thread> threads;
  for (Call const& c : calls) {
    // The thread copies its Call and shares the handle, mutex and result list by reference.
    threads.emplace_back([&handle, &mutex, &wrong, c] {
      for (int round = 0; round < kRounds; ++round) {
        int const code = c.call(handle.get());
        std::string const text = last_error();
        // Each of the four threads runs 2000 rounds and stops at its first mismatch. It appends
        // one line, guarded by the mutex, naming the expected text, the code it got and the text
        // it got.
        if (code == c.code && text == c.text) continue;
        std::lock_guard lock(mutex);
        wrong.push_back(std::string(c.text) + " -> " + std::to_string(code) + " \"" + text + "\"");
        return;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(wrong.empty()) << ::testing::PrintToString(wrong);
}

}  // namespace
}  // namespace tessimor::test
