// Grippers in a runtime over the fake backend: product profiles and bindings, force-profile
// overrides, commands and their refusals, seeding at enable, the worker's gripper cycle against an
// obstacle, gripper faults, the protective gripper hold and raw gripper MIT commands.
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/gripper_product_profiles.h"
#include "runtime/trajectory_fixture.h"

namespace tessimor::test {
namespace {

// Adds helpers on top of TrajectoryFixture that build product gripper commands, submit them
// through set_gripper_commands, and read one gripper's MotorRecord through SafetyRuntimeTestPeer.
class Gripper : public TrajectoryFixture {
 protected:
  // struct_size is always the struct's own size, so only the refusal test's explicit edit can make
  // it wrong. The defaults are speed 1000 and force level 5, the level a binding makes active.
  TessimorGripperCommand command(void* gripper, float opening, float speed = 1000.0F,
                                 std::int32_t level = 5) {
    return TessimorGripperCommand{sizeof(TessimorGripperCommand), gripper, opening, speed, level};
  }
  // Passes the vector's storage and count straight through, with PROTECTED as the default mode;
  // the refusal test passes nullptr itself for its empty case.
  void set(const std::vector<TessimorGripperCommand>& commands,
           int mode = TESSIMOR_GRIPPER_MODE_PROTECTED) {
    runtime->set_gripper_commands(commands.data(), static_cast<unsigned>(commands.size()), mode);
  }
  // Returns a MotorRecord by value, so each call is a snapshot; a record held across worker
  // periods does not follow later state changes.
  MotorRecord record(void* gripper) {
    return SafetyRuntimeTestPeer(*runtime).motor_record(gripper);
  }
  // Re-reads the record on every poll of wait_until and returns false if the state is not seen
  // before wait_until gives up.
  bool wait_for_gripper_state(void* gripper, std::uint32_t state) {
    return wait_until([&] { return record(gripper).gripper_state == state; });
  }
};

// Lookup is by the exact string: a trailing space, an empty id and a null pointer all give
// nullptr, and repeated lookups return the same kVeskoGripperV1 object.
TEST(GripperProductProfiles, OnlyTheExactIdIsFound) {
  const GripperProductProfile* profile = find_builtin_gripper_product_profile("vesko_gripper_v1");
  ASSERT_NE(profile, nullptr);
  EXPECT_EQ(profile, find_builtin_gripper_product_profile("vesko_gripper_v1"));
  EXPECT_EQ(profile, &kVeskoGripperV1);
  EXPECT_EQ(find_builtin_gripper_product_profile("vesko_gripper_v1 "), nullptr);
  EXPECT_EQ(find_builtin_gripper_product_profile(""), nullptr);
  EXPECT_EQ(find_builtin_gripper_product_profile(nullptr), nullptr);
  // force_levels is indexed by the level number itself, so index 9 is level 9 and index 1 is level
  // 1.
  EXPECT_FLOAT_EQ(profile->force_levels[9].contact_torque, 4.0F);
  EXPECT_FLOAT_EQ(profile->force_levels[1].hold_kd, 0.275F);
}

// After create the gripper carries the whole product profile: 11 force profiles for levels 0
// through 10, level 5 active, and level 5's torques and gains copied into the descriptor fields.
TEST_F(Gripper, ABindingCopiesTheProfileWithLevelFiveActive) {
  add_arm(0, 2);
  void* gripper = add_gripper(0);
  create();
  const MotorRecord bound = record(gripper);
  EXPECT_TRUE(bound.product_bound);
  EXPECT_EQ(bound.product_profile_id, "vesko_gripper_v1");
  EXPECT_EQ(bound.force_level, 5);
  EXPECT_EQ(bound.force_profiles.size(), 11U);
  // Level 0 has the largest finite float as its hold torque and zero moving gain, so its hold
  // torque can never be met and the gripper stays limp.
  EXPECT_FLOAT_EQ(bound.force_profiles.at(0).hold_torque, 3.4028235e38F);
  EXPECT_FLOAT_EQ(bound.force_profiles.at(0).moving_kp, 0.0F);
  EXPECT_FLOAT_EQ(bound.descriptor.gripper_hold_torque, 1.6F);
  EXPECT_FLOAT_EQ(bound.descriptor.gripper_contact_torque, 3.0F);
  EXPECT_FLOAT_EQ(bound.descriptor.gripper_moving_kp, 8.0F);
  EXPECT_FLOAT_EQ(bound.descriptor.gripper_moving_kd, 0.5F);
  // The safe-hold gains match level 5's hold gains of 4 and 0.5, so a protective hold presses like
  // a normal grasp at that level.
  EXPECT_FLOAT_EQ(bound.descriptor.safe_hold_kp, 4.0F);
  EXPECT_FLOAT_EQ(bound.descriptor.safe_hold_kd, 0.5F);
  EXPECT_FLOAT_EQ(bound.descriptor.gripper_closing_sign, -1.0F);
  EXPECT_FLOAT_EQ(bound.descriptor.gripper_min_position, 0.0F);
  EXPECT_FLOAT_EQ(bound.descriptor.gripper_max_position, 2.64F);
  EXPECT_FLOAT_EQ(bound.speed_rad_s, 10.0F);
  // The one gripper is registered once in the fault-time gripper hold.
  EXPECT_EQ(SafetyRuntimeTestPeer(*runtime).fault_gripper_hold(), 1U);
}

// Builds the runtime directly instead of through create(), so no binding has been applied when the
// refusals are tried.
TEST_F(Gripper, BindingRefusals) {
  add_arm(0, 2);
  void* gripper = add_gripper(0);
  product_grippers = true;
  runtime = std::make_unique<SafetyRuntime>(config, backend, group(), side_context(0),
                                            side_context(1), descriptors, true, 500);
  // b is value-initialised and strncpy copies at most size - 1 bytes, so the id keeps a
  // terminating zero; 80 is the accepted struct_size and 79 is refused.
  const auto binding = [&](void* motor, const char* id, std::uint32_t size = 80) {
    TessimorGripperProductBinding b{};
    b.struct_size = size;
    b.motor = motor;
    std::strncpy(b.profile_id, id, sizeof(b.profile_id) - 1);
    return b;
  };
  struct Case {
    TessimorGripperProductBinding binding;
    unsigned count;
    const char* message;
  };
  TessimorGripperProductBinding unterminated = binding(gripper, "x");
  // The memset overwrites every byte, the last one included, so this id has no terminator and must
  // be refused rather than read past its end.
  std::memset(unterminated.profile_id, 'x', sizeof(unterminated.profile_id));
  // For one active gripper, a count of 2 fails coverage. A short struct, an empty id, an
  // unterminated id and a null motor are invalid; an unknown id is echoed in the message; an arm
  // motor is not a gripper.
  for (const Case& c :
       {Case{binding(gripper, "vesko_gripper_v1"), 2,
             "gripper product bindings must cover every active gripper exactly once"},
        Case{binding(gripper, "vesko_gripper_v1", 79), 1, "invalid gripper product binding"},
        Case{binding(gripper, ""), 1, "invalid gripper product binding"},
        Case{unterminated, 1, "invalid gripper product binding"},
        Case{binding(nullptr, "vesko_gripper_v1"), 1, "invalid gripper product binding"},
        Case{binding(gripper, "vesko_gripper_v2"), 1,
             "unknown built-in gripper profile_id: vesko_gripper_v2"},
        Case{binding(motor(0), "vesko_gripper_v1"), 1,
             "gripper product binding references an unknown gripper motor"}}) {
    // Each case passes a single binding but claims c.count entries.
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { runtime->configure_gripper_products(&c.binding, c.count); }),
              c.message);
  }
  // A null list with a nonzero count fails with the coverage message, not the invalid-binding one.
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { runtime->configure_gripper_products(nullptr, 1); }),
            "gripper product bindings must cover every active gripper exactly once");
  // None of the refused calls left the gripper bound.
  EXPECT_FALSE(record(gripper).product_bound);
  TessimorGripperForceProfile level{sizeof(TessimorGripperForceProfile), gripper, 1, 1.0F, 2.0F,
                                    1.0F, 0.0F, 1.0F, 0.0F};
  // Overrides need a bound product and are refused with runtime_error instead of invalid_argument.
  EXPECT_EQ(thrown_message<std::runtime_error>(
                [&] { runtime->configure_gripper_force_profiles(&level, 1); }),
            "bind built-in gripper products before applying force-profile overrides");
  // Connect waits for the binding; after connect the binding is fixed.
  EXPECT_ANY_THROW(runtime->connect());
  // Binding, then joint configuration, then connect succeed; after that, binding again throws.
  bind_grippers();
  configure_joints();
  runtime->connect();
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { bind_grippers(); }),
            "gripper product profiles are fixed after connect");
}

