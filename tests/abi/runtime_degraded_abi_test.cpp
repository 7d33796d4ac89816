// Degraded paths over the simulated product: one side's bus goes silent or fails during a slow
// move, and the protective hold is checked as the motors feel it, by the frames they receive and
// the positions they reach.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "abi/runtime_abi_fixture.h"
#include "support/median_gap.h"
#include "support/wait_until.h"

namespace tessimor::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kJoint1 = 1;

// Joint 1 of each arm moves 1.5 rad at a tenth of its ordinary speed (about 0.3 rad/s), so both
// arms are still under way when the bus fails.
constexpr std::array<float, 14> kFarTargets = {1.5F, 0, 0, 0, 0, 0, 0, 1.5F, 0, 0, 0, 0, 0, 0};
constexpr float kSlowSpeedPercent = 10.0F;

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
        tessimor_runtime_set_joint_pv(handle.get(), kFarTargets.data(), 14, kSlowSpeedPercent), 0)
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

// The move's MIT gains stay above this even in DEGRADED; the hold's are far below it.
constexpr float kMoveKpAtLeast = 20.0F;

// Positions of joint 1 on one bus sampled over time, read back at any moment between two samples.
class Track {
 public:
  void sample(SimulatedMotorBus& bus) {
    const float position = bus.snapshot(kJoint1).position;
    samples_.emplace_back(Clock::now(), position);
  }
  Clock::time_point first_time() const { return samples_.front().first; }
  // Linear between the samples around `time`; the nearest sample outside them.
  float position_at(Clock::time_point time) const {
    auto after = std::find_if(samples_.begin(), samples_.end(),
                              [&](const auto& sample) { return sample.first >= time; });
    if (after == samples_.begin()) return after->second;
    if (after == samples_.end()) return samples_.back().second;
    const auto before = std::prev(after);
    const double span = std::chrono::duration<double>(after->first - before->first).count();
    const double part = std::chrono::duration<double>(time - before->first).count();
    return before->second +
           static_cast<float>(span > 0 ? part / span : 0.0) * (after->second - before->second);
  }

 private:
  std::vector<std::pair<Clock::time_point, float>> samples_;
};

// An MIT move steps its reference every period whether or not replies come back, so an arm whose
// replies are lost goes on moving until the safe stop. Its hold must keep it about where it then
// stands, not pull it back to where it was last seen; the other arm stays held at the hold rate.
TEST(RuntimeDegradedAbi, InMitASilentArmIsHeldWhereItStoodAtTheSafeStop) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_MIT);
  handle.enable();
  SimulatedMotorBus& right = handle.bus(1);
  const float start = right.snapshot(kJoint1).position;
  ASSERT_EQ(
      tessimor_runtime_set_joint_mit_fast_with_speed(handle.get(), kFarTargets.data(), 14, 40.0F),
      0)
      << last_error();
  ASSERT_TRUE(wait_until([&] { return std::fabs(right.snapshot(kJoint1).position - start) > 0.2F; },
                         seconds(10)));

  // The shoulder is tracked from here on, so that where it stood when its first hold frame
  // arrived is known however late this thread runs.
  Track track;
  right.add_reply_rule({});
  ASSERT_TRUE(wait_until(
      [&] {
        track.sample(right);
        return handle.runtime().state() == TESSIMOR_RUNTIME_STATE_SAFE_STOP;
      },
      seconds(10)))
      << handle.runtime().state();
  HostCommand first_hold;
  ASSERT_TRUE(wait_until(
      [&] {
        track.sample(right);
        for (const HostCommand& frame :
             frames_since(right, kJoint1, HostFrameKind::kMit, track.first_time())) {
          if (frame.kp >= kMoveKpAtLeast) continue;
          first_hold = frame;
          return true;
        }
        return false;
      },
      seconds(10)));
  const Clock::time_point stopped = first_hold.time;
  const float at_stop = track.position_at(stopped);
  EXPECT_GT(std::fabs(at_stop - start), 0.3F);  // it went on after its replies were lost

  expect_held_at_the_hold_rate(handle.bus(0), kJoint1, HostFrameKind::kMit, stopped);
  const HostCommand right_hold =
      expect_held_at_the_hold_rate(right, kJoint1, HostFrameKind::kMit, stopped);
  EXPECT_NEAR(right_hold.kp, 5.0F, 0.2F);  // the hold gains, as the frame encodes them
  EXPECT_NEAR(right_hold.position, at_stop, 0.05F);
  // The hold's soft gains let the moving shoulder swing past and back for a while; once it has
  // rung out it rests at the hold.
  ASSERT_TRUE(wait_until(
      [&] {
        return Clock::now() - stopped > seconds(3) &&
               std::fabs(right.snapshot(kJoint1).velocity) < 0.01F;
      },
      seconds(20)));
  EXPECT_NEAR(right.snapshot(kJoint1).position, at_stop, 0.05F);
  EXPECT_EQ(handle.runtime().state(), TESSIMOR_RUNTIME_STATE_SAFE_STOP);
}

}  // namespace
}  // namespace tessimor::test
