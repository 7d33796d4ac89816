// The simulated product as a host meets it through the C interface: feedback in the product's
// units, drives that report the motion they make, arms with weight and joints with stops. What
// passes here is what the robot would do.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "abi/runtime_abi_fixture.h"
#include "model/robot_model.h"
#include "product/vesko_tables.h"
#include "support/wait_until.h"

namespace tessimor::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using Joints = std::array<float, 14>;

// One reading of both arms: steady-clock time (s), logical positions (rad) and velocities (rad/s).
struct Reading {
  double time_s = 0;
  Joints q{};
  Joints dq{};
};

TessimorProductState product_state(TessimorRuntime* handle) {
  TessimorProductState state{};
  state.struct_size = sizeof(state);
  EXPECT_EQ(tessimor_runtime_get_state(handle, &state), 0) << last_error();
  return state;
}

Reading read_arms(TessimorRuntime* handle) {
  const TessimorProductState state = product_state(handle);
  Reading reading;
  // The time of the feedback itself, not of this call, so that a late reader measures no motion
  // that was not there.
  reading.time_s = static_cast<double>(state.oldest_feedback_time_ns) * 1e-9;
  for (std::size_t i = 0; i < 14; ++i) {
    reading.q[i] = state.arms[i / 7].position[i % 7];
    reading.dq[i] = state.arms[i / 7].velocity[i % 7];
  }
  return reading;
}

// Readings of both arms every few milliseconds for `duration`.
std::vector<Reading> record(TessimorRuntime* handle, std::chrono::milliseconds duration) {
  std::vector<Reading> readings;
  const auto end = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < end) {
    const Reading reading = read_arms(handle);
    if (readings.empty() || reading.time_s > readings.back().time_s) readings.push_back(reading);
    std::this_thread::sleep_for(milliseconds(3));
  }
  return readings;
}

// Compares, joint by joint, the mean reported velocity with the rate of the reported position
// over every window of about `window_s` in which the joint moved steadily at 0.2 rad/s or more
// (its rate over each half within 5 % of the other). Returns the worst relative difference of
// each joint; a joint that never moved steadily gets NaN.
Joints worst_velocity_error(const std::vector<Reading>& readings, double window_s) {
  Joints worst;
  worst.fill(NAN);
  for (std::size_t first = 0; first < readings.size(); ++first) {
    std::size_t last = first;
    while (last + 1 < readings.size() &&
           readings[last].time_s - readings[first].time_s < window_s) {
      ++last;
    }
    const double span = readings[last].time_s - readings[first].time_s;
    if (span < 0.9 * window_s || span > 1.5 * window_s) continue;
    const std::size_t middle = (first + last) / 2;
    for (std::size_t j = 0; j < 14; ++j) {
      const auto rate = [&](std::size_t a, std::size_t b) {
        return (readings[b].q[j] - readings[a].q[j]) / (readings[b].time_s - readings[a].time_s);
      };
      const double whole = rate(first, last);
      if (!(std::fabs(whole) >= 0.2) ||
          std::fabs(rate(first, middle) - rate(middle, last)) > 0.05 * std::fabs(whole)) {
        continue;
      }
      double reported = 0;  // the velocity's mean over the window, trapezoidal
      for (std::size_t k = first; k < last; ++k) {
        reported += 0.5 * (readings[k].dq[j] + readings[k + 1].dq[j]) *
                    (readings[k + 1].time_s - readings[k].time_s);
      }
      reported /= span;
      const auto error = static_cast<float>(std::fabs(reported - whole) / std::fabs(whole));
      worst[j] = std::isnan(worst[j]) ? error : std::max(worst[j], error);
    }
  }
  return worst;
}

