// Degraded paths over the simulated product: one side's bus goes silent or fails in the middle of
// a motion, and the protective hold is checked as the motors feel it, by the frames they receive
// and the positions they reach.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "abi/runtime_abi_fixture.h"
#include "product/vesko_tables.h"
#include "support/median_gap.h"
#include "support/wait_until.h"

namespace tessimor::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kJoint1 = 1;

// Joint 1 of each arm moves 1.5 rad at its full ordinary speed, so both arms are still under way,
// and fast, when the bus fails.
constexpr std::array<float, 14> kFarTargets = {1.5F, 0, 0, 0, 0, 0, 0, 1.5F, 0, 0, 0, 0, 0, 0};
constexpr float kFullSpeedPercent = 100.0F;

// Frames of `kind` that `bus` received for `motor` since `since`.
std::vector<HostCommand> frames_since(SimulatedMotorBus& bus, std::uint16_t motor,
                                      HostFrameKind kind, Clock::time_point since) {
  std::vector<HostCommand> frames;
  for (const HostCommand& command : bus.command_history(motor)) {
    if (command.kind == kind && command.time >= since) frames.push_back(command);
  }
  return frames;
}

// Waits for half a second of holds of `kind` on `motor` since `since` and checks that they came at
// the hold rate (100 Hz; a resend lost every other time would leave 20 ms); returns the last.
HostCommand expect_held_at_the_hold_rate(SimulatedMotorBus& bus, std::uint16_t motor,
                                         HostFrameKind kind, Clock::time_point since) {
  std::vector<HostCommand> holds;
  EXPECT_TRUE(wait_until(
      [&] {
        holds = frames_since(bus, motor, kind, since);
        return holds.size() >= 50;
      },
      seconds(10)));
  if (holds.empty()) return HostCommand{};
  std::vector<Clock::time_point> times;
  for (const HostCommand& hold : holds) times.push_back(hold.time);
  EXPECT_LE(median_gap(times), milliseconds(15));
  return holds.back();
}

// How far a motor went on along the move it was making: positive toward its target.
float progress(float start, float at_stop, float now) {
  return (now - at_stop) * (at_stop > start ? 1.0F : -1.0F);
}