// Without grippers only the empty list, null with count 0, is accepted. Side 0 is a valid side
// with no gripper installed (runtime_error); side 2 is not a side at all (invalid_argument).
TEST_F(Gripper, ARuntimeWithoutGrippersTakesOnlyAnEmptyBindingList) {
  create();
  EXPECT_NO_THROW(runtime->configure_gripper_products(nullptr, 0));
  TessimorGripperProductBinding binding{};
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { runtime->configure_gripper_products(&binding, 1); }),
            "gripper product bindings were supplied without active grippers");
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->gripper_force_level(0); }),
            "requested product gripper is not installed");
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { runtime->gripper_force_level(2); }),
            "invalid gripper side");
}

// Overrides are all or nothing: any bad entry refuses the whole list of ten, and the built-in
// values stay in place.
TEST_F(Gripper, ForceProfileOverridesReplaceEveryLevel) {
  add_arm(0, 2);
  void* gripper = add_gripper(0);
  create();
  std::vector<TessimorGripperForceProfile> levels;
  for (std::int32_t level = 1; level <= 10; ++level) {
    // Fields after motor and level are hold torque, contact torque, moving kp, moving kd, hold kp
    // and hold kd; level 3 gives 3, 6, 13, 0.1, 3 and 0.2.
    const float f = static_cast<float>(level);
    levels.push_back({sizeof(TessimorGripperForceProfile), gripper, level, f, 2.0F * f, 10.0F + f,
                      0.1F, 3.0F, 0.2F});
  }
  struct Case {
    const char* name;
    std::size_t index;
    TessimorGripperForceProfile change;
    const char* message;
  };
  // levels[2] is level 3. Putting a copy at index 3 both duplicates level 3 and drops level 4; the
  // refusal names the duplicate.
  const TessimorGripperForceProfile base = levels[2];
  auto with = [&](auto edit) {
    TessimorGripperForceProfile p = base;
    edit(p);
    return p;
  };
  for (const Case& c : {
           // A struct_size of 44 is refused; only the struct's own size is accepted.
           Case{"size", 2, with([](auto& p) { p.struct_size = 44; }),
                "invalid gripper force profile"},
           Case{"level", 2, with([](auto& p) { p.level = 11; }), "invalid gripper force profile"},
           Case{"contact", 2, with([](auto& p) { p.contact_torque = p.hold_torque; }),
                "invalid gripper force profile"},
           Case{"kp", 2, with([](auto& p) { p.hold_kp = 0.0F; }), "invalid gripper force profile"},
           Case{"motor", 2, with([&](auto& p) { p.motor = motor(0); }),
                "invalid gripper force profile"},
           Case{"duplicate", 3, base, "duplicate gripper force profile"},
       }) {
    // Each case copies the good list and changes one entry, so each refusal comes from that entry
    // alone.
    std::vector<TessimorGripperForceProfile> list = levels;
    list[c.index] = c.change;
    EXPECT_EQ(thrown_message<std::invalid_argument>(
                  [&] { runtime->configure_gripper_force_profiles(list.data(), 10); }),
              c.message)
        << c.name;
  }
  // A count of 9 leaves out level 10.
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { runtime->configure_gripper_force_profiles(levels.data(), 9); }),
            "force profiles must contain levels 1 through 10 for every active gripper");
  EXPECT_EQ(thrown_message<std::invalid_argument>(
                [&] { runtime->configure_gripper_force_profiles(nullptr, 10); }),
            "gripper force profiles are empty");
  // Level 3 still has the built-in moving kp of 7 after all refusals, so no refused call applied
  // part of its list.
  EXPECT_FLOAT_EQ(record(gripper).force_profiles.at(3).moving_kp, 7.0F);  // unchanged

  // The accepted list replaces levels 1 to 10, keeps level 5 active and leaves level 0 limp with
  // its largest-float contact torque.
  runtime->configure_gripper_force_profiles(levels.data(), 10);
  const MotorRecord overridden = record(gripper);
  EXPECT_EQ(overridden.force_level, 5);
  EXPECT_FLOAT_EQ(overridden.force_profiles.at(3).moving_kp, 13.0F);
  EXPECT_FLOAT_EQ(overridden.force_profiles.at(0).contact_torque, 3.4028235e38F);
}