// The control trace's time and its `kind` columns ("actual" or "planned") as readings.
std::vector<Reading> trace_readings(const std::filesystem::path& path, const std::string& kind) {
  std::ifstream file(path);
  std::string line;
  std::getline(file, line);
  std::map<std::string, std::size_t> column;
  {
    std::stringstream header(line);
    std::string name;
    for (std::size_t index = 0; std::getline(header, name, ','); ++index) column[name] = index;
  }
  std::vector<Reading> readings;
  while (std::getline(file, line)) {
    std::vector<std::string> cells;
    std::stringstream row(line);
    for (std::string cell; std::getline(row, cell, ',');) cells.push_back(cell);
    Reading reading;
    reading.time_s = std::stod(cells.at(column.at("timestamp_ns"))) * 1e-9;
    for (std::size_t i = 0; i < 14; ++i) {
      const std::string role = (i < 7 ? "l-joint" : "r-joint") + std::to_string(i % 7 + 1);
      reading.q[i] = std::stof(cells.at(column.at(kind + "_q_" + role)));
      reading.dq[i] = std::stof(cells.at(column.at(kind + "_dq_" + role)));
    }
    readings.push_back(reading);
  }
  return readings;
}

// A handle whose runtime writes its control trace to a fresh file of the test's temporary folder.
class TracedHandle {
 public:
  TracedHandle(TessimorControlMode mode, SimulatedVeskoOptions options, const std::string& name)
      : path_(std::filesystem::path(testing::TempDir()) / (name + ".csv")) {
    std::filesystem::remove(path_);
    ::setenv("TESSIMOR_RUNTIME_CONTROL_TRACE", path_.c_str(), 1);
    handle_.emplace(mode, options);
    ::unsetenv("TESSIMOR_RUNTIME_CONTROL_TRACE");
  }

  SimulatedRuntimeHandle& handle() { return *handle_; }
  /// Disconnects, which writes the trace, and reads its `kind` columns.
  std::vector<Reading> trace(const std::string& kind) {
    EXPECT_EQ(tessimor_runtime_disconnect(handle_->get()), 0) << last_error();
    return trace_readings(path_, kind);
  }

 private:
  std::filesystem::path path_;
  std::optional<SimulatedRuntimeHandle> handle_;
};

// The 14 values, two decimals each.
std::string describe(const Joints& values) {
  std::ostringstream text;
  text.precision(2);
  for (const float value : values) text << std::fixed << value << " ";
  return text.str();
}

// Targets `offset` rad from home on every joint, toward the middle of each joint's range.
Joints away_from_home(float offset) {
  Joints target = kHome;
  for (std::size_t i = 0; i < 14; ++i) {
    const float middle = 0.5F * (kLower[i] + kUpper[i]);
    target[i] += kHome[i] < middle ? offset : -offset;
  }
  return target;
}

// Moves both arms home in MIT and waits until every joint is within `tolerance` of it.
void move_home_in_mit(SimulatedRuntimeHandle& handle, float tolerance) {
  ASSERT_EQ(tessimor_runtime_set_joint_mit_fast_with_speed(handle.get(), kHome.data(), 14, 40.0F),
            0)
      << last_error();
  ASSERT_TRUE(wait_until(
      [&] {
        const Reading now = read_arms(handle.get());
        for (std::size_t i = 0; i < 14; ++i) {
          if (!(std::fabs(now.q[i] - kHome[i]) < tolerance)) return false;
        }
        return true;
      },
      seconds(20)));
}

// Waits until no joint moves faster than 0.005 rad/s.
void wait_still(SimulatedRuntimeHandle& handle) {
  ASSERT_TRUE(wait_until(
      [&] {
        const Reading now = read_arms(handle.get());
        for (const float v : now.dq) {
          if (!(std::fabs(v) < 0.005F)) return false;
        }
        return true;
      },
      seconds(20)));
}

// The largest distance (rad) each joint moved from `from` over the readings.
Joints drift(const Joints& from, const std::vector<Reading>& readings) {
  Joints largest{};
  for (const Reading& reading : readings) {
    for (std::size_t i = 0; i < 14; ++i) {
      largest[i] = std::max(largest[i], std::fabs(reading.q[i] - from[i]));
    }
  }
  return largest;
}
constexpr SimulatedVeskoOptions kWeighted{.with_weight = true};

