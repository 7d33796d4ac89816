// Raw command intake, the pending mailbox and the joint configuration.
#include <limits>

#include "runtime/runtime_fixture.h"

namespace tessimor::test {
namespace {

using Commands = RuntimeFixture;

TEST_F(Commands, PvSubmissionsAreRefusedWithTheirMessages) {
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::function<void(std::vector<TessimorPosVelCommand>&)> spoil;
    std::uint32_t lifetime;
    const char* message;
  };
  // Each case starts from a valid two-motor hold and spoils one thing, so the message shows which
  // check fired. Lifetime 3 is refused where 1 passes. Position 3.01 is past the limit that 3.0
  // reaches exactly, and velocity 5.01 is past the 5.0 bound checked at the end.
  const std::vector<Case> cases = {
      {"lifetime 3", [](auto&) {}, 3, "invalid PV command lifetime"},
      {"velocity 0", [](auto& c) { c[0].velocity = 0.0F; }, 1,
       "PV command contains invalid values"},
      {"null motor", [](auto& c) { c[1].motor = nullptr; }, 1,
       "PV command contains invalid values"},
      {"NaN position", [nan](auto& c) { c[0].position = nan; }, 1,
       "PV command contains invalid values"},
      {"beyond position limit", [](auto& c) { c[0].position = 3.01F; }, 1,
       "joint command exceeds hard position limits"},
      {"beyond velocity limit", [](auto& c) { c[1].velocity = 5.01F; }, 1,
       "joint command exceeds velocity limit"},
      {"one motor short", [](auto& c) { c.pop_back(); }, 1,
       "command must contain the complete fixed motor layout"},
      {"duplicate motor", [](auto& c) { c[1].motor = c[0].motor; }, 1,
       "command contains duplicate motors"},
      {"unknown motor", [this](auto& c) { c[1].motor = motor(20); }, 1,
       "command contains an unexpected motor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hold is rebuilt for each case, so a spoiled field never carries over into the next case.
    auto commands = pv_hold();
    c.spoil(commands);
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
                runtime->submit_pos_vel_ex(commands.data(),
                                           static_cast<std::uint32_t>(commands.size()), c.lifetime);
              }),
              c.message);
  }
  // A null pointer is reported as empty even when the count is 2.
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { runtime->submit_pos_vel(nullptr, 2); }),
            "PV command is empty");
  // The bounds themselves are allowed.
  auto commands = pv_hold(5.0F);
  commands[0].position = 3.0F;
  EXPECT_NO_THROW(runtime->submit_pos_vel(commands.data(), 2));
  // A PV runtime refuses MIT with runtime_error rather than invalid_argument. The MIT values are
  // valid; only the runtime mode differs.
  EXPECT_EQ(thrown_message<std::runtime_error>([&] {
              auto mit = mit_hold();
              runtime->submit_mit(mit.data(), 2);
            }),
            "cannot submit MIT while runtime mode is PV");
}

TEST_F(Commands, MitSubmissionsAreRefusedWithTheirMessages) {
  add_arm(0, 2);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  struct Case {
    const char* name;
    std::function<void(std::vector<TessimorMitCommand>&)> spoil;
    std::uint32_t lifetime;
    const char* message;
  };
  // Lifetime 0 is refused. With lifetime 2 the persistent rule applies, so a velocity of even
  // 0.001 is refused. A feedforward torque of 20.5 is past the torque limit.
  const std::vector<Case> cases = {
      {"lifetime 0", [](auto&) {}, 0, "invalid MIT command lifetime"},
      {"negative kd", [](auto& c) { c[0].kd = -0.1F; }, 1, "MIT command contains invalid values"},
      {"persistent with velocity", [](auto& c) { c[0].velocity = 0.001F; }, 2,
       "persistent MIT command requires zero target velocity and feedforward torque"},
      {"torque beyond limit", [](auto& c) { c[1].feedforward_torque = 20.5F; }, 1,
       "joint command exceeds torque limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto commands = mit_hold();
    c.spoil(commands);
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { runtime->submit_mit_ex(commands.data(), 2, c.lifetime); }),
              c.message);
  }
  auto commands = mit_hold();
  // Negative zero compares equal to zero, so a persistent command with velocity -0.0 is accepted.
  commands[0].velocity = -0.0F;
  EXPECT_NO_THROW(runtime->submit_mit_ex(commands.data(), 2, TESSIMOR_COMMAND_LIFETIME_PERSISTENT));
}

