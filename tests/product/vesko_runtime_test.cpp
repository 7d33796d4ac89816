/*
 * Builds the whole Vesko runtime over simulated buses, over a fake socket layer or over the host's
 * own SocketCAN. It checks the channels opened, the threads started and joined, the motors and
 * joint settings registered, the cleanup after a failed creation, and full connect, enable, move
 * and disable cycles. Thread counts are compared with a baseline taken just before creation.
 * threads_back_to polls for up to five seconds, because finished threads can stay listed for a
 * moment. Tests that destroy the bundle inside a scope then read the buses, which outlive it.
 */
#include "product/vesko_runtime.h"

#include <gtest/gtest.h>
#include <linux/can.h>
#include <sys/socket.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "motor_drive_layer/socketcan_fd_bus.h"
#include "product/vesko_product_fixture.h"
#include "support/fake_socketcan_system.h"
#include "support/thrown_message.h"
#include "support/wait_until.h"

namespace tessimor::test {
namespace {

using namespace std::chrono_literals;
using Opened = std::vector<std::pair<std::string, bool>>;

// Both channels are recorded with true as the second value, which is the brs flag the opener
// receives.
const Opened kBothChannels = {{"can-left", true}, {"can-right", true}};

// Polls the live thread count until it equals count. Returns false if five seconds pass first.
bool threads_back_to(std::size_t count) {
  return wait_until([&] { return process_thread_count() == count; }, 5s);
}

TEST(VeskoRuntime, CreationOpensBothChannelsSendsNothingAndStartsFiveThreads) {
  for (const bool with_grippers : {false, true}) {
    SCOPED_TRACE(with_grippers ? "with grippers" : "without grippers");
    // The baseline is taken again on each pass, so the second pass also checks that the first pass
    // left no thread behind.
    const std::size_t threads_before = baseline_thread_count();
    {
      SimulatedVeskoProduct product(with_grippers, TESSIMOR_CONTROL_MODE_MIT);
      EXPECT_EQ(product.buses.opened(), kBothChannels);
      // Creation opens both channels but puts no frame on either bus. It also starts exactly five
      // threads beyond the baseline.
      EXPECT_TRUE(product.buses.bus(0).host_frames().empty());
      EXPECT_TRUE(product.buses.bus(1).host_frames().empty());
      EXPECT_EQ(process_thread_count(), threads_before + 5);
      EXPECT_EQ(product.bundle.mode, TESSIMOR_CONTROL_MODE_MIT);
      // A new runtime starts DISCONNECTED. Connecting is a separate call.
      EXPECT_EQ(product.runtime().state(), TESSIMOR_RUNTIME_STATE_DISCONNECTED);
      EXPECT_EQ(product.runtime().control_rate(), 500U);
      EXPECT_EQ(product.controller(0)->name(), "socketcanfd can-left");
      EXPECT_EQ(product.controller(1)->name(), "socketcanfd can-right");
    }
    // Leaving the scope destroys the product, and all five of its threads must be gone.
    EXPECT_TRUE(threads_back_to(threads_before));
  }
}

TEST(VeskoRuntime, CreationRegistersEveryMotorUnderItsRole) {
  for (const bool with_grippers : {false, true}) {
    SCOPED_TRACE(with_grippers ? "with grippers" : "without grippers");
    SimulatedVeskoProduct product(with_grippers);
    VeskoRuntimeResources& resources = product.resources();
    // Each arm has seven joint motors, plus one gripper when with_grippers is set, so the product
    // registers 14 or 16 motors in total.
    const unsigned per_arm = with_grippers ? 8 : 7;
    EXPECT_EQ(resources.motors.size(), 2U * per_arm);
    EXPECT_EQ(resources.with_grippers, with_grippers);
    for (unsigned side = 0; side < 2; ++side) {
      const std::string prefix = side == 0 ? "left/l-" : "right/r-";
      EXPECT_EQ(resources.tool_offsets[side], default_vesko_tcp_offset(with_grippers));
      EXPECT_EQ(product.controller(side)->sorted_motors().size(), per_arm);
      for (unsigned n = 1; n <= 7; ++n) {
        // Joint indices run left 0…6, then right 7…13. For example, side 1 with n = 3 gives index
        // 9.
        const std::size_t joint = 7 * side + n - 1;
        damiao::MotorHandle* motor = resources.arm_motors[joint];
        ASSERT_NE(motor, nullptr);
        EXPECT_EQ(resources.joints[joint].motor, motor);
        EXPECT_EQ(resources.motors.at(motor).get(), motor);
        EXPECT_EQ(motor->motor_id(), n);
        // Feedback ids are 0x10 plus the motor id, so joint 7 answers on 0x17 and the gripper,
        // motor 8, answers on 0x18.
        EXPECT_EQ(motor->feedback_id(), 0x10 + n);
        EXPECT_EQ(motor->model(), kModels[n - 1]);
        EXPECT_TRUE(product.controller(side)->owns_motor(resources.motors.at(motor)));
        // Roles are named as the side prefix plus jointN or gripper. motor_presence throws
        // invalid_argument for a role that was never registered, as the gripper role shows when
        // there are no grippers.
        EXPECT_NO_THROW(product.runtime().motor_presence(prefix + "joint" + std::to_string(n)));
      }
      damiao::MotorHandle* gripper = resources.grippers[side];
      if (with_grippers) {
        ASSERT_NE(gripper, nullptr);
        EXPECT_EQ(gripper->motor_id(), 8);
        EXPECT_EQ(gripper->feedback_id(), 0x18);
        EXPECT_EQ(gripper->model(), "4310");
        EXPECT_NO_THROW(product.runtime().motor_presence(prefix + "gripper"));
      } else {
        EXPECT_EQ(gripper, nullptr);
        EXPECT_THROW(product.runtime().motor_presence(prefix + "gripper"), std::invalid_argument);
      }
    }
  }
}

TEST(VeskoRuntime, JointConfigurationsCarryMotorSignLimitsAndGains) {
  SimulatedVeskoProduct product;
  struct Case {
    std::size_t joint;
    float lower, upper, velocity_limit, torque_limit, velocity_scale;
    float direct_kp, direct_kd, follow_kp, follow_kd;
  };
  // The values are in motor sign. Joint 3's resource range [-0.1744, 2.2678] with direction -1
  // becomes [-2.2678, 0.1744] here. The torque limit is the logical limit times the torque ratio:
  // 40 × 54/40 = 54 for joint 0, and 27 × 28/27 = 28 for joint 3. velocity_scale is the inverse of
  // the resource velocity ratio: 20/45 for joint 0, whose ratio is 45/20.
  const std::vector<Case> cases = {
      {0, -2.745F, 2.745F, 45, 54, 20.0F / 45, 15, 0.8F, 190, 4.55F},
      {3, -2.2678F, 0.1744F, 10, 28, 10.0F / 10, 12, 0.7F, 100, 2.5F},
      {7, -2.745F, 2.745F, 45, 54, 10.0F / 45, 15, 0.8F, 190, 4.55F},
      {8, -2.2678F, 0.3489F, 45, 54, 10.0F / 45, 15, 0.8F, 190, 4.5F},
      {12, -0.785F, 0.785F, 30, 10, 10.0F / 30, 7, 0.5F, 60, 0.6F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("joint " + std::to_string(c.joint));
    const auto& config = product.runtime().joint_config(product.joint_motor(c.joint));
    EXPECT_EQ(config.lower, c.lower);
    EXPECT_EQ(config.upper, c.upper);
    EXPECT_EQ(config.velocity_limit, c.velocity_limit);
    EXPECT_EQ(config.torque_limit, c.torque_limit);
    EXPECT_FLOAT_EQ(config.velocity_scale, c.velocity_scale);
    EXPECT_EQ(config.direct_kp, c.direct_kp);
    EXPECT_EQ(config.direct_kd, c.direct_kd);
    EXPECT_EQ(config.hold_torque, 0);
    EXPECT_EQ(config.follow_kp, c.follow_kp);
    EXPECT_EQ(config.follow_kd, c.follow_kd);
  }
}

TEST(VeskoRuntime, UnsupportedModeIsRefusedBeforeAnyBusOpens) {
  // Modes 0 and 3 are refused before the opener is ever called, so no channel is recorded as
  // opened.
  for (const int mode : {0, 3}) {
    SimulatedVeskoBuses buses(false);
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
                create_vesko_runtime(static_cast<TessimorControlMode>(mode), false, buses.opener());
              }),
              "unsupported Vesko control mode");
    EXPECT_TRUE(buses.opened().empty());
  }
}

