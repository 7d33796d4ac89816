// Cancellation and the tool offset: codes, texts, recorded operations and the model swap.

#include <gtest/gtest.h>

#include <array>

#include "abi/runtime_abi_fixture.h"
#include "model/robot_model.h"
#include "product/vesko_tables.h"

namespace tessimor::test {
namespace {

TessimorTcpOffset offset_of(TessimorRuntime* handle, std::uint32_t side) {
  TessimorTcpOffset offset{};
  offset.struct_size = sizeof(offset);
  EXPECT_EQ(tessimor_runtime_get_tcp_offset(handle, side, &offset), 0) << last_error();
  return offset;
}

void expect_offset(TessimorTcpOffset const& offset, std::uint32_t side,
                   std::array<float, 6> const& values) {
  EXPECT_EQ(offset.struct_size, sizeof(offset));
  EXPECT_EQ(offset.side, side);
  std::array<float, 6> const got = {offset.x,    offset.y,     offset.z,
                                    offset.roll, offset.pitch, offset.yaw};
  EXPECT_EQ(got, values);
}

TEST(RuntimeCartesianAbi, ToolOffsetChangesWhileDisconnectedAndMovesThePose) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_PV, true);
  expect_offset(offset_of(handle.get(), 1), 1, default_vesko_tcp_offset(true));

  std::array<float, 6> const values = {0.01F, -0.02F, -0.1F, 0.1F, 0.0F, -0.2F};
  TessimorTcpOffset const offset = abi::tcp_offset_record(1, values);
  EXPECT_EQ(tessimor_runtime_set_tcp_offset(handle.get(), &offset), 0) << last_error();
  EXPECT_EQ(last_error(), "ok");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_SET_TCP_OFFSET);
  EXPECT_EQ(handle.last_operation().code, 0);
  expect_offset(offset_of(handle.get(), 1), 1, values);
  expect_offset(offset_of(handle.get(), 0), 0, default_vesko_tcp_offset(true));

  for (std::size_t joint = 7; joint < 14; ++joint) handle.request_feedback(joint);
  TessimorProductPose pose{};
  pose.struct_size = sizeof(pose);
  ASSERT_EQ(tessimor_runtime_get_pose(handle.get(), 1, &pose), 0) << last_error();
  RobotModel const model("vesko_v1_0", 1, values);
  std::array<double, 7> const q = handle.feedback_positions(1);
  TessimorRobotPose expected{};
  expected.struct_size = sizeof(expected);
  model.fk(q.data(), 7, &expected);
  EXPECT_FLOAT_EQ(pose.x, static_cast<float>(expected.position[0]));
  EXPECT_FLOAT_EQ(pose.z, static_cast<float>(expected.position[2]));

  EXPECT_EQ(tessimor_runtime_reset_tcp_offset(handle.get(), 1), 0);
  expect_offset(offset_of(handle.get(), 1), 1, default_vesko_tcp_offset(true));
}

TEST(RuntimeCartesianAbi, ToolOffsetIsFixedWhileTheMotorsMayBePowered) {
  SimulatedRuntimeHandle handle;
  handle.enable();
  TessimorTcpOffset const offset = {sizeof(TessimorTcpOffset), 0, 0.0F, 0.0F, -0.1F, 0, 0, 0};
  EXPECT_EQ(tessimor_runtime_set_tcp_offset(handle.get(), &offset), 2);
  EXPECT_EQ(last_error(), "TCP offset can only be changed while disconnected or READY");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_SET_TCP_OFFSET);
  EXPECT_EQ(handle.last_operation().code, 2);
  expect_offset(offset_of(handle.get(), 0), 0, default_vesko_tcp_offset(false));

  // READY after a confirmed disable allows it again.
  ASSERT_EQ(tessimor_runtime_disable(handle.get()), 0);
  EXPECT_EQ(tessimor_runtime_set_tcp_offset(handle.get(), &offset), 0) << last_error();
  expect_offset(offset_of(handle.get(), 0), 0, {0, 0, -0.1F, 0, 0, 0});
}

TEST(RuntimeCartesianAbi, ResetOfAnUnknownSideIsRefusedBySet) {
  SimulatedRuntimeHandle handle;
  EXPECT_EQ(tessimor_runtime_reset_tcp_offset(handle.get(), 5), 1);
  EXPECT_EQ(last_error(), "TCP offset side must be LEFT(0) or RIGHT(1)");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_SET_TCP_OFFSET);
  EXPECT_EQ(handle.last_operation().code, 1);
}

TEST(RuntimeCartesianAbi, CancellationsRecordTheirOperations) {
  SimulatedRuntimeHandle handle;
  EXPECT_EQ(tessimor_runtime_cancel_motion(handle.get(), 0), 1);
  EXPECT_EQ(last_error(), "motion id must be non-zero");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_CANCEL_MOTION);
  EXPECT_EQ(handle.last_operation().code, 1);

  EXPECT_EQ(tessimor_runtime_stop_motion(handle.get()), 0);
  EXPECT_EQ(last_error(), "ok");
  EXPECT_EQ(handle.last_operation().operation, TESSIMOR_OPERATION_STOP_MOTION);
  EXPECT_EQ(handle.last_operation().code, 0);

  EXPECT_EQ(tessimor_runtime_cancel_all_motions(nullptr), 2);
  EXPECT_EQ(last_error(), "runtime is null");
}

}  // namespace
}  // namespace tessimor::test