// The gripper's feedback starts at 1.32 rad, half of the 2.64 rad stroke. Enable takes it as the
// target with opening 500 on the 0 to 1000 scale and marks it reached.
TEST_F(Gripper, EnableSeedsTheTargetAndTheHoldFromFeedback) {
  add_arm(0, 2);
  void* gripper = add_gripper(0, 1.32F);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  const MotorRecord seeded = record(gripper);
  EXPECT_TRUE(seeded.gripper_active);
  EXPECT_EQ(seeded.gripper_state, kGripperReached);
  EXPECT_FLOAT_EQ(seeded.target_position, 1.32F);
  EXPECT_FLOAT_EQ(seeded.target_opening, 500.0F);
  EXPECT_EQ(runtime->gripper_force_level(0), 5);
  // The initial gripper hold: the gripper alone, at its position with the hold gains.
  bool sent = false;
  // Looks for an MIT batch with the gripper as its only motor, the hold sent at enable before any
  // arm command.
  for (const auto& batch : backend->batches()) {
    if (batch.mit && batch.mit_commands.size() == 1 && batch.mit_commands[0].motor == gripper) {
      EXPECT_FLOAT_EQ(batch.mit_commands[0].position, 1.32F);
      EXPECT_FLOAT_EQ(batch.mit_commands[0].kp, 4.0F);
      EXPECT_FLOAT_EQ(batch.mit_commands[0].kd, 0.5F);
      sent = true;
      break;
    }
  }
  EXPECT_TRUE(sent);
}