TEST(VeskoRuntime, FailedRightChannelReleasesTheLeftArm) {
  const std::size_t threads_before = baseline_thread_count();
  SimulatedVeskoBuses buses(false);
  // The right channel is made to fail when it opens. By then the left bus has already been opened,
  // so creation has to release it.
  buses.fail_open("can-right", "ioctl(SIOCGIFINDEX) failed for can-right: No such device");
  EXPECT_EQ(thrown_message<std::runtime_error>(
                [&] { create_vesko_runtime(TESSIMOR_CONTROL_MODE_PV, false, buses.opener()); }),
            "ioctl(SIOCGIFINDEX) failed for can-right: No such device");
  // Both channels appear as opened, the failed one included. Only the left bus is shut down, and
  // it sent no frame before being released.
  EXPECT_EQ(buses.opened(), kBothChannels);
  EXPECT_EQ(buses.shutdowns(), std::vector<std::string>{"can-left"});
  EXPECT_TRUE(buses.bus(0).host_frames().empty());
  EXPECT_TRUE(threads_back_to(threads_before));
}

TEST(VeskoRuntime, OpenerWithoutBusIsRefused) {
  const std::size_t threads_before = baseline_thread_count();
  SimulatedVeskoBuses buses(false);
  auto open = buses.opener();
  // Wraps the simulated opener so the right channel returns a null bus instead of throwing.
  // Creation must still raise runtime_error and release the left bus it opened.
  const VeskoBusOpener opener = [&](const std::string& interface, bool brs) {
    return interface == "can-right" ? nullptr : open(interface, brs);
  };
  EXPECT_THROW(create_vesko_runtime(TESSIMOR_CONTROL_MODE_PV, false, opener), std::runtime_error);
  EXPECT_EQ(buses.shutdowns(), std::vector<std::string>{"can-left"});
  EXPECT_TRUE(threads_back_to(threads_before));
}