// Waits until gravity compensation is in `phase` (TessimorGravityPhase numbers: 0 off, 2 steady).
void wait_for_gravity_phase(SimulatedRuntimeHandle& handle, std::uint32_t phase) {
  ASSERT_TRUE(wait_until(
      [&] {
        TessimorGravityCompensationStatus status{};
        status.struct_size = sizeof(status);
        EXPECT_EQ(tessimor_runtime_get_gravity_compensation_status(handle.get(), &status), 0)
            << last_error();
        return status.phase == phase;
      },
      seconds(10)));
}

// Enables both arms in MIT, brings them home, and starts gravity compensation once they stand
// still there; returns where they stood when it started.
Joints float_at_home(SimulatedRuntimeHandle& handle) {
  handle.enable();
  move_home_in_mit(handle, 0.05F);
  wait_still(handle);
  const Joints start = read_arms(handle.get()).q;
  EXPECT_EQ(tessimor_runtime_start_gravity_compensation(handle.get(), nullptr), 0) << last_error();
  return start;
}

class ReportedVelocity : public ::testing::TestWithParam<TessimorControlMode> {};

// A joint trajectory of both arms from where they stand near home that speeds every joint up to
// `speed` (rad/s, toward the middle of its range) over `ramp_s`, runs at that speed for `cruise_s`
// and slows to a stop over another `ramp_s`.
std::uint64_t start_cruise(SimulatedRuntimeHandle& handle, TessimorControlMode mode, float speed,
                           double ramp_s, double cruise_s) {
  constexpr std::uint32_t kAllJoints = (1U << 14) - 1;
  const Joints direction = away_from_home(1.0F);
  std::vector<NativeTrajectoryWaypoint> waypoints(4);
  const double times[] = {0, ramp_s, ramp_s + cruise_s, 2 * ramp_s + cruise_s};
  const double distances[] = {0, speed * ramp_s / 2, speed * (ramp_s / 2 + cruise_s),
                              speed * (ramp_s + cruise_s)};
  const float speeds[] = {0, speed, speed, 0};
  const Joints start = standing_positions(handle);
  for (std::size_t k = 0; k < waypoints.size(); ++k) {
    NativeTrajectoryWaypoint& point = waypoints[k];
    point.time_s = times[k];
    for (std::size_t i = 0; i < 14; ++i) {
      const float sign = direction[i] > kHome[i] ? 1.0F : -1.0F;
      point.positions.push_back(start[i] + sign * static_cast<float>(distances[k]));
      point.velocities.push_back(sign * speeds[k]);
    }
    point.accelerations.assign(14, 0.0F);
    point.velocity_mask = kAllJoints;
    point.acceleration_mask = kAllJoints;
  }
  return start_joint_trajectory(handle, mode, std::move(waypoints));
}

// Every joint moving steadily reports, in the product state and in the control trace, the
// velocity at which its reported position moves: a joint trajectory of both arms that cruises,
// which the trace records joint by joint.
TEST_P(ReportedVelocity, IsTheRateOfTheReportedPosition) {
  const TessimorControlMode mode = GetParam();
  TracedHandle traced(mode, kWeighted, "velocity_trace_" + std::to_string(mode));
  SimulatedRuntimeHandle& handle = traced.handle();
  handle.enable();
  if (mode == TESSIMOR_CONTROL_MODE_PV) {
    move_home(handle);
  } else {
    move_home_in_mit(handle, 0.05F);
  }
  wait_still(handle);

  ASSERT_NE(start_cruise(handle, mode, 0.4F, 0.5, 1.5), 0U);
  const std::vector<Reading> readings = record(handle.get(), milliseconds(2800));
  // Windows long enough that a reading's lateness, tens of milliseconds under a sanitizer on a
  // loaded host, cannot pass for a change of speed.
  const Joints state_error = worst_velocity_error(readings, 0.8);
  const Joints trace_error = worst_velocity_error(traced.trace("actual"), 0.8);
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_LE(state_error[i], 0.1F) << "product state, joint " << i;
    EXPECT_LE(trace_error[i], 0.1F) << "control trace, joint " << i;
  }
  RecordProperty("worst_state_error", describe(state_error));
  RecordProperty("worst_trace_error", describe(trace_error));
}