TEST_F(Commands, SubmissionsAreRefusedOutsideTheCommandingStates) {
  add_arm(0, 2);
  create();
  configure_joints();
  auto commands = pv_hold();
  const char* refusal = "Tessimor runtime is not accepting motion commands";
  // Submissions get the same refusal before connect and again after connect but before enable.
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { runtime->submit_pos_vel(commands.data(), 2); }),
      refusal);
  runtime->connect();
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { runtime->submit_pos_vel(commands.data(), 2); }),
      refusal);
  runtime->enable(TESSIMOR_CONTROL_MODE_PV);
  std::uint64_t token = 0;
  {
    // The transaction ends with this scope, but the planning token stays active. Raw submissions
    // stay blocked until the token is cancelled.
    auto transaction = runtime->begin_command_transaction();
    token = runtime->begin_command_planning(transaction, false);
  }
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { runtime->submit_pos_vel(commands.data(), 2); }),
      "motion commands are owned by an active native planning transaction");
  runtime->cancel_command_planning(token);
  EXPECT_NO_THROW(runtime->submit_pos_vel(commands.data(), 2));
}

TEST_F(Commands, ARawSetIsSentInTheCallersOrderAndPromotesToRunning) {
  add_arm(0, 2);
  add_arm(1, 1);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  auto commands = pv_hold(1.5F);
  // Swapping entries 0 and 2 puts the set out of motor order, and the first entry is moved 0.05
  // away from the hold. The batch must keep the caller's order, and motor(2) is watched at the end
  // for the move.
  std::swap(commands[0], commands[2]);
  commands[0].position += 0.05F;
  runtime->submit_pos_vel_ex(commands.data(), 3, TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_RUNNING));
  // Batches sent before this point are dropped, so the batch examined is one sent after promotion
  // to RUNNING.
  backend->clear_batches();
  ASSERT_TRUE(backend->wait_for_batches(1, std::chrono::seconds(5)));
  const auto batch = backend->batches().front();
  ASSERT_EQ(batch.pv.size(), 3U);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(batch.pv[i].motor, commands[i].motor);
    EXPECT_FLOAT_EQ(batch.pv[i].position, commands[i].position);
    EXPECT_FLOAT_EQ(batch.pv[i].velocity, 1.5F);
  }
  // The commanded motor moves toward its target.
  EXPECT_TRUE(wait_until([&] { return backend->position(motor(2)) > 0.04F; }));
}

TEST_F(Commands, JointConfigurationIsCheckedAndFixedAfterConnect) {
  add_arm(0, 2);
  // A gripper on motor 5 is added beside the two arm motors. Putting it in a joint configuration
  // is refused, and joint_config for it throws.
  descriptors.push_back(arm_descriptor(motor(5), 0, "left/gripper"));
  descriptors.back().gripper = 1;
  descriptors.back().gripper_open_position = 1.0F;
  descriptors.back().gripper_moving_kp = 1.0F;
  descriptors.back().gripper_max_speed = 1.0F;
  backend->add_motor(side_context(0), motor(5), 8);
  create();
  struct Case {
    const char* name;
    std::function<void(std::vector<TessimorJointControlConfig>&)> spoil;
    const char* message;
  };
  // Each case breaks one rule. The configuration must cover every arm motor exactly once, must not
  // include the gripper, and must keep lower ≤ upper, the velocity limit above the hold velocity,
  // the hold torque within its limit, and a non-zero velocity scale.
  const std::vector<Case> cases = {
      {"one short", [](auto& c) { c.pop_back(); },
       "joint control configuration must cover every active arm motor"},
      {"gripper motor", [this](auto& c) { c[1].motor = motor(5); },
       "invalid joint control configuration"},
      {"lower above upper", [](auto& c) { c[0].lower = 4.0F; },
       "invalid joint control configuration"},
      {"velocity below hold velocity", [](auto& c) { c[0].velocity_limit = 0.1F; },
       "invalid joint control configuration"},
      {"hold torque beyond limit", [](auto& c) { c[0].hold_torque = -21.0F; },
       "invalid joint control configuration"},
      {"velocity scale 0", [](auto& c) { c[1].velocity_scale = 0.0F; },
       "invalid joint control configuration"},
      {"duplicate", [](auto& c) { c[1].motor = c[0].motor; },
       "duplicate joint control configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto configs = joint_configs();
    c.spoil(configs);
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
                runtime->configure_joints(configs.data(),
                                          static_cast<std::uint32_t>(configs.size()));
              }),
              c.message);
  }
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { runtime->configure_joints(nullptr, 0); }),
            "joint control configuration is empty");
  auto configs = joint_configs();
  // A zero-width range, with lower equal to upper, is accepted.
  configs[0].lower = configs[0].upper = 0.0F;
  runtime->configure_joints(configs.data(), 2);
  EXPECT_EQ(runtime->joint_config(motor(0)).upper, 0.0F);
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->joint_config(motor(5)); }),
            "joint control configuration is required for native joint control");
  // After connect the joint configuration can no longer be replaced.
  runtime->connect();
  EXPECT_EQ(
      thrown_message<std::runtime_error>([&] { runtime->configure_joints(configs.data(), 2); }),
      "joint configuration is fixed after connect");
}

