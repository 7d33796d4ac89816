// Planning time of Cartesian moves of the left arm from a resting reference (target: each plan
// under 50 ms): a 0.3 m line, a path through 5 poses and a half circle of radius 0.1 m. Beside
// each whole plan, its two largest parts on their own: the seeded IK solves of its pose samples
// (with the continuity check) and the timing of its joint path. Counters: IK solves per plan and
// waypoints of the request.
#include <benchmark/benchmark.h>

#include <array>
#include <functional>
#include <vector>

#include "product/cartesian_fixture.h"
#include "product/product_cartesian.h"
#include "product/product_cartesian_path_ik.h"
#include "product/product_cartesian_pose.h"
#include "product/product_cartesian_timing.h"

namespace tessimor {
namespace {

using Pose = std::array<float, 6>;
using cartesian::JointPath;

constexpr float kSpeed = 1.0F;
// Derived from the speed: 6 × 1 × 1 = 6, so changing kSpeed scales the acceleration by its square.
constexpr float kAcceleration = 6.0F * kSpeed * kSpeed;

// Pairs the whole planner call with the list of pose samples it solves, so the plan, ik and timing
// benchmarks share one definition of each move.
struct Move {
  std::function<NativeCartesianTrajectoryPlan(test::PlanningFixture&)> plan;
  std::function<std::vector<cartesian::CircularPoseSample>(test::PlanningFixture&)> samples;
};

std::vector<cartesian::CircularPoseSample> labelled(std::vector<TessimorRobotPose> const& poses) {
  std::vector<cartesian::CircularPoseSample> samples;
  // Starts at index 1, because pose 0 is the start, which the joint path already holds as its
  // first point. Five poses give four samples, indexed 1 to 4.
  for (std::size_t i = 1; i < poses.size(); ++i) samples.push_back({poses[i], "sample", i});
  return samples;
}

Move line_move() {
  auto target = [](test::PlanningFixture& f) {
    // Offsets the reference by −0.3 in the second pose component and leaves the other five
    // unchanged.
    return test::shifted(f.reference_floats(0), {0, -0.3F, 0, 0, 0, 0});
  };
  return {[=](test::PlanningFixture& f) {
            Pose const to = target(f);
            return build_linear_trajectory_plan_from_reference(
                *f.resources, TESSIMOR_CONTROL_MODE_PV, 0, f.reference, to.data(), kAcceleration,
                kSpeed);
          },
          [=](test::PlanningFixture& f) {
            Pose const from = f.reference_floats(0), to = target(f);
            // The list starts with the start pose so that labelled can drop it after the linear
            // samples are appended.
            std::vector<TessimorRobotPose> poses{cartesian::robot_pose_from_rpy(from.data())};
            cartesian::append_linear_pose_samples(poses, poses.front(),
                                                  cartesian::robot_pose_from_rpy(to.data()));
            return labelled(poses);
          }};
}

std::vector<Pose> path_poses(test::PlanningFixture& f) {
  Pose const first = f.reference_floats(0);
  // The fifth pose has a zero offset, so the path ends where it began. The flat array the planner
  // gets holds 5 × 6 = 30 floats.
  return {first, test::shifted(first, {0, -0.05F, 0, 0, 0, 0}),
          test::shifted(first, {0, -0.05F, 0.05F, 0, 0, 0.1F}),
          test::shifted(first, {0, 0, 0.05F, 0, 0, 0.1F}),
          test::shifted(first, {0, 0, 0, 0, 0, 0})};
}

Move path_move() {
  return {[](test::PlanningFixture& f) {
            std::vector<float> flat;
            for (Pose const& pose : path_poses(f))
              flat.insert(flat.end(), pose.begin(), pose.end());
            return build_linear_path_trajectory_plan_from_reference(
                *f.resources, TESSIMOR_CONTROL_MODE_PV, 0, f.reference, flat.data(), 5,
                kAcceleration, kSpeed);
          },
          [](test::PlanningFixture& f) {
            std::vector<TessimorRobotPose> poses;
            for (Pose const& pose : path_poses(f)) {
              poses.push_back(cartesian::robot_pose_from_rpy(pose.data()));
            }
            // labelled drops the path's first sample, which is the start pose.
            return labelled(cartesian::piecewise_linear_pose_path(poses).samples);
          }};
}

Move arc_move() {
  // Start at 0, via at (+0.1, −0.1) and end at −0.2 in the second component lie on a circle of
  // radius 0.1 centred at −0.1, with the via point at the far side, so the move is a half circle.
  auto via = [](test::PlanningFixture& f) {
    return test::shifted(f.reference_floats(0), {0.1F, -0.1F, 0, 0, 0, 0});
  };
  auto end = [](test::PlanningFixture& f) {
    return test::shifted(f.reference_floats(0), {0, -0.2F, 0, 0, 0, 0});
  };
  return {[=](test::PlanningFixture& f) {
            Pose const v = via(f), e = end(f);
            return build_circular_trajectory_plan_from_reference(
                *f.resources, TESSIMOR_CONTROL_MODE_PV, 0, f.reference, v.data(), e.data(),
                kAcceleration, kSpeed);
          },
          [=](test::PlanningFixture& f) {
            Pose const s = f.reference_floats(0), v = via(f), e = end(f);
            cartesian::CircularPoseSamples const arc(cartesian::robot_pose_from_rpy(s.data()),
                                                     cartesian::robot_pose_from_rpy(v.data()),
                                                     cartesian::robot_pose_from_rpy(e.data()));
            std::vector<cartesian::CircularPoseSample> samples;
            // Sample 0 is the start and is skipped, as labelled does for the other moves.
            for (std::size_t k = 1; k <= arc.count(); ++k) samples.push_back(arc.sample(k));
            return samples;
          }};
}

// The joint path of `samples` as a builder solves it: one seeded IK solve per sample.
JointPath solve_samples(test::PlanningFixture& f, RobotModel& model,
                        std::vector<cartesian::CircularPoseSample> const& samples) {
  JointPath path;
  path.reserve(samples.size() + 1);
  // Both arms start at home. The loop below overwrites only arm 0's seven entries, so the other
  // arm stays at its home values.
  test::BothArms point = test::kHome;
  path.push_back(point);
  std::array<double, 7> previous = test::arm_of(test::kHome, 0);
  // Carried across every sample, so each solution is checked against the path so far, not only
  // against its predecessor.
  CartesianIkContinuityState state{};
  for (cartesian::CircularPoseSample const& sample : samples) {
    // Each solve is seeded with the previous solution, starting from arm 0's home joints.
    std::array<double, 7> const q =
        cartesian::solve_path_ik(model, *f.resources, 0, sample.pose, previous, sample.label);
    require_cartesian_ik_continuity(0, previous, q, state, sample.label, sample.index);
    previous = q;
    for (std::size_t j = 0; j < 7; ++j) point[j] = static_cast<float>(q[j]);
    path.push_back(point);
  }
  return path;
}

void plan(benchmark::State& state, Move const& move) {
  test::PlanningFixture fixture;
  std::size_t waypoints = 0;
  for (auto _ : state) {
    NativeCartesianTrajectoryPlan const result = move.plan(fixture);
    // Taken from the last pass. Every pass plans the same move.
    waypoints = result.request.waypoints.size();
    benchmark::DoNotOptimize(result.total_duration_s);
  }
  // Computed once after the loop, outside the timed section.
  state.counters["ik_solves"] = static_cast<double>(move.samples(fixture).size());
  state.counters["waypoints"] = static_cast<double>(waypoints);
}

void ik(benchmark::State& state, Move const& move) {
  test::PlanningFixture fixture;
  std::vector<cartesian::CircularPoseSample> const samples = move.samples(fixture);
  for (auto _ : state) {
    // Built inside the loop, so each timed pass includes constructing the model.
    RobotModel model(kVeskoProductId, 0, fixture.resources->tool_offsets[0]);
    benchmark::DoNotOptimize(solve_samples(fixture, model, samples).size());
  }
  state.counters["ik_solves"] = static_cast<double>(samples.size());
}

void timing(benchmark::State& state, Move const& move) {
  test::PlanningFixture fixture;
  RobotModel model(kVeskoProductId, 0, fixture.resources->tool_offsets[0]);
  // The joint path is solved once before the loop, so only the time parameterization is measured.
  JointPath const path = solve_samples(fixture, model, move.samples(fixture));
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        cartesian::time_parameterize_cartesian_trajectory(path, kSpeed, kAcceleration));
  }
}