// Before enable every gripper command is refused. After enable in PV, each malformed command names
// the first check it fails.
TEST_F(Gripper, CommandRefusalsInTheirOrder) {
  add_arm(0, 2);
  void* gripper = add_gripper(0);
  create();
  configure_joints();
  runtime->connect();
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { set({command(gripper, 500.0F)}); }),
            "Tessimor runtime is not accepting motion commands");
  runtime->enable(TESSIMOR_CONTROL_MODE_PV);
  struct Case {
    std::vector<TessimorGripperCommand> commands;
    int mode;
    const char* message;
  };
  // A struct_size of 24 is refused by the same check as a bad opening, speed, level or motor.
  TessimorGripperCommand wrong_size = command(gripper, 500.0F);
  wrong_size.struct_size = 24;
  for (const Case& c : {
           // Cases, each refused: an empty list, mode 2, two commands for the one gripper, a wrong
           // size, zero and negative speed, opening 1000.5, level 11, and an arm motor.
           Case{{}, 0, "gripper command is empty"},
           Case{{command(gripper, 500.0F)}, 2, "invalid gripper mode"},
           Case{{command(gripper, 500.0F), command(gripper, 400.0F)},
                0,
                "gripper command must contain every active product gripper"},
           Case{{wrong_size}, 0, "invalid gripper opening, speed, force level, or motor"},
           Case{{command(gripper, 500.0F, 0.0F)},
                0,
                "invalid gripper opening, speed, force level, or motor"},
           Case{{command(gripper, 500.0F, -1.0F)},
                0,
                "invalid gripper opening, speed, force level, or motor"},
           Case{{command(gripper, 1000.5F)},
                0,
                "invalid gripper opening, speed, force level, or motor"},
           Case{{command(gripper, 500.0F, 1000.0F, 11)},
                0,
                "invalid gripper opening, speed, force level, or motor"},
           Case{{command(motor(0), 500.0F)},
                0,
                "invalid gripper opening, speed, force level, or motor"},
       }) {
    EXPECT_EQ(thrown_message<std::invalid_argument>([&] {
                // An empty case passes nullptr explicitly rather than the empty vector's data().
                runtime->set_gripper_commands(c.commands.empty() ? nullptr : c.commands.data(),
                                              static_cast<unsigned>(c.commands.size()), c.mode);
              }),
              c.message);
  }
  // A planning token or a running motion owns the commands.
  std::uint64_t token = 0;
  {
    // The transaction ends with its scope, but the planning token keeps owning motion commands
    // until it is cancelled.
    auto transaction = runtime->begin_command_transaction();
    token = runtime->begin_command_planning(transaction, false);
  }
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { set({command(gripper, 500.0F)}); }),
            "motion commands are owned by an active native planning transaction");
  runtime->cancel_command_planning(token);
  // Once cancelled, a running arm trajectory owns the commands instead, with its own message.
  start(move_by(TESSIMOR_CONTROL_MODE_PV, 0, 0.2F, 10.0));
  EXPECT_EQ(thrown_message<std::runtime_error>([&] { set({command(gripper, 500.0F)}); }),
            "arm commands are owned by an active native trajectory");
  // Openings only: checked the same way, then sent as level 5 at full speed.
  const TessimorGripperTarget nan_target{gripper, std::nanf("")};
  EXPECT_EQ(
      thrown_message<std::invalid_argument>([&] { runtime->set_gripper_openings(&nan_target, 1); }),
      "gripper opening must be finite");
  EXPECT_EQ(
      thrown_message<std::invalid_argument>([&] { runtime->set_gripper_openings(nullptr, 0); }),
      "gripper opening target is empty");
}

