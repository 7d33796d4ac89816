// Where a motor stands after the commands sent since its last feedback, stated as motions.
#include "runtime/motor_position_estimate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessimor {
namespace {

struct Event {
  enum Kind { kFeedback, kPv, kMit, kHold };
  Kind kind;
  double at_s;
  float position;
  float velocity = 0.0F;  ///< feedback velocity, PV velocity limit or MIT velocity
  float kp = 0.0F;
  float kd = 0.0F;
  std::uint64_t count = 0;  ///< feedback number; 0: the next one
};
using Motion = std::vector<Event>;

constexpr double kPeriodS = 0.002;

using Reference = std::function<float(double)>;

Reference ramp(double velocity) {
  return [=](double t) { return static_cast<float>(velocity * t); };
}

Reference still(float position) {
  return [=](double) { return position; };
}

/// Events of `kind` every period from `from_s` up to `to_s`, at the positions `reference` gives.
Motion every_period(Event::Kind kind, double from_s, double to_s, const Reference& reference,
                    float velocity, float kp = 0.0F, float kd = 0.0F) {
  Motion motion;
  for (double t = from_s; t < to_s - 1e-9; t += kPeriodS) {
    motion.push_back({kind, t, reference(t), velocity, kp, kd});
  }
  return motion;
}

Motion steady(Event::Kind kind, double from_s, double to_s, float position, float velocity) {
  return every_period(kind, from_s, to_s, still(position), velocity);
}

Motion mit(double from_s, double to_s, const Reference& reference, float velocity, float kp,
           float kd) {
  return every_period(Event::kMit, from_s, to_s, reference, velocity, kp, kd);
}

Motion feedback(double at_s, float position, float velocity, std::uint64_t count = 0) {
  return {{Event::kFeedback, at_s, position, velocity, 0.0F, 0.0F, count}};
}

Motion operator+(Motion first, const Motion& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

/// Where the motor stands at `at_s` after `motion`, its feedback and MIT velocities in drive units
/// of `velocity_scale` rad/s each.
std::optional<float> position_after(Motion motion, double at_s, float velocity_scale) {
  // Events of one instant keep the order the case lists them in.
  std::stable_sort(motion.begin(), motion.end(),
                   [](const Event& a, const Event& b) { return a.at_s < b.at_s; });
  MotorPositionEstimate estimate;
  std::uint64_t count = 0;
  for (const Event& event : motion) {
    switch (event.kind) {
      case Event::kFeedback:
        count = event.count != 0 ? event.count : count + 1;
        estimate.observe_feedback(count, event.at_s, event.position, event.velocity,
                                  velocity_scale);
        break;
      case Event::kPv:
        estimate.send_pv(event.at_s, event.position, event.velocity);
        break;
      case Event::kMit:
        estimate.send_mit(event.at_s, event.position, event.velocity, event.kp, event.kd,
                          velocity_scale);
        break;
      case Event::kHold:
        estimate.hold_at(event.at_s, event.position);
        break;
    }
  }
  return estimate.position_at(at_s);
}

TEST(MotorPositionEstimate, FollowsTheCommandsSentSinceTheLastFeedback) {
  struct Case {
    const char* name;
    Motion motion;
    double at_s;
    std::optional<float> expected;
    float tolerance = 1e-4F;
    /// rad/s of the position per unit of the drive's velocity: the motion's feedback and MIT
    /// velocities are that many times the rates they stand for.
    float velocity_scale = 1.0F;
  };
  using enum Event::Kind;
  const float cap = kMitReferenceVelocityCap;
  // Drives whose velocity unit is 1/4.5 and 1/3 of a rad/s of the position (a right shoulder
  // joint and a wrist joint of the product).
  const float shoulder = 1.0F / 4.5F;
  const float wrist = 1.0F / 3.0F;
  const std::vector<Case> cases = {
      // PV: a drive moves toward its target at the velocity limit it was sent.
      {"PV: carried on at its velocity limit, then stopped by velocity 0",
       feedback(0.0, 0.0F, 2.0F) + steady(kPv, -0.1, 0.1, 1.5F, 2.0F) +
           steady(kPv, 0.1, 0.19, 1.5F, 0.0F),
       0.19, 0.2F},
      {"PV: quartered limits slow it down",
       feedback(0.0, 0.0F, 2.0F) + steady(kPv, -0.1, 0.1, 1.5F, 2.0F) +
           steady(kPv, 0.1, 0.19, 1.5F, 0.5F),
       0.19, 0.245F},
      {"PV: a target within reach is where it stops",
       feedback(0.0, 0.0F, 0.0F) + steady(kPv, 0.0, 0.19, 0.1F, 2.0F), 0.19, 0.1F},
      {"PV: commands before the feedback are already in it",
       steady(kPv, -0.5, 0.05, 1.5F, 2.0F) + feedback(0.0, 0.7F, 2.0F), 0.05, 0.8F},
      {"PV: each newer reply starts it again",
       steady(kPv, 0.0, 0.1, 1.5F, 2.0F) + every_period(kFeedback, 0.001, 0.05, ramp(1.0), 1.0F),
       0.1, 0.049F + 2.0F * 0.051F},
      // An age read a little later makes one reply look a little older or newer.
      {"PV: a repeated reply changes nothing",
       feedback(0.0, 0.0F, 2.0F, 7) + steady(kPv, 0.0, 0.1, 1.5F, 2.0F) +
           feedback(0.0001, 0.0F, 2.0F, 7) + feedback(-0.0001, 0.0F, 2.0F, 7),
       0.1, 0.2F},
      // MIT with stiffness: the motor follows its spring and damper.
      {"MIT: a moving reference and its velocity are followed, the lag closing",
       feedback(0.0, -0.05F, 2.5F) + mit(-0.1, 0.19, ramp(2.0), 2.0F, 15.0F, 0.8F), 0.19, 0.38F,
       0.005F},
      {"MIT: a velocity below the reference's own leaves a lag of kd / kp times the difference",
       feedback(0.0, 0.0F, 2.0F) + mit(-0.1, 0.19, ramp(2.0), 0.5F, 15.0F, 0.8F), 0.19,
       0.38F - 1.5F * 0.8F / 15.0F, 0.006F},
      {"MIT: a far reference is approached no faster than 200 deg/s",
       feedback(0.0, 0.2F, 2.0F) + mit(-0.1, 0.19, still(1.2F), 0.0F, 8.0F, 0.08F), 0.19,
       0.2F + 0.19F * cap},
      {"MIT: or than the fed-back speed where that is faster",
       feedback(0.0, 0.2F, 5.0F) + mit(-0.1, 0.19, still(1.2F), 0.0F, 8.0F, 0.08F), 0.19,
       0.2F + 0.19F * 5.0F},
      {"MIT: a reference that steps faster than that is followed as fast",
       feedback(0.0, 0.0F, 2.0F) + mit(-0.1, 0.19, ramp(5.0), 0.0F, 190.0F, 0.0F), 0.19, 0.94F,
       0.011F},
      {"MIT: a single jump of the reference is no such evidence",
       feedback(0.0, 0.0F, 0.0F) + mit(-0.1, 0.01, still(0.0F), 0.0F, 190.0F, 0.0F) +
           mit(0.01, 0.19, still(1.2F), 0.0F, 190.0F, 0.0F),
       0.19, 0.18F * cap},
      {"MIT: that reference is approached, not passed",
       feedback(0.0, 1.1F, 2.0F) + mit(-0.1, 0.19, still(1.2F), 0.0F, 8.0F, 0.08F), 0.19, 1.2F},
      {"MIT without stiffness: the position pulls it nowhere",
       feedback(0.0, 0.3F, 2.0F) + mit(0.0, 0.19, ramp(2.0), 2.0F, 0.0F, 1.0F), 0.19, 0.3F},
      // Feedback and MIT velocities in the drive's units, rates of the position times 1 / scale.
      {"MIT in drive units: a soft reference ramp with its own velocity is followed, not led",
       feedback(0.0, 0.0F, 2.3F / shoulder) +
           mit(-0.1, 0.19, ramp(2.3), 2.3F / shoulder, 15.0F, 0.8F),
       0.19, 2.3F * 0.19F, 0.005F, shoulder},
      {"MIT in drive units: a velocity below the reference's own leaves its lag in rates",
       feedback(0.0, 0.0F, 2.0F / wrist) + mit(-0.1, 0.19, ramp(2.0), 0.5F / wrist, 15.0F, 0.8F),
       0.19, 0.38F - 1.5F * 0.8F / 15.0F, 0.006F, wrist},
      {"MIT in drive units: a fed-back speed bounds the approach as speed times scale",
       feedback(0.0, 0.2F, 4.0F / shoulder) + mit(-0.1, 0.19, still(2.5F), 0.0F, 8.0F, 0.08F), 0.19,
       0.2F + 0.19F * 4.0F, 1e-4F, shoulder},
      {"MIT in drive units: a fed-back speed below 200 deg/s as a rate leaves the cap",
       feedback(0.0, 0.2F, 1.5F / shoulder) + mit(-0.1, 0.19, still(2.5F), 0.0F, 8.0F, 0.08F), 0.19,
       0.2F + 0.19F * cap, 1e-4F, shoulder},
      {"PV: a velocity limit is a rate of the position whatever the drive's velocity unit",
       feedback(0.0, 0.0F, 2.0F / wrist) + steady(kPv, -0.1, 0.1, 1.5F, 2.0F) +
           steady(kPv, 0.1, 0.19, 1.5F, 0.5F),
       0.19, 0.245F, 1e-4F, wrist},
      // Holds and the lack of feedback.
      {"a hold keeps it where it was prepared",
       feedback(0.0, 0.0F, 2.0F) + steady(kPv, 0.0, 0.05, 1.5F, 2.0F) + Motion{{kHold, 0.05, 0.1F}},
       0.5, 0.1F},
      {"a reply after the hold starts it again",
       feedback(0.0, 0.0F, 2.0F) + steady(kPv, 0.0, 0.05, 1.5F, 2.0F) +
           Motion{{kHold, 0.05, 0.1F}} + feedback(0.2, 0.12F, 0.0F),
       0.5, 0.12F},
      {"never heard from", steady(kPv, 0.0, 0.1, 1.5F, 2.0F), 0.1, std::nullopt},
      // A day without a command (a runtime left READY) is over in an instant.
      {"MIT: a motor left alone long has settled",
       feedback(0.0, 0.0F, 0.0F) + mit(0.0, 0.002, still(1.2F), 0.0F, 8.0F, 1.0F), 86400.0, 1.2F},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<float> position = position_after(c.motion, c.at_s, c.velocity_scale);
    ASSERT_EQ(position.has_value(), c.expected.has_value());
    if (position) {
      EXPECT_NEAR(*position, *c.expected, c.tolerance);
    }
  }
}

}  // namespace
}  // namespace tessimor
