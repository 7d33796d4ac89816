// Degraded paths over the simulated product: one side's bus goes silent or fails during a slow
// move, and the protective hold is checked as the motors feel it, by the frames they receive and
// the positions they reach.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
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

// Arrival times of the position-velocity frames `bus` received for `motor` since `since`.
std::vector<Clock::time_point> pv_frames_since(SimulatedMotorBus& bus, std::uint16_t motor,
                                               Clock::time_point since, float& last_velocity) {
  std::vector<Clock::time_point> times;
  for (const HostCommand& command : bus.command_history(motor)) {
    if (command.kind != HostFrameKind::kPosVel || command.time < since) continue;
    times.push_back(command.time);
    last_velocity = command.velocity;
  }
  return times;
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

    // Half a second of holds on the left.
    std::vector<Clock::time_point> holds;
    float hold_velocity = 0.0F;
    ASSERT_TRUE(wait_until(
        [&] {
          holds = pv_frames_since(handle.bus(0), kJoint1, stopped, hold_velocity);
          return holds.size() >= 50;
        },
        seconds(10)));
    // 10 ms apart; a resend lost every other time would leave 20 ms.
    EXPECT_LE(median_gap(holds), milliseconds(15));
    EXPECT_FLOAT_EQ(hold_velocity, 0.2F);
    EXPECT_EQ(handle.runtime().state(), c.state);

    for (unsigned side = 0; side < 2; ++side) {
      if (side == 1 && !c.right_held) continue;
      SCOPED_TRACE(side == 0 ? "left arm" : "right arm");
      EXPECT_LT(progress(start[side], at_stop[side], handle.bus(side).snapshot(kJoint1).position),
                0.01F);
    }
  }
}

}  // namespace
}  // namespace tessimor::test