// The fake backend stops the gripper at 1.0 rad, so closing toward 0 is blocked, stalls and
// becomes a grasp.
TEST_F(Gripper, AGripperGraspsAnObstacleAndKeepsTheGraspForARepeatedTarget) {
  add_arm(0, 2);
  void* gripper = add_gripper(0, 2.0F);
  backend->set_travel_limits(gripper, 1.0F, 2.64F);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  run(TESSIMOR_CONTROL_MODE_MIT);
  // Only batches sent after the close command are looked at.
  backend->clear_batches();
  set({command(gripper, 0.0F, 100.0F)});  // close at 1 rad/s
  ASSERT_TRUE(wait_for_gripper_state(gripper, kGripperHolding));
  const MotorRecord holding = record(gripper);
  EXPECT_TRUE(holding.grasp_detected);
  // 0.92 is the blocked 1.0 rad less the 0.08 rad squeeze in the closing direction.
  EXPECT_FLOAT_EQ(holding.grasp_hold_position, 0.92F);  // squeezed past the obstacle
  // Gripper commands lead the arm commands in the cycle's one MIT batch. The batches from the
  // holding evaluation on are read: the arm cycle may also run alone when the gripper period
  // falls just after the tick.
  backend->clear_batches();
  // Keeps the last batch seen with the gripper; three entries are the gripper and the two joints
  // added by add_arm.
  FakeMotorBackend::Batch held;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& batch : backend->batches()) {
      for (const auto& entry : batch.mit_commands) {
        if (entry.motor == gripper) held = batch;
      }
    }
    return !held.mit_commands.empty();
  }));
  EXPECT_EQ(held.mit_commands.size(), 3U);
  EXPECT_EQ(held.mit_commands.front().motor, gripper);
  // The gripper is sent with the hold kp of 4, not the moving kp of 8.
  EXPECT_FLOAT_EQ(held.mit_commands.front().kp, 4.0F);

  set({command(gripper, 0.0F, 500.0F, 7)});  // same target: the grasp stays
  // The same opening with a new speed and level keeps the grasp but takes level 7 at once.
  EXPECT_EQ(record(gripper).gripper_state, kGripperHolding);
  EXPECT_EQ(record(gripper).force_level, 7);
  set({command(gripper, 1000.0F)});  // a new target lets go
  // Opening 1000 is a new target: the state turns to MOVING on the call, and the grasp is cleared
  // once it is reached.
  EXPECT_EQ(record(gripper).gripper_state, kGripperMoving);
  ASSERT_TRUE(wait_for_gripper_state(gripper, kGripperReached));
  EXPECT_FALSE(record(gripper).grasp_detected);
}

// Arm batches are PV here, so every MIT batch must be the gripper's own, with the gripper as its
// only entry.
TEST_F(Gripper, InPvModeTheGripperCycleSendsItsOwnBatchAndCountsAsTheFirstCommand) {
  add_arm(0, 2);
  void* gripper = add_gripper(0, 2.0F);
  create_enabled(TESSIMOR_CONTROL_MODE_PV);
  // Enabled alone does not mean running; the gripper command is what moves the runtime to RUNNING.
  EXPECT_EQ(runtime->state(), static_cast<std::uint32_t>(TESSIMOR_RUNTIME_STATE_ENABLED));
  set({command(gripper, 500.0F)});
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_RUNNING));
  // 1.32 rad is the position of opening 500.
  ASSERT_TRUE(wait_until([&] { return std::fabs(backend->position(gripper) - 1.32F) < 1e-5F; }));
  // The gripper cycle sees the arrival in one of its next periods.
  ASSERT_TRUE(wait_for_gripper_state(gripper, kGripperReached));
  for (const auto& batch : backend->batches()) {
    if (!batch.mit) continue;
    EXPECT_EQ(batch.mit_commands.size(), 1U);
    EXPECT_EQ(batch.mit_commands[0].motor, gripper);
  }
}

