// The control trace: its CSV format and when the runtime records and writes it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "runtime/runtime_trace.h"
#include "runtime/trajectory_fixture.h"

namespace tessimor::test {
namespace {

// getline drops an empty last field, so a line ending in a comma would split one field short of
// its column count.
std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, ',')) fields.push_back(field);
  return fields;
}

// A path that cannot be opened yields an empty vector rather than an error, so tests on a missing
// file fail on the line count.
std::vector<std::string> read_lines(const std::string& path) {
  std::ifstream file(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);) lines.push_back(line);
  return lines;
}

// Nine significant digits show the float's stored value, so 1e-05F prints 9.99999975e-06 and
// 123456789 prints 123456792; a NaN of either sign prints as plain nan.
TEST(ControlTraceFormat, NumbersAsPercentNineGWithEveryNanPlain) {
  struct Case {
    float value;
    const char* text;
  };
  for (const Case& c : std::vector<Case>{{0.25F, "0.25"},
                                         {1e-05F, "9.99999975e-06"},
                                         {1.0F, "1"},
                                         {-2.5F, "-2.5"},
                                         {1.0F / 3.0F, "0.333333343"},
                                         {123456789.0F, "123456792"},
                                         {std::numeric_limits<float>::infinity(), "inf"},
                                         {std::numeric_limits<float>::quiet_NaN(), "nan"},
                                         {-std::numeric_limits<float>::quiet_NaN(), "nan"}}) {
    EXPECT_EQ(trace_number(c.value), c.text) << c.text;
  }
}

TEST(ControlTraceFormat, HeaderAndRowHaveTheSameNinetySixColumns) {
  const std::string header = control_trace_header();
  ASSERT_EQ(header.back(), '\n');
  // The trailing newline is cut first so that the last column is not read as
  // "actual_valid_mask\n".
  const std::vector<std::string> columns = split(header.substr(0, header.size() - 1));
  // There are nine leading fields, six blocks of fourteen joint columns (left joints 1 to 7, then
  // right joints 1 to 7) and three trailing fields: 9 + 6 × 14 + 3 = 96.
  ASSERT_EQ(columns.size(), 96U);
  EXPECT_EQ(columns[0], "sequence");
  EXPECT_EQ(columns[8], "command_transmitted");
  EXPECT_EQ(columns[9], "planned_q_l-joint1");
  EXPECT_EQ(columns[16], "planned_q_r-joint1");
  EXPECT_EQ(columns[37], "command_q_l-joint1");
  EXPECT_EQ(columns[51], "pv_velocity_limit_l-joint1");
  EXPECT_EQ(columns[92], "actual_dq_r-joint7");
  EXPECT_EQ(columns[95], "actual_valid_mask");

  // The empty sample's joint values print as nan and its masks as 0, which is what the unset
  // columns 9, 37 and 93 show below.
  ControlTraceSample sample = empty_control_trace_sample();
  sample.sequence = 3;
  sample.timestamp_ns = 1'500'000'000;
  sample.runtime_state = TESSIMOR_RUNTIME_STATE_RUNNING;
  sample.motion_state = TESSIMOR_MOTION_STATE_RUNNING;
  sample.motion_id = 7;
  sample.progress = 0.25F;
  sample.command_transmitted = 1;
  sample.command_q[1] = -0.5F;
  // Bit 1 of the mask is the joint at index 1, whose command_q lands in column 37 + 1 = 38; the
  // mask itself prints as 2 in column 94.
  sample.command_valid_mask = 0b10;
  const std::string row = control_trace_row(sample);
  ASSERT_EQ(row.back(), '\n');
  const std::vector<std::string> fields = split(row.substr(0, row.size() - 1));
  ASSERT_EQ(fields.size(), 96U);
  EXPECT_EQ(fields[0], "3");
  EXPECT_EQ(fields[1], "1500000000");
  EXPECT_EQ(fields[2], "3");
  EXPECT_EQ(fields[4], "7");
  EXPECT_EQ(fields[5], "0.25");
  EXPECT_EQ(fields[6], "1");
  EXPECT_EQ(fields[8], "1");
  EXPECT_EQ(fields[9], "nan");
  EXPECT_EQ(fields[37], "nan");
  EXPECT_EQ(fields[38], "-0.5");
  EXPECT_EQ(fields[93], "0");
  EXPECT_EQ(fields[94], "2");
}

class ControlTrace : public TrajectoryFixture {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes from sharing one file, and removing any
    // leftover makes the exists checks meaningful.
    path_ = (std::filesystem::temp_directory_path() /
             ("tessimor_trace_" + std::to_string(::getpid()) + ".csv"))
                .string();
    std::filesystem::remove(path_);
  }
  void TearDown() override {
    // The runtime is destroyed before the file is removed, because destruction writes the trace;
    // the last test reads its file only after reset.
    runtime.reset();
    ::unsetenv("TESSIMOR_RUNTIME_CONTROL_TRACE");
    std::filesystem::remove(path_);
  }
  void trace_to(const std::string& value) {
    ::setenv("TESSIMOR_RUNTIME_CONTROL_TRACE", value.c_str(), 1);
  }
  std::string path_;
};