// This machine has no CAN interfaces: creation fails in the operating system's socket layer and
// leaves nothing running.
TEST(VeskoRuntime, SocketCanCreationFailsWithTheSystemTextAndLeavesNoThread) {
  const std::size_t threads_before = baseline_thread_count();
  const std::string message = thrown_message<std::runtime_error>(
      [] { create_vesko_runtime(TESSIMOR_CONTROL_MODE_PV, false); });
  const bool socket_text = message.rfind("socket(PF_CAN, SOCK_RAW, CAN_RAW) failed: ", 0) == 0;
  const bool interface_text = message.rfind("ioctl(SIOCGIFINDEX) failed for can-left: ", 0) == 0;
  EXPECT_TRUE(socket_text || interface_text) << message;
  EXPECT_TRUE(threads_back_to(threads_before));
}

// An interface that is not set up for the motors fails creation before any thread starts, with
// what to fix, and every socket opened so far is closed again.
TEST(VeskoRuntime, SocketCanCreationRefusesAnInterfaceNotSetUpAndLeavesNoThread) {
  struct Case {
    FakeSocketCanSystem::Interface left;
    FakeSocketCanSystem::Interface right;
    std::string message;
  };
  // Each case breaks one interface in a way that matches its message: the left interface has the
  // classic CAN MTU, the right interface is not up, or the left interface is up without carrier.
  // In the second case the left interface passes first, so its socket is already open when
  // creation fails.
  const Case cases[] = {
      {{1, CAN_MTU, true},
       {2, CANFD_MTU, true},
       "can-left is not a CAN FD interface (MTU 16): configure it with a data bit rate and fd on"},
      {{1, CANFD_MTU, true}, {2, CANFD_MTU, false}, "can-right is down"},
      {{1, CANFD_MTU, true, false},
       {2, CANFD_MTU, true},
       "can-left is up without carrier, most likely in bus-off: restart it with sudo ip link set "
       "can-left type can restart"},
  };
  for (const Case& c : cases) {
    const std::size_t threads_before = baseline_thread_count();
    const auto system = std::make_shared<FakeSocketCanSystem>();
    system->add_interface("can-left", c.left);
    system->add_interface("can-right", c.right);
    const VeskoBusOpener opener = [&](const std::string& interface, bool brs) {
      return damiao::SocketCanFdBus::open(interface, brs, system);
    };
    EXPECT_EQ(thrown_message<std::runtime_error>(
                  [&] { create_vesko_runtime(TESSIMOR_CONTROL_MODE_PV, true, opener); }),
              c.message);
    EXPECT_TRUE(threads_back_to(threads_before));
    // The sink is 72 bytes, the size of one CAN FD frame. Each fake peer must read 0 bytes, the
    // end-of-stream result after the other side closes. MSG_DONTWAIT stops a still-open socket
    // from blocking the test.
    for (const int peer : system->peers()) {
      char sink[72];
      EXPECT_EQ(::recv(peer, sink, sizeof sink, MSG_DONTWAIT), 0) << c.message;
    }
  }
}