// The product sets every motor's CAN timeout to 500 ms, after which a motor switches itself off
// and its arm drops, so the side that can still be reached must be held at the hold rate (100 Hz)
// whatever the other side does; and no held arm may go on toward the target of the move it was
// making, a target it has never been seen at.
TEST(RuntimeDegradedAbi, OneFailingSideLeavesTheOtherHeldAtTheHoldRateAndNoArmMovesOn) {
  struct Case {
    const char* name;
    std::function<void(SimulatedMotorBus&)> fail;
    std::uint32_t state;
    const char* reason;
    bool right_held;  // the right motors still receive the hold
  };
  const std::vector<Case> cases = {
      {"every reply on the right bus dropped",
       [](SimulatedMotorBus& bus) { bus.add_reply_rule({}); }, TESSIMOR_RUNTIME_STATE_SAFE_STOP,
       "feedback safety timeout: ", true},
      {"every send on the right bus failing",
       [](SimulatedMotorBus& bus) { bus.fail_sends(kEveryTime); }, TESSIMOR_RUNTIME_STATE_FAULT,
       "safe hold failed: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_PV);
    handle.enable();
    const std::array<float, 2> start = {handle.bus(0).snapshot(kJoint1).position,
                                        handle.bus(1).snapshot(kJoint1).position};
    ASSERT_EQ(
        tessimor_runtime_set_joint_pv(handle.get(), kFarTargets.data(), 14, kFullSpeedPercent), 0)
        << last_error();
    ASSERT_TRUE(wait_until(
        [&] { return std::fabs(handle.bus(1).snapshot(kJoint1).position - start[1]) > 0.1F; },
        seconds(10)));

    c.fail(handle.bus(1));
    ASSERT_TRUE(wait_until([&] { return handle.runtime().state() == c.state; }, seconds(10)))
        << handle.runtime().state();
    const Clock::time_point stopped = Clock::now();
    const std::array<float, 2> at_stop = {handle.bus(0).snapshot(kJoint1).position,
                                          handle.bus(1).snapshot(kJoint1).position};
    const std::string reason = c.state == TESSIMOR_RUNTIME_STATE_FAULT
                                   ? handle.runtime().fault_reason()
                                   : handle.runtime().safety_reason();
    EXPECT_EQ(reason.rfind(c.reason, 0), 0U) << reason;
    EXPECT_TRUE(handle.runtime().protective_hold_active());

    const HostCommand left_hold =
        expect_held_at_the_hold_rate(handle.bus(0), kJoint1, HostFrameKind::kPosVel, stopped);
    EXPECT_FLOAT_EQ(left_hold.velocity, 0.2F);
    EXPECT_EQ(handle.runtime().state(), c.state);

    for (unsigned side = 0; side < 2; ++side) {
      if (side == 1 && !c.right_held) continue;
      SCOPED_TRACE(side == 0 ? "left arm" : "right arm");
      EXPECT_LT(progress(start[side], at_stop[side], handle.bus(side).snapshot(kJoint1).position),
                0.01F);
    }
  }
}

constexpr std::size_t kArmJoints = 7;
using ArmPositions = std::array<float, kArmJoints>;

// Motor positions of one arm's joints 1 … 7 sampled over time, read back at any moment between two
// samples.
class ArmTrack {
 public:
  void sample(SimulatedMotorBus& bus) { samples_.emplace_back(Clock::now(), arm_positions(bus)); }
  Clock::time_point first_time() const { return samples_.front().first; }
  // Linear between the samples around `time`; the nearest sample outside them.
  float position_at(std::size_t joint, Clock::time_point time) const {
    auto after = std::find_if(samples_.begin(), samples_.end(),
                              [&](const auto& sample) { return sample.first >= time; });
    if (after == samples_.begin()) return after->second[joint];
    if (after == samples_.end()) return samples_.back().second[joint];
    const auto before = std::prev(after);
    const double span = std::chrono::duration<double>(after->first - before->first).count();
    const double part = std::chrono::duration<double>(time - before->first).count();
    return before->second[joint] + static_cast<float>(span > 0 ? part / span : 0.0) *
                                       (after->second[joint] - before->second[joint]);
  }

  static ArmPositions arm_positions(SimulatedMotorBus& bus) {
    ArmPositions positions{};
    for (std::size_t j = 0; j < kArmJoints; ++j) positions[j] = motor_of(bus, j).position;
    return positions;
  }
  static SimulatedMotorSnapshot motor_of(SimulatedMotorBus& bus, std::size_t joint) {
    return bus.snapshot(static_cast<std::uint16_t>(joint + 1));
  }

 private:
  std::vector<std::pair<Clock::time_point, ArmPositions>> samples_;
};

bool same_command(const HostCommand& a, const HostCommand& b) {
  return a.kind == b.kind && a.position == b.position && a.velocity == b.velocity && a.kp == b.kp &&
         a.kd == b.kd;
}

// The first frame of the hold `motor` receives now. The hold is resent unchanged at the hold
// rate, so it is the earliest frame of the unbroken run of frames equal to the last one. A joint
// that stood still may have received the same frame before the hold too; the run then reaches back
// to `since`, where that joint stood just as it did at the hold.
HostCommand first_hold_frame(SimulatedMotorBus& bus, std::uint16_t motor, HostFrameKind kind,
                             Clock::time_point since) {
  const std::vector<HostCommand> frames = frames_since(bus, motor, kind, since);
  if (frames.empty()) return HostCommand{};
  auto first = std::prev(frames.end());
  while (first != frames.begin() && same_command(*std::prev(first), frames.back())) --first;
  return *first;
}

// Logical targets of one arm that keep joints 1, 3, 5, 6 and 7 moving a long way, within both arms'
// limits and, mirrored by follow, the follower's.
constexpr ArmPositions kArmFar = {1.5F, 0, 1.5F, 0, 1.5F, 0.75F, 1.3F};

std::array<float, 14> both_arms(const ArmPositions& arm) {
  std::array<float, 14> joints{};
  std::copy(arm.begin(), arm.end(), joints.begin());
  std::copy(arm.begin(), arm.end(), joints.begin() + kArmJoints);
  return joints;
}

// A host that keeps sending while the motion runs; joined when the case is done.
using Host = std::jthread;
using StartMotion = std::function<Host(SimulatedRuntimeHandle&)>;

StartMotion ordinary_pv(float speed_percent) {
  return [speed_percent](SimulatedRuntimeHandle& handle) {
    EXPECT_EQ(
        tessimor_runtime_set_joint_pv(handle.get(), both_arms(kArmFar).data(), 14, speed_percent),
        0)
        << last_error();
    return Host{};
  };
}

StartMotion ordinary_mit(float speed_percent) {
  return [speed_percent](SimulatedRuntimeHandle& handle) {
    EXPECT_EQ(tessimor_runtime_set_joint_mit_fast_with_speed(
                  handle.get(), both_arms(kArmFar).data(), 14, speed_percent),
              0)
        << last_error();
    return Host{};
  };
}

// Left arm leads; the ordinary move given next is the leader's, the follower's entries are
// replaced by follow.
StartMotion follow(StartMotion leader_move) {
  return [leader_move](SimulatedRuntimeHandle& handle) {
    EXPECT_EQ(tessimor_runtime_start_bimanual_follow(handle.get(), 0), 0) << last_error();
    return leader_move(handle);
  };
}

// A quintic joint trajectory of both arms from where they stand to the far targets.
StartMotion quintic_trajectory(TessimorControlMode mode) {
  return [mode](SimulatedRuntimeHandle& handle) {
    EXPECT_NE(
        start_joint_trajectory(handle, mode, standing_positions(handle), both_arms(kArmFar), 1.2),
        0U);
    return Host{};
  };
}

// Two quintic joint trajectories, the second queued behind the first: 40 % of the way to the far
// targets, then on to them.
StartMotion queued_trajectories(TessimorControlMode mode) {
  return [mode](SimulatedRuntimeHandle& handle) {
    std::array<float, 14> waypoint = both_arms(kArmFar);
    for (float& position : waypoint) position *= 0.4F;
    EXPECT_NE(start_joint_trajectory(handle, mode, standing_positions(handle), waypoint, 0.8), 0U);
    EXPECT_NE(start_joint_trajectory(handle, mode, waypoint, both_arms(kArmFar), 1.0, true), 0U);
    return Host{};
  };
}

// Joint 1 of both arms 1.5 rad away at 4 rad/s, every other motor at its present position.
Host raw_pv_far_point(SimulatedRuntimeHandle& handle) {
  std::vector<TessimorPosVelCommand> commands;
  for (std::size_t i = 0; i < 14; ++i) {
    const float present = handle.bus(i / kArmJoints).snapshot(i % kArmJoints + 1).position;
    const bool far = i % kArmJoints == 0;
    commands.push_back(
        {handle.resources().arm_motors[i], far ? present + 1.5F : present, far ? 4.0F : 1.0F});
  }
  handle.runtime().submit_pos_vel_ex(commands.data(), 14, TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
  return Host{};
}

// A persistent raw MIT set: joint 1 of both arms at `joint1_offset` rad from `start` with `kp` and
// `kd`, every other motor held at `start` with the product's fast-follow gains.
void submit_raw_mit(SimulatedRuntimeHandle& handle, const std::array<float, 14>& start,
                    float joint1_offset, float kp, float kd) {
  std::vector<TessimorMitCommand> commands;
  for (std::size_t i = 0; i < 14; ++i) {
    const std::size_t j = i % kArmJoints;
    if (j == 0) {
      commands.push_back(
          {handle.resources().arm_motors[i], start[i] + joint1_offset, 0, kp, kd, 0});
    } else {
      commands.push_back({handle.resources().arm_motors[i], start[i], 0, kVeskoMitFastFollowKp[j],
                          kVeskoMitFastFollowKd[j], 0});
    }
  }
  handle.runtime().submit_mit_ex(commands.data(), 14, TESSIMOR_COMMAND_LIFETIME_PERSISTENT);
}

std::array<float, 14> present_positions(SimulatedRuntimeHandle& handle) {
  std::array<float, 14> positions{};
  for (std::size_t i = 0; i < 14; ++i) {
    positions[i] = handle.bus(i / kArmJoints).snapshot(i % kArmJoints + 1).position;
  }
  return positions;
}

// One raw MIT point 1.2 rad away that the host keeps sending, with soft gains.
Host raw_mit_far_point(SimulatedRuntimeHandle& handle) {
  submit_raw_mit(handle, present_positions(handle), 1.2F, 8.0F, 1.0F);
  return Host{};
}

// The host streams a ramp of raw MIT points at 2 rad/s, one every 5 ms, until the runtime refuses
// them at the safe stop.
Host raw_mit_ramp(SimulatedRuntimeHandle& handle) {
  const std::array<float, 14> start = present_positions(handle);
  const float kp = kVeskoMitFastFollowKp[0];
  const float kd = kVeskoMitFastFollowKd[0];
  submit_raw_mit(handle, start, 0.0F, kp, kd);
  return Host([&handle, start, kp, kd](std::stop_token stop) {
    const Clock::time_point began = Clock::now();
    while (!stop.stop_requested()) {
      const float elapsed_s = std::chrono::duration<float>(Clock::now() - began).count();
      try {
        submit_raw_mit(handle, start, std::min(2.0F * elapsed_s, 1.5F), kp, kd);
      } catch (const std::runtime_error&) {
        return;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
}

// A Cartesian line of the right arm's tool from home, at full speed.
Host cartesian_line(SimulatedRuntimeHandle& handle) {
  move_home(handle);
  EXPECT_EQ(tessimor_runtime_set_speed_percent(handle.get(), 100.0F), 0) << last_error();
  std::array<float, 6> target = pose_of(handle.get(), 1);
  target[1] += 0.15F;
  EXPECT_EQ(tessimor_runtime_move_linear(handle.get(), 1, nullptr, target.data()), 0)
      << last_error();
  return Host{};
}

constexpr float kHeldWithin = 0.1F;

struct SilentArmCase {
  std::string name;
  TessimorControlMode mode;
  unsigned silent_side;
  StartMotion start;
  // The arm's motors go silent one at a time, 40 ms apart, from joint 7 down, so that when the
  // first one's feedback goes stale the next ones' is already 60 and 20 ms old.
  bool staggered = false;
  // How far a joint of the silent arm has moved (motor rad) when its replies stop.
  float under_way = 0.2F;
  // How far from where a joint stood its hold may lie (rad), pulled back along its path; no hold
  // ever lies further on than `kHeldWithin`.
  float held_within = kHeldWithin;
};

void PrintTo(const SilentArmCase& c, std::ostream* out) { *out << c.name; }

// Where a hold frame reached each joint, what it held, and where the joint stood then.
struct JointHold {
  HostCommand frame;
  float stood = 0;      // rad
  float shift = 0;      // rad, hold − stood; − pulled back along the joint's path, + carried on
  float path_sign = 1;  // +1 when the joint was moving up, −1 down
};

std::string describe(const std::array<JointHold, kArmJoints>& holds, const ArmPositions& rest) {
  std::ostringstream text;
  text << std::fixed << std::setprecision(3);
  for (std::size_t j = 0; j < kArmJoints; ++j) {
    text << "j" << j + 1 << " shift " << holds[j].shift << " rest "
         << (rest[j] - holds[j].stood) * holds[j].path_sign << (j + 1 < kArmJoints ? "; " : "");
  }
  return text.str();
}

class SilentArm : public ::testing::TestWithParam<SilentArmCase> {};

// A bus whose replies stop in the middle of a motion leaves its arm's motors running on the last
// commands for up to a feedback age before the safe stop; the protective hold must hold every
// joint about where it then stands, neither pulled back to where it was last heard from nor
// carried on toward a target it never reached, and the other arm stays held at the hold rate.
TEST_P(SilentArm, IsHeldWhereItStoodWhenItsHoldArrivedAndRestsThere) {
  const SilentArmCase& c = GetParam();
  SimulatedRuntimeHandle handle(c.mode);
  handle.enable();
  const HostFrameKind kind =
      c.mode == TESSIMOR_CONTROL_MODE_PV ? HostFrameKind::kPosVel : HostFrameKind::kMit;
  SimulatedMotorBus& silent = handle.bus(c.silent_side);
  SimulatedMotorBus& other = handle.bus(1 - c.silent_side);

  const Host host = c.start(handle);
  const ArmPositions start = ArmTrack::arm_positions(silent);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(wait_until(
      [&] {
        const ArmPositions now = ArmTrack::arm_positions(silent);
        for (std::size_t j = 0; j < kArmJoints; ++j) {
          if (std::fabs(now[j] - start[j]) > c.under_way) return true;
        }
        return false;
      },
      seconds(10)));

  // The arm is tracked from here on, so that where each joint stood when its first hold frame
  // arrived is known however late this thread runs.
  ArmTrack track;
  track.sample(silent);
  const auto stopped_state = [&] {
    const std::uint32_t state = handle.runtime().state();
    return state == TESSIMOR_RUNTIME_STATE_SAFE_STOP || state == TESSIMOR_RUNTIME_STATE_SAFE_HOLD ||
           state == TESSIMOR_RUNTIME_STATE_FAULT;
  };
  if (c.staggered) {
    for (std::uint16_t motor = kArmJoints; motor >= 1; --motor) {
      silent.add_reply_rule({.motor_id = motor});
      // Paced by the test itself: the gap between two motors going silent is the case.
      const Clock::time_point next = Clock::now() + milliseconds(40);
      wait_until(
          [&] {
            track.sample(silent);
            return Clock::now() >= next;
          },
          seconds(1));
    }
  } else {
    silent.add_reply_rule({});
  }
  ASSERT_TRUE(wait_until(
      [&] {
        track.sample(silent);
        return stopped_state();
      },
      seconds(10)))
      << handle.runtime().state();
  const Clock::time_point stopped = Clock::now();
  // Every joint's hold has gone out several times before it is read.
  ASSERT_TRUE(wait_until(
      [&] {
        track.sample(silent);
        for (std::uint16_t motor = 1; motor <= kArmJoints; ++motor) {
          if (frames_since(silent, motor, kind, stopped).size() < 5) return false;
        }
        return true;
      },
      seconds(10)));

  std::array<JointHold, kArmJoints> holds{};
  Clock::time_point first_hold = stopped;
  for (std::size_t j = 0; j < kArmJoints; ++j) {
    JointHold& hold = holds[j];
    hold.frame =
        first_hold_frame(silent, static_cast<std::uint16_t>(j + 1), kind, track.first_time());
    hold.stood = track.position_at(j, hold.frame.time);
    hold.path_sign = hold.stood < start[j] ? -1.0F : 1.0F;
    hold.shift = (hold.frame.position - hold.stood) * hold.path_sign;
    first_hold = std::min(first_hold, hold.frame.time);
    if (kind == HostFrameKind::kMit) {
      EXPECT_NEAR(hold.frame.kp, 5.0F, 0.2F) << "joint " << j + 1;  // the hold gains
    }
  }

  expect_held_at_the_hold_rate(other, kJoint1, kind, stopped);
  std::vector<Clock::time_point> other_times;
  for (const HostCommand& frame : frames_since(other, kJoint1, kind, stopped)) {
    other_times.push_back(frame.time);
  }
  const double other_gap_ms =
      std::chrono::duration<double, std::milli>(median_gap(other_times)).count();

  // The hold's soft gains may let a moving joint swing past and back for a while; once the arm
  // has rung out it rests where it is held.
  EXPECT_TRUE(wait_until(
      [&] {
        if (Clock::now() - first_hold < seconds(3)) return false;
        for (std::size_t j = 0; j < kArmJoints; ++j) {
          if (std::fabs(ArmTrack::motor_of(silent, j).velocity) >= 0.01F) return false;
        }
        return true;
      },
      seconds(30)));
  const ArmPositions rest = ArmTrack::arm_positions(silent);
  const std::uint32_t state = handle.runtime().state();

  const std::string shifts = describe(holds, rest);
  RecordProperty("shifts", shifts);
  RecordProperty("other_arm_hold_gap_ms", std::to_string(other_gap_ms));
  for (std::size_t j = 0; j < kArmJoints; ++j) {
    EXPECT_NEAR(holds[j].frame.position, holds[j].stood, c.held_within)
        << "held away from where joint " << j + 1 << " stood; " << shifts;
    EXPECT_LE(holds[j].shift, kHeldWithin)
        << "joint " << j + 1 << " held on toward where it was sent; " << shifts;
    EXPECT_NEAR(rest[j], holds[j].stood, c.held_within)
        << "joint " << j + 1 << " rests away from where it stood; " << shifts;
  }
  EXPECT_EQ(state, TESSIMOR_RUNTIME_STATE_SAFE_STOP);
}

INSTANTIATE_TEST_SUITE_P(
    RuntimeDegradedAbi, SilentArm,
    ::testing::Values(
        SilentArmCase{"PvOrdinaryMoveAtFullSpeed", TESSIMOR_CONTROL_MODE_PV, 1, ordinary_pv(100)},
        SilentArmCase{"PvRawFarPoint", TESSIMOR_CONTROL_MODE_PV, 1, raw_pv_far_point},
        SilentArmCase{"PvQuinticTrajectory", TESSIMOR_CONTROL_MODE_PV, 1,
                      quintic_trajectory(TESSIMOR_CONTROL_MODE_PV), false, 0.6F},
        SilentArmCase{"PvCartesianLine", TESSIMOR_CONTROL_MODE_PV, 1, cartesian_line, false, 0.1F},
        SilentArmCase{"PvFollowFollowerSilent", TESSIMOR_CONTROL_MODE_PV, 1,
                      follow(ordinary_pv(100))},
        SilentArmCase{"PvFollowLeaderSilent", TESSIMOR_CONTROL_MODE_PV, 0,
                      follow(ordinary_pv(100))},
        SilentArmCase{"MitOrdinaryMove", TESSIMOR_CONTROL_MODE_MIT, 1, ordinary_mit(40)},
        SilentArmCase{"MitQuinticTrajectory", TESSIMOR_CONTROL_MODE_MIT, 1,
                      quintic_trajectory(TESSIMOR_CONTROL_MODE_MIT), false, 0.6F},
        // DEGRADED quarters the reference's steps and the torque limits of ordinary moves, and an
        // arm moving fast under stiff gains, which lags a reference stepping at 5 rad/s, runs on
        // past it for a while: its inertia, which a hold worked out from the gains alone cannot
        // see. It is held short along its path, never further on.
        SilentArmCase{"MitOrdinaryMoveAtFullSpeed", TESSIMOR_CONTROL_MODE_MIT, 1, ordinary_mit(100),
                      false, 0.2F, 0.4F},
        SilentArmCase{"MitFollowFollowerSilent", TESSIMOR_CONTROL_MODE_MIT, 1,
                      follow(ordinary_mit(40))},
        SilentArmCase{"MitFollowLeaderSilent", TESSIMOR_CONTROL_MODE_MIT, 0,
                      follow(ordinary_mit(40))},
        SilentArmCase{"MitFollowJointsSilent40msApart", TESSIMOR_CONTROL_MODE_MIT, 1,
                      follow(ordinary_mit(40)), true},
        SilentArmCase{"MitRawRamp", TESSIMOR_CONTROL_MODE_MIT, 1, raw_mit_ramp},
        SilentArmCase{"MitRawFarPoint", TESSIMOR_CONTROL_MODE_MIT, 1, raw_mit_far_point},
        // Joint 1 has moved 0.6 rad by the end of the first trajectory: the replies stop in the
        // second.
        SilentArmCase{"MitSecondQueuedTrajectory", TESSIMOR_CONTROL_MODE_MIT, 1,
                      queued_trajectories(TESSIMOR_CONTROL_MODE_MIT), false, 0.9F}),
    [](const ::testing::TestParamInfo<SilentArmCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tessimor::test