// With hardware_transition set, the worker skips its periods, so prepare_grippers runs only on
// this thread and its results can be checked step by step.
TEST_F(Gripper, AGripperFaultStatusStopsTheEvaluationAndFaultsTheRuntime) {
  add_arm(0, 2);
  void* first = add_gripper(0, 2.0F);
  add_arm(1, 2);
  void* second = add_gripper(1, 2.0F);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  run(TESSIMOR_CONTROL_MODE_MIT);
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });  // no worker periods
  std::vector<TessimorMitCommand> commands;
  std::string error;
  // Missing feedback is no failure: the gripper's last sent command is repeated.
  backend->set_state_valid(first, false);
  // Invalid feedback on the first gripper repeats its last command, counts one missed feedback,
  // and still evaluates the second gripper.
  ASSERT_TRUE(peer.prepare_grippers(SafetyRuntime::Clock::now(), commands, error)) << error;
  ASSERT_EQ(commands.size(), 2U);
  EXPECT_EQ(commands[0].motor, first);
  EXPECT_FLOAT_EQ(commands[0].position, 2.0F);
  // A reached target is driven with the moving gains of 8, not the hold gains.
  EXPECT_FLOAT_EQ(commands[0].kp, 8.0F);  // the moving gains of a reached target
  EXPECT_EQ(record(first).missed_feedback_count, 1U);
  EXPECT_EQ(commands[1].motor, second);
  backend->set_state_valid(first, true);
  backend->set_status(first, 5);
  // Fault status 5 fails the whole cycle: the error names the motor, the command list is emptied,
  // and the second gripper keeps its reached state.
  EXPECT_FALSE(peer.prepare_grippers(SafetyRuntime::Clock::now(), commands, error));
  EXPECT_EQ(error, "left/l-gripper: gripper motor fault status 5");
  EXPECT_TRUE(commands.empty());  // the later gripper is not evaluated in that cycle
  EXPECT_EQ(record(first).gripper_state, kGripperFaulted);
  EXPECT_EQ(record(second).gripper_state, kGripperReached);
  EXPECT_EQ(runtime->motor_presence("left/l-gripper"), TESSIMOR_PRESENCE_FAULTED);
  backend->set_status(first, 0);
  // Once the gripper is faulted, a status of 0 fails too, now as an unexpected disable.
  EXPECT_FALSE(peer.prepare_grippers(SafetyRuntime::Clock::now(), commands, error));
  EXPECT_EQ(error, "left/l-gripper: gripper unexpectedly disabled");

  // Releasing the transition lets the worker see the gripper fault and take the runtime to FAULT.
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });
  ASSERT_TRUE(wait_for_state(TESSIMOR_RUNTIME_STATE_FAULT));
}

// The stand-alone gripper cycle: a failed batch safe-stops, any other failure faults.
TEST_F(Gripper, StandAloneGripperFailures) {
  struct Case {
    const char* name;
    std::string send_error;
    std::uint32_t state;
    const char* reason;
  };
  // An empty send error is a failed batch and ends in SAFE_STOP; driver text ends in FAULT with
  // that text in the reason.
  for (const Case& c : {Case{"batch", "", TESSIMOR_RUNTIME_STATE_SAFE_STOP,
                             "gripper control send failed: gripper control batch failed"},
                        Case{"driver text", "bus off", TESSIMOR_RUNTIME_STATE_FAULT,
                             "gripper control fault: bus off"}}) {
    // Each case starts from a fresh fixture, since the first case leaves its runtime stopped.
    start_over();
    add_arm(0, 2);
    void* gripper = add_gripper(0, 2.0F);
    create_enabled(TESSIMOR_CONTROL_MODE_PV);
    run(TESSIMOR_CONTROL_MODE_PV);
    set({command(gripper, 500.0F)});
    // Arm batches are PV; only the gripper's MIT batch meets the failure. It is armed after the
    // command is taken, as the worker's gripper periods already send before it.
    backend->fail_sends(-1, c.send_error, true);
    ASSERT_TRUE(wait_until([&] { return runtime->state() == c.state; })) << c.name;
    // SAFE_STOP reports through safety_reason and FAULT through fault_reason.
    const std::string reason = c.state == TESSIMOR_RUNTIME_STATE_FAULT ? runtime->fault_reason()
                                                                       : runtime->safety_reason();
    // rfind(prefix, 0) == 0 checks that the reason starts with the expected text; more may follow.
    EXPECT_EQ(reason.rfind(c.reason, 0), 0U) << c.name << ": " << reason;
    // Sending is turned back on before the next case builds its runtime.
    backend->fail_sends(0);
  }
}