// The runtime goes first and still disables the motors over open buses; then the right and the
// left controller shut their buses down.
TEST(VeskoRuntime, DestructionDisablesThroughOpenBusesThenClosesRightBeforeLeft) {
  SimulatedVeskoBuses buses(false);
  {
    VeskoRuntimeBundle bundle =
        create_vesko_runtime(TESSIMOR_CONTROL_MODE_MIT, false, buses.opener());
    // Connecting and enabling in MIT leaves the motors enabled, so the disable seen after the
    // scope ends can only come from destroying the bundle.
    bundle.runtime->connect();
    bundle.runtime->enable(TESSIMOR_CONTROL_MODE_MIT);
    ASSERT_EQ(bundle.runtime->state(), TESSIMOR_RUNTIME_STATE_ENABLED);
  }
  // The right bus is shut down before the left. Every joint motor on both buses also reports
  // disabled, which needs both buses to be still open while the runtime is torn down.
  EXPECT_EQ(buses.shutdowns(), (std::vector<std::string>{"can-right", "can-left"}));
  for (unsigned side = 0; side < 2; ++side) {
    for (std::uint16_t id = 1; id <= 7; ++id) {
      EXPECT_FALSE(buses.bus(side).snapshot(id).enabled) << "side " << side << " motor " << id;
    }
  }
}

struct Lifecycle {
  TessimorControlMode mode;
  bool with_grippers;
};

// Builds the readable test names that PrintToStringParamName uses, such as PvWithGrippers or Mit.
void PrintTo(const Lifecycle& c, std::ostream* os) {
  *os << (c.mode == TESSIMOR_CONTROL_MODE_PV ? "Pv" : "Mit")
      << (c.with_grippers ? "WithGrippers" : "");
}

class VeskoLifecycle : public ::testing::TestWithParam<Lifecycle> {};