INSTANTIATE_TEST_SUITE_P(SimulatedProduct, ReportedVelocity,
                         ::testing::Values(TESSIMOR_CONTROL_MODE_PV, TESSIMOR_CONTROL_MODE_MIT),
                         [](const ::testing::TestParamInfo<TessimorControlMode>& info) {
                           return info.param == TESSIMOR_CONTROL_MODE_PV ? "Pv" : "Mit";
                         });

// Both arms 0.1 rad inside every joint's range, at its lower end or at its upper end.
Joints range_end(bool upper) {
  Joints positions{};
  for (std::size_t i = 0; i < 14; ++i) positions[i] = upper ? kUpper[i] - 0.1F : kLower[i] + 0.1F;
  return positions;
}

// Moves both arms to `target` with an ordinary PV command at `speed_percent`, waits until every
// joint is there and returns the largest speed (rad/s) each joint reported on the way. A reader
// that runs late may miss the fastest moment, never add to it.
Joints move_pv(SimulatedRuntimeHandle& handle, const Joints& target, float speed_percent) {
  Joints peak{};
  EXPECT_EQ(tessimor_runtime_set_joint_pv(handle.get(), target.data(), 14, speed_percent), 0)
      << last_error();
  EXPECT_TRUE(wait_until(
      [&] {
        const Reading now = read_arms(handle.get());
        bool arrived = true;
        for (std::size_t i = 0; i < 14; ++i) {
          peak[i] = std::max(peak[i], std::fabs(now.dq[i]));
          arrived = arrived && std::fabs(now.q[i] - target[i]) < 0.005F;
        }
        return arrived;
      },
      seconds(30)));
  return peak;
}

// What each joint's drive has been sent as PV velocity limits (rad/s) with `target` (logical
// rad) as its position, as the bus recorded them: the largest, and the largest rise from one
// frame to the next. Clears the record.
struct LimitsSent {
  Joints largest{};
  Joints largest_rise{};
};
LimitsSent pv_limits_sent(SimulatedRuntimeHandle& handle, const Joints& target) {
  LimitsSent sent;
  for (std::size_t i = 0; i < 14; ++i) {
    const float position = target[i] * handle.resources().joints[i].direction;
    std::optional<float> previous;
    for (const HostCommand& command : handle.bus(i / 7).command_history(i % 7 + 1)) {
      if (command.kind != HostFrameKind::kPosVel || command.position != position) continue;
      const float limit = std::fabs(command.velocity);
      sent.largest[i] = std::max(sent.largest[i], limit);
      if (previous) sent.largest_rise[i] = std::max(sent.largest_rise[i], limit - *previous);
      previous = limit;
    }
  }
  for (unsigned side = 0; side < 2; ++side) handle.bus(side).clear_observations();
  return sent;
}