void BM_Plan_Line03m(benchmark::State& state) { plan(state, line_move()); }
void BM_Ik_Line03m(benchmark::State& state) { ik(state, line_move()); }
void BM_Timing_Line03m(benchmark::State& state) { timing(state, line_move()); }
void BM_Plan_Path5Poses(benchmark::State& state) { plan(state, path_move()); }
void BM_Ik_Path5Poses(benchmark::State& state) { ik(state, path_move()); }
void BM_Plan_HalfCircle01m(benchmark::State& state) { plan(state, arc_move()); }
void BM_Ik_HalfCircle01m(benchmark::State& state) { ik(state, arc_move()); }
void BM_Timing_HalfCircle01m(benchmark::State& state) { timing(state, arc_move()); }

// Times in milliseconds, nine repetitions, and only the aggregates across them are reported rather
// than each run.
#define PLANNING_BENCHMARK(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true)

PLANNING_BENCHMARK(BM_Plan_Line03m);
PLANNING_BENCHMARK(BM_Ik_Line03m);
PLANNING_BENCHMARK(BM_Timing_Line03m);
PLANNING_BENCHMARK(BM_Plan_Path5Poses);
PLANNING_BENCHMARK(BM_Ik_Path5Poses);
PLANNING_BENCHMARK(BM_Plan_HalfCircle01m);
PLANNING_BENCHMARK(BM_Ik_HalfCircle01m);
PLANNING_BENCHMARK(BM_Timing_HalfCircle01m);

}  // namespace
}  // namespace tessimor