TEST_F(Commands, LayeredLimitsSeparateTheOuterAndTheCommandedRange) {
  add_arm(0, 2);
  create();
  configure_joints();
  auto limits = [&] {
    // Each row holds the struct size 40, the motor, the outer hard range, the inner commanded
    // range, the band and the band parameter. Motor 0's values are read back below as hard_upper
    // 2.0 and upper 1.0.
    return std::vector<TessimorJointSafetyLimits>{
        {40, motor(0), -2.0F, 2.0F, -1.0F, 1.0F, 0.5F, 1.0F},
        {40, motor(1), -2.0F, 2.0F, -1.5F, 1.5F, 0.5F, 1.0F}};
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<TessimorJointSafetyLimits>&)> spoil;
  };
  // A band of 2.5 is wider than the 2.0 span of motor 0's inner range, -1 to 1. A struct size of
  // 36 and a motor listed twice are refused in the same way.
  const std::vector<Case> cases = {
      {"struct size", [](auto& l) { l[0].struct_size = 36; }},
      {"inner beyond outer", [](auto& l) { l[0].upper = 2.5F; }},
      {"band wider than the range", [](auto& l) { l[0].band = 2.5F; }},
      {"band parameter 0", [](auto& l) { l[1].band_parameter = 0.0F; }},
      {"motor twice", [](auto& l) { l[1].motor = l[0].motor; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = limits();
    c.spoil(list);
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { runtime->configure_joint_safety_limits(list.data(), 2); }),
              "invalid layered joint safety limits");
  }
  auto list = limits();
  // A list with one entry does not cover both configured arm motors.
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { runtime->configure_joint_safety_limits(list.data(), 1); }),
            "joint safety limits must cover every configured arm motor");
  runtime->configure_joint_safety_limits(list.data(), 2);
  EXPECT_FLOAT_EQ(runtime->joint_config(motor(0)).hard_upper, 2.0F);
  EXPECT_FLOAT_EQ(runtime->joint_config(motor(0)).upper, 1.0F);
  // 2.1 lies outside the hard range, while 1.1 lies only outside the inner range, so the two give
  // different messages.
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { runtime->validate_position_velocity_torque(motor(0), 2.1F, 0.0F, 0.0F); }),
            "joint command exceeds hard position limits");
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { runtime->validate_position_velocity_torque(motor(0), 1.1F, 0.0F, 0.0F); }),
            "joint command exceeds position limits");
  // After connect the layered limits are fixed as well.
  runtime->connect();
  EXPECT_EQ(thrown_message<std::runtime_error>(
                [&] { runtime->configure_joint_safety_limits(list.data(), 2); }),
            "joint safety limits are fixed after connect");
}

}  // namespace
}  // namespace tessimor::test