// An ordinary PV move runs every joint of either arm at the speed its settings allow, whatever
// the joint's drive units: its product maximum, a speed percent of it, or the host's maximum
// speed. Each drive is sent no more than that speed as its limit, and no joint reports moving
// faster. Every move crosses each joint's range; at the host's maximum of 1 rad/s, which every
// joint reaches within a tenth of its range, each drive is sent that very speed. Under the host's
// maximum acceleration a limit rises by no more than that acceleration over a 500 Hz period.
// (The profile steps once a period, so on a host that runs the periods late it speeds up less per
// second and may brake before a product maximum it would otherwise just reach.)
TEST(SimulatedProductWeight, OrdinaryPvMovesRunAtTheSpeedTheirSettingsAllow) {
  struct Case {
    float max_speed;         // rad/s, 0 for the product's table
    float percent;
    float max_acceleration;  // rad/s², 0 for the product's table
  };
  const Case cases[] = {
      {0.0F, 100.0F, 0.0F}, {0.0F, 40.0F, 0.0F}, {1.0F, 100.0F, 0.0F}, {1.0F, 100.0F, 2.0F}};
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_PV, kWeighted);
  handle.enable();
  move_pv(handle, range_end(false), 100.0F);
  bool upper = true;
  std::ostringstream speeds;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "max speed " << c.max_speed << ", " << c.percent
                                    << " %, max acceleration " << c.max_acceleration);
    ASSERT_EQ(tessimor_runtime_set_max_speed(handle.get(), c.max_speed), 0) << last_error();
    ASSERT_EQ(tessimor_runtime_set_max_acceleration(handle.get(), c.max_acceleration), 0)
        << last_error();
    const Joints target = range_end(upper);
    upper = !upper;
    const Joints reported = move_pv(handle, target, c.percent);
    const LimitsSent sent = pv_limits_sent(handle, target);
    for (std::size_t i = 0; i < 14; ++i) {
      const float maximum =
          c.max_speed > 0.0F ? c.max_speed : kVeskoOrdinaryPvJointMaximumVelocities[i % 7];
      const float allowed = maximum * c.percent / 100.0F;
      EXPECT_LE(sent.largest[i], allowed * (1.0F + 1e-6F)) << "joint " << i;
      EXPECT_LE(reported[i], 1.03F * allowed) << "joint " << i;
      if (c.max_speed > 0.0F) {
        EXPECT_GE(sent.largest[i], allowed * (1.0F - 1e-6F)) << "joint " << i;
      }
      if (c.max_acceleration > 0.0F) {
        EXPECT_LE(sent.largest_rise[i], c.max_acceleration * 0.002F * (1.0F + 1e-4F))
            << "joint " << i;
      }
    }
    speeds << "sent " << describe(sent.largest) << "reported " << describe(reported) << "; ";
  }
  RecordProperty("speeds_rad_s", speeds.str());
}

// An MIT joint trajectory at the direct gains, which the product sends with its velocities: while
// the reference speeds up, where the joint's inertia can only hold it back, no weightless shoulder
// runs ahead of its reference. (While the reference brakes, the soft gains let it overshoot.)
TEST(SimulatedProduct, MitTrajectoryShouldersDoNotRunAheadOfTheirReferences) {
  constexpr double kDurationS = 1.2;
  TracedHandle traced(TESSIMOR_CONTROL_MODE_MIT, {}, "lead_trace");
  SimulatedRuntimeHandle& handle = traced.handle();
  handle.enable();
  move_home_in_mit(handle, 0.01F);
  wait_still(handle);
  const std::uint64_t id =
      start_joint_trajectory(handle, TESSIMOR_CONTROL_MODE_MIT, standing_positions(handle),
                             away_from_home(0.8F), kDurationS);
  ASSERT_NE(id, 0U);
  ASSERT_TRUE(motion_completes(handle.get(), id));
  const std::vector<Reading> planned = traced.trace("planned");
  const std::vector<Reading> actual = traced.trace("actual");
  ASSERT_EQ(planned.size(), actual.size());
  double start_s = NAN;
  float speeding_up = -INFINITY;
  float braking = -INFINITY;
  for (std::size_t row = 0; row < planned.size(); ++row) {
    for (const std::size_t shoulder : {0, 1, 7, 8}) {
      const float velocity = planned[row].dq[shoulder];
      if (!(std::fabs(velocity) > 0.1F)) continue;
      if (std::isnan(start_s)) start_s = planned[row].time_s;
      const float lead =
          (actual[row].q[shoulder] - planned[row].q[shoulder]) * (velocity > 0 ? 1.0F : -1.0F);
      float& largest = planned[row].time_s - start_s < kDurationS / 2 ? speeding_up : braking;
      largest = std::max(largest, lead);
    }
  }
  RecordProperty("largest_shoulder_lead_speeding_up_rad", std::to_string(speeding_up));
  RecordProperty("largest_shoulder_lead_braking_rad", std::to_string(braking));
  EXPECT_LE(speeding_up, 0.01F);
}