// After estop a grasped gripper keeps HOLDING, and the protective hold keeps sending its hold
// position of 0.92 with the hold gains.
TEST_F(Gripper, TheProtectiveHoldKeepsAGraspedGripperHeld) {
  add_arm(0, 2);
  void* gripper = add_gripper(0, 2.0F);
  backend->set_travel_limits(gripper, 1.0F, 2.64F);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  run(TESSIMOR_CONTROL_MODE_MIT);
  set({command(gripper, 0.0F, 100.0F)});
  ASSERT_TRUE(wait_for_gripper_state(gripper, kGripperHolding));
  runtime->estop();
  EXPECT_EQ(record(gripper).gripper_state, kGripperHolding);
  backend->clear_batches();
  // Waits up to five seconds for four batches sent after the estop.
  ASSERT_TRUE(backend->wait_for_batches(4, std::chrono::seconds(5)));
  bool held = false;
  for (const auto& batch : backend->batches()) {
    for (const auto& entry : batch.mit_commands) {
      if (entry.motor != gripper) continue;
      EXPECT_FLOAT_EQ(entry.position, 0.92F);
      EXPECT_FLOAT_EQ(entry.kp, 4.0F);
      EXPECT_FLOAT_EQ(entry.kd, 0.5F);
      held = true;
    }
  }
  EXPECT_TRUE(held);
  // A gripper that faults in the hold is dropped from it.
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = true; });  // no worker periods
  // Fault status 3 during the hold: send_gripper_hold still succeeds, but drops the gripper from
  // the hold list, records the error and marks it faulted.
  backend->set_status(gripper, 3);
  std::string error;
  EXPECT_TRUE(peer.send_gripper_hold(error)) << error;
  EXPECT_TRUE(peer.gripper_hold().empty());
  EXPECT_EQ(record(gripper).gripper_error, "safe-hold gripper motor fault");
  EXPECT_EQ(record(gripper).gripper_state, kGripperFaulted);
  peer.locked([&](SafetyRuntime&) { peer.hardware_transition() = false; });
}

// Raw MIT commands are refused for a negative kd, a NaN feedforward torque, an arm motor, and
// positions outside the gripper's 0 to 2.64 rad range.
TEST_F(Gripper, RawGripperCommandsAreCheckedLikeTheIntake) {
  add_arm(0, 2);
  void* left = add_gripper(0, 2.0F);
  add_arm(1, 2);
  void* right = add_gripper(1, 2.0F);
  create_enabled(TESSIMOR_CONTROL_MODE_MIT);
  struct Case {
    TessimorMitCommand command;
    const char* message;
  };
  for (const Case& c : {
           // Entry order is motor, position, velocity, kp, kd and feedforward torque.
           Case{{left, 1.0F, 0.0F, 1.0F, -0.1F, 0.0F}, "invalid gripper MIT command"},
           Case{{left, 1.0F, 0.0F, 1.0F, 0.1F, std::nanf("")}, "invalid gripper MIT command"},
           Case{{motor(0), 1.0F, 0.0F, 1.0F, 0.1F, 0.0F}, "command contains an unexpected motor"},
           Case{{left, 2.7F, 0.0F, 1.0F, 0.1F, 0.0F}, "joint command exceeds position limits"},
           Case{{left, -0.1F, 0.0F, 1.0F, 0.1F, 0.0F}, "joint command exceeds position limits"},
       }) {
    EXPECT_EQ(
        thrown_message<std::invalid_argument>([&] { runtime->submit_gripper_mit(&c.command, 1); }),
        c.message);
  }
  const TessimorMitCommand twice[] = {{left, 1.0F, 0.0F, 1.0F, 0.1F, 0.0F},
                                      {left, 1.0F, 0.0F, 1.0F, 0.1F, 0.0F}};
  // The same gripper twice is refused even when both entries are equal and valid.
  EXPECT_EQ(thrown_message<std::invalid_argument>([&] { runtime->submit_gripper_mit(twice, 2); }),
            "command contains duplicate motors");
  // One of two grippers, without gains, is sent at once and held. The grippers are taken out of
  // the gripper cycle, whose next period would replace the hold list. The raw batch is the one
  // recorded next when its send starts: the command transaction keeps the worker's sends out.
  SafetyRuntimeTestPeer peer(*runtime);
  peer.locked([&](SafetyRuntime&) {
    // Every gripper is made inactive, so no gripper period replaces the hold list set by the raw
    // command.
    for (MotorRecord& record : peer.motors()) record.gripper_active = false;
  });
  const std::thread::id submitter = std::this_thread::get_id();
  std::atomic<std::size_t> raw_batch{0};
  // The hook records batch_count at the start of this thread's send_mit, which is the index the
  // raw batch is stored under.
  backend->set_call_hook([&](const std::string& call) {
    if (call == "send_mit" && std::this_thread::get_id() == submitter) {
      raw_batch = backend->batch_count();
    }
  });
  // kp and kd are zero here; the batch still carries position 1.5, while the hold list entry gets
  // the hold kp of 4.
  const TessimorMitCommand one{right, 1.5F, 0.0F, 0.0F, 0.0F, 0.0F};
  runtime->submit_gripper_mit(&one, 1);
  backend->set_call_hook({});
  const FakeMotorBackend::Batch sent = backend->batches().at(raw_batch);
  ASSERT_EQ(sent.mit_commands.size(), 1U);
  EXPECT_EQ(sent.mit_commands[0].motor, right);
  EXPECT_FLOAT_EQ(sent.mit_commands[0].position, 1.5F);
  bool held = false;
  for (const auto& entry : peer.gripper_hold()) {
    if (entry.motor != right) continue;
    held = true;
    EXPECT_FLOAT_EQ(entry.position, 1.5F);
    EXPECT_FLOAT_EQ(entry.kp, 4.0F);
  }
  EXPECT_TRUE(held);
}