TEST_F(ControlTrace, NothingIsWrittenWithoutThePath) {
  // Both an unset variable and an empty value must leave tracing off.
  for (const char* value : {"unset", ""}) {
    SCOPED_TRACE(value);
    start_over();
    if (std::string(value) == "unset") {
      ::unsetenv("TESSIMOR_RUNTIME_CONTROL_TRACE");
    } else {
      trace_to(value);
    }
    create_enabled(TESSIMOR_CONTROL_MODE_PV);
    run(TESSIMOR_CONTROL_MODE_PV);
    runtime->disconnect();
    EXPECT_FALSE(std::filesystem::exists(path_));
  }
}

TEST_F(ControlTrace, ARuntimeThatNeverSentWritesTheHeaderOnceAlone) {
  trace_to(path_);
  create();
  runtime->close();
  ASSERT_EQ(read_lines(path_), std::vector<std::string>{control_trace_header().substr(
                                   0, control_trace_header().size() - 1)});
  // Written once: neither a second close nor the destruction writes it again.
  std::filesystem::remove(path_);
  runtime->close();
  runtime.reset();
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ControlTrace, RowsStopAtOneHundredTwentySecondsOfCycles) {
  trace_to(path_);
  // At 1 Hz the 120 s cap allows 120 rows, so 130 recordings give the header plus rows 1 to 120.
  create(1);  // 1 Hz: room for 120 rows
  SafetyRuntimeTestPeer peer(*runtime);
  // Every recording uses the same time point, so the cap stops rows by their count, not by elapsed
  // clock time.
  const auto now = SafetyRuntime::Clock::now();
  for (int i = 0; i < 130; ++i) peer.record_control_trace(now);
  runtime->close();
  const std::vector<std::string> lines = read_lines(path_);
  ASSERT_EQ(lines.size(), 121U);
  EXPECT_EQ(split(lines[1])[0], "1");
  EXPECT_EQ(split(lines[120])[0], "120");
}

TEST_F(ControlTrace, SentCyclesOfAMotionFillTheJointColumns) {
  struct Case {
    std::uint32_t mode;
    bool pv_limits;
  };
  for (const Case& c :
       {Case{TESSIMOR_CONTROL_MODE_PV, true}, Case{TESSIMOR_CONTROL_MODE_MIT, false}}) {
    SCOPED_TRACE(c.mode);
    start_over();
    trace_to(path_);
    add_arm(0, 2);
    create_enabled(c.mode);
    start(move_by(c.mode, c.mode == TESSIMOR_CONTROL_MODE_PV ? 1 : 0, 0.05F, 0.5));
    ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_RUNNING));
    // Clearing first makes the wait count five cycles sent after the motion started running.
    backend->clear_batches();
    ASSERT_TRUE(backend->wait_for_batches(5, std::chrono::seconds(5)));
    runtime->disconnect();
    const std::vector<std::string> lines = read_lines(path_);
    ASSERT_GE(lines.size(), 6U);
    bool found = false;
    for (std::size_t i = 1; i < lines.size() && !found; ++i) {
      const std::vector<std::string> fields = split(lines[i]);
      ASSERT_EQ(fields.size(), 96U);
      // Column 3 is motion_state; rows before the motion runs are skipped.
      if (fields[3] != "1") continue;  // a running motion
      found = true;
      EXPECT_NE(fields[9], "nan");   // planned_q of joint 1
      EXPECT_EQ(fields[11], "nan");  // only two joints
      EXPECT_NE(fields[37], "nan");  // command_q
      // The PV velocity limit columns are filled only in PV mode and stay nan in MIT mode.
      EXPECT_EQ(fields[51] != "nan", c.pv_limits);
      EXPECT_NE(fields[65], "nan");  // actual_q
      // A value of 3 sets bits 0 and 1, the two joints that add_arm(0, 2) gives the arm.
      EXPECT_EQ(fields[93], "3");
      EXPECT_EQ(fields[94], "3");
      EXPECT_EQ(fields[95], "3");
    }
    EXPECT_TRUE(found);
  }
}

TEST_F(ControlTrace, AJointWithoutAValidStateHasNoMeasuredValue) {
  trace_to(path_);
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  start(move_by(TESSIMOR_CONTROL_MODE_PV, 1, 0.05F, 0.5));
  // Stale but present feedback is still traced.
  backend->set_feedback_age(motor(0), 150'000'000);
  // With joint 2's state invalid, its actual_q column 66 stays nan, and column 95 keeps only bit
  // 0, giving 1.
  backend->set_state_valid(motor(1), false);
  backend->clear_batches();
  ASSERT_TRUE(backend->wait_for_batches(2, std::chrono::seconds(5)));
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });
  runtime.reset();
  const std::vector<std::string> lines = read_lines(path_);
  ASSERT_GE(lines.size(), 2U);
  // The last row is the final cycle recorded before destruction, after both feedback changes had
  // taken effect.
  const std::vector<std::string> last = split(lines.back());
  EXPECT_NE(last[65], "nan");
  EXPECT_EQ(last[66], "nan");
  EXPECT_EQ(last[95], "1");
}

}  // namespace
}  // namespace tessimor::test