// Gravity compensation started at home, where the arms' weight matters, holds that weight: the
// arms float where they were.
TEST(SimulatedProductWeight, GravityCompensationFloatsTheArmsWhereTheyAre) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_MIT, kWeighted);
  const Joints start = float_at_home(handle);
  const std::vector<Reading> floating = record(handle.get(), seconds(2));
  const Joints drifted = drift(start, floating);
  for (std::size_t i = 0; i < 14; ++i) EXPECT_LE(drifted[i], 0.03F) << "joint " << i;
}

// The MIT hold (the direct gains, no torque) that gravity compensation ends in sinks until its
// spring carries the weight: kp × sink = the gravity torque, joint by joint, give or take the
// joint's dry friction.
TEST(SimulatedProductWeight, MitHoldSinksByTheGravityTorqueOverItsGains) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_MIT, kWeighted);
  float_at_home(handle);
  wait_for_gravity_phase(handle, 2);
  const Joints stop = read_arms(handle.get()).q;
  ASSERT_EQ(tessimor_runtime_stop_gravity_compensation(handle.get()), 0) << last_error();
  wait_for_gravity_phase(handle, 0);
  wait_still(handle);
  const Joints held = read_arms(handle.get()).q;

  std::ostringstream sinks;
  for (unsigned side = 0; side < 2; ++side) {
    const std::vector<MotorSpec> motors = vesko_product_motors(side, false);
    std::array<double, 7> q{};
    for (std::size_t j = 0; j < 7; ++j) q[j] = held[7 * side + j];
    std::array<double, 7> gravity{};
    RobotModel(kVeskoProductId, side, false).gravity(q.data(), 7, gravity.data(), 7);
    for (std::size_t j = 0; j < 7; ++j) {
      const float sink = held[7 * side + j] - stop[7 * side + j];
      const auto expected = static_cast<float>(-gravity[j] / kVeskoMitDirectKp[j]);
      const float friction = motors[j].physics.dry_friction_nm / kVeskoMitDirectKp[j];
      EXPECT_NEAR(sink, expected, 0.1F * std::fabs(expected) + friction + 0.002F)
          << "side " << side << " joint " << j + 1;
      sinks << (side == 0 ? "l" : "r") << j + 1 << " " << sink << " (" << gravity[j] << " N*m); ";
    }
  }
  RecordProperty("sinks_rad", sinks.str());
}

// A PV drive holds its target against the arm's weight.
TEST(SimulatedProductWeight, PvHoldStaysPut) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_PV, kWeighted);
  handle.enable();
  move_home(handle);
  wait_still(handle);
  const Joints start = read_arms(handle.get()).q;
  const Joints drifted = drift(start, record(handle.get(), seconds(1)));
  for (std::size_t i = 0; i < 14; ++i) EXPECT_LE(drifted[i], 0.002F) << "joint " << i;
}

// A joint driven toward its stop rests at it, 0.05 rad beyond its range, and goes no further:
// left joint 4 (range −0.1744 … 2.2678, motor sign reversed) floating under gravity compensation
// while a hand pushes it down.
TEST(SimulatedProductWeight, AJointDrivenTowardItsStopRestsThere) {
  SimulatedRuntimeHandle handle(TESSIMOR_CONTROL_MODE_MIT, kWeighted);
  float_at_home(handle);
  wait_for_gravity_phase(handle, 2);
  handle.bus(0).update_knobs(4, [](MotorKnobs& knobs) { knobs.external_torque_nm = 3.0F; });
  const float stop = -(kLower[3] - 0.05F);  // motor sign
  ASSERT_TRUE(wait_until([&] { return handle.bus(0).snapshot(4).position >= stop; }, seconds(10)));
  // Pushed on for half a second more, it stays at the stop.
  std::this_thread::sleep_for(milliseconds(500));
  EXPECT_EQ(handle.bus(0).snapshot(4).position, stop);
  EXPECT_NEAR(handle.bus(0).snapshot(4).velocity, 0.0F, 1e-3F);
}

}  // namespace
}  // namespace tessimor::test