// Connect with the product's mode configuration, enable, move every joint, disable: all over the
// real drive layer and the simulated motors.
TEST_P(VeskoLifecycle, JointMoveCompletesOverTheDriveLayer) {
  const auto [mode, with_grippers] = GetParam();
  SimulatedVeskoProduct product(with_grippers, mode);
  SafetyRuntime& runtime = product.runtime();
  runtime.connect();
  ASSERT_EQ(runtime.state(), TESSIMOR_RUNTIME_STATE_READY);

  // Joint 3's PV position-loop gain is off; configuring PV puts it right.
  product.buses.bus(0).set_register_f32(3, 27, 150);
  ASSERT_EQ(runtime.configure_mode_for_connect(mode), 0) << runtime.last_operation_result().message;
  // These are the native control-mode numbers as the simulated motors report them: 2 for PV and 1
  // for MIT. Register 27 of motor 3 must read 198 after PV configuration and keep 150 under MIT.
  const std::uint32_t native_mode = mode == TESSIMOR_CONTROL_MODE_PV ? 2 : 1;
  const float expected_kp = mode == TESSIMOR_CONTROL_MODE_PV ? 198 : 150;
  EXPECT_EQ(f32_from_bytes(product.buses.bus(0).register_value(3, 27).data()), expected_kp);
  runtime.enable(mode);
  ASSERT_EQ(runtime.state(), TESSIMOR_RUNTIME_STATE_ENABLED);

  // 0.1 rad in motor sign lies inside every joint's motor-sign range.
  constexpr float kTarget = 0.1F;
  // All 14 arm joints get the same 0.1 target in a single call. The PV call passes 0.5 and 1.0
  // after the count, and the MIT call passes 0.5.
  if (mode == TESSIMOR_CONTROL_MODE_PV) {
    std::vector<TessimorJointPvTarget> targets;
    for (std::size_t joint = 0; joint < kVeskoArmJoints; ++joint) {
      targets.push_back({sizeof(TessimorJointPvTarget), product.joint_motor(joint), kTarget});
    }
    runtime.set_joint_pv(targets.data(), kVeskoArmJoints, 0.5F, 1.0F);
  } else {
    std::vector<TessimorJointMitTarget> targets;
    for (std::size_t joint = 0; joint < kVeskoArmJoints; ++joint) {
      targets.push_back({sizeof(TessimorJointMitTarget), product.joint_motor(joint), kTarget});
    }
    runtime.set_joint_mit(targets.data(), kVeskoArmJoints, 0.5F);
  }
  // Arrival is judged on the simulated motors' own positions for ids 1 to 7 on each bus, each
  // within 0.01 of the target. Gripper positions are not checked.
  const auto arrived = [&] {
    for (unsigned side = 0; side < 2; ++side) {
      for (std::uint16_t id = 1; id <= 7; ++id) {
        if (std::fabs(product.buses.bus(side).snapshot(id).position - kTarget) > 0.01F) {
          return false;
        }
      }
    }
    return true;
  };
  EXPECT_TRUE(wait_until(arrived, 20s));
  // After the move the runtime must be RUNNING, not faulted. If it is not, the fault reason is
  // printed.
  EXPECT_EQ(runtime.state(), TESSIMOR_RUNTIME_STATE_RUNNING) << runtime.fault_reason();

  // Disabling returns the runtime to READY and must be confirmed.
  runtime.disable();
  EXPECT_EQ(runtime.state(), TESSIMOR_RUNTIME_STATE_READY);
  EXPECT_TRUE(runtime.disable_confirmed());
  for (unsigned side = 0; side < 2; ++side) {
    // motor_ids includes gripper id 8 when grippers are present, so the disabled and mode checks
    // also cover the grippers.
    for (const std::uint16_t id : product.buses.bus(side).motor_ids()) {
      EXPECT_FALSE(product.buses.bus(side).snapshot(id).enabled);
      // Grippers always run in MIT.
      EXPECT_EQ(product.buses.bus(side).snapshot(id).control_mode, id == 8 ? 1 : native_mode);
    }
  }
}

// Three combinations run: PV without grippers, MIT without grippers, and PV with grippers.
INSTANTIATE_TEST_SUITE_P(Modes, VeskoLifecycle,
                         ::testing::Values(Lifecycle{TESSIMOR_CONTROL_MODE_PV, false},
                                           Lifecycle{TESSIMOR_CONTROL_MODE_MIT, false},
                                           Lifecycle{TESSIMOR_CONTROL_MODE_PV, true}),
                         ::testing::PrintToStringParamName());

// Both arms are bound to gravity compensation: it enters and runs its own MIT cycle over the
// simulated motors.
TEST(VeskoRuntime, GravityCompensationTakesBothArms) {
  SimulatedVeskoProduct product(true, TESSIMOR_CONTROL_MODE_MIT);
  SafetyRuntime& runtime = product.runtime();
  runtime.connect();
  runtime.enable(TESSIMOR_CONTROL_MODE_MIT);
  // Starts from an enabled MIT runtime with grippers, and passes nullptr to the start call.
  runtime.start_gravity_compensation(nullptr);
  // More than ten control cycles show that the compensation loop is running. After that, the
  // status must report it as active over both arms.
  EXPECT_TRUE(
      wait_until([&] { return runtime.gravity_compensation_status().control_cycles > 10; }, 10s));
  const TessimorGravityCompensationStatus status = runtime.gravity_compensation_status();
  EXPECT_EQ(status.active, 1U);
  EXPECT_EQ(status.arm_count, 2U);
  // Compensation is stopped before disabling, and the disable must then be confirmed.
  runtime.stop_gravity_compensation();
  runtime.disable();
  EXPECT_TRUE(runtime.disable_confirmed()) << runtime.fault_reason();
}

}  // namespace
}  // namespace tessimor::test