// A failed raw send holds the arms at their current positions while running. With no running arm
// command or with stale arm feedback, that hold cannot be built and the runtime faults.
TEST_F(Gripper, AFailedRawSendHoldsTheArmsOrFaults) {
  struct Case {
    const char* name;
    bool running;
    bool stale_arm;
    std::uint32_t state;
    const char* reason;
  };
  for (const Case& c :
       {Case{"running", true, false, TESSIMOR_RUNTIME_STATE_SAFE_HOLD,
             "gripper send failed: CAN down"},
        Case{"no command yet", false, false, TESSIMOR_RUNTIME_STATE_FAULT,
             "gripper send failed: CAN down; current-position hold unavailable: current-position "
             "hold requires a running arm command"},
        Case{"stale arm feedback", true, true, TESSIMOR_RUNTIME_STATE_FAULT,
             "gripper send failed: CAN down; current-position hold unavailable: left/l-joint2: "
             "current-position feedback exceeds maximum age"}}) {
    start_over();
    add_arm(0, 2);
    void* gripper = add_gripper(0, 2.0F);
    create_enabled(TESSIMOR_CONTROL_MODE_PV);
    if (c.running) run(TESSIMOR_CONTROL_MODE_PV);
    // Gives joint 2 a feedback age the runtime treats as over its maximum, which the expected
    // reason names.
    if (c.stale_arm) backend->set_feedback_age(motor(1), 150'000'000);
    // Only the raw send fails, never a worker period: it is armed at the start of the raw send,
    // inside the command transaction that keeps the worker's sends out.
    const std::thread::id submitter = std::this_thread::get_id();
    // exchange(false) arms the failure only on the first send_mit from this thread, so only one
    // send fails and no worker period is hit.
    std::atomic<bool> armed{true};
    backend->set_call_hook([&](const std::string& call) {
      if (call == "send_mit" && std::this_thread::get_id() == submitter && armed.exchange(false)) {
        backend->fail_sends(1, "CAN down");
      }
    });
    const TessimorMitCommand raw{gripper, 1.0F, 0.0F, 1.0F, 0.1F, 0.0F};
    // The caller sees the backend's error text unchanged; the state change is checked afterwards.
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { runtime->submit_gripper_mit(&raw, 1); }),
              "CAN down")
        << c.name;
    backend->set_call_hook({});
    EXPECT_EQ(runtime->state(), c.state) << c.name;
    const std::string reason = c.state == TESSIMOR_RUNTIME_STATE_FAULT ? runtime->fault_reason()
                                                                       : runtime->safety_reason();
    EXPECT_EQ(reason.rfind(c.reason, 0), 0U) << c.name << ": " << reason;
  }
}

}  // namespace
}  // namespace tessimor::test
