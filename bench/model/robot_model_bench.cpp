// The arm model's queries beside the raw Pinocchio calls they wrap, on the same model, so the
// wrapper's cost shows as a ratio, and beside the same raw calls on a fresh data block each, the
// way the queries ran before they pooled their work data; and inverse kinematics over random
// reachable poses.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <pinocchio/algorithm/aba.hpp>
#include <pinocchio/algorithm/crba.hpp>
#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/algorithm/rnea.hpp>
#include <random>
#include <vector>

#include "model/robot_model.h"
#include "model/robot_model_impl.h"

namespace {

using tessimor::RobotModel;
using Joints = std::array<double, 7>;
using ConstVectorRef = Eigen::Ref<Eigen::VectorXd const>;
using Clock = std::chrono::steady_clock;

constexpr char kProduct[] = "vesko_v1_0";
// One fixed configuration, velocity and acceleration for every query and raw call, so each pair of
// rows times the same work. Each has seven entries, matching the length 7 passed to every query.
constexpr Joints kQ = {0.3, 0.6, -0.4, 1.1, 0.5, -0.3, 0.7};
constexpr Joints kDq = {0.5, -0.2, 0.9, 0.1, -1.3, 0.4, 0.2};
constexpr Joints kDdq = {-0.7, 0.3, 0.2, 1.5, 0.6, -0.9, 0.8};

// The wrapped model, and the same Pinocchio model built by the same code for the raw calls.
struct Models {
  RobotModel model{kProduct, 0, false};
  tessimor::RobotModel::Impl raw{kProduct, 0, {}, false, false};
  pinocchio::Data data{raw.model};
  // Converted to Eigen vectors once, here, so the raw calls pay no conversion per iteration, while
  // the wrapped queries take raw pointers and lengths.
  Eigen::VectorXd q = Eigen::Map<Eigen::VectorXd const>(kQ.data(), 7);
  Eigen::VectorXd dq = Eigen::Map<Eigen::VectorXd const>(kDq.data(), 7);
  Eigen::VectorXd ddq = Eigen::Map<Eigen::VectorXd const>(kDdq.data(), 7);
  // Allocated once, so raw_jacobian writes into the same 6-by-7 block on every pass instead of
  // allocating one.
  pinocchio::Data::Matrix6x jacobian = pinocchio::Data::Matrix6x::Zero(6, 7);
};

// A function-local static is built on the first call and shared by every benchmark. Each benchmark
// calls this before its timing loop, so building both models is never timed.
Models& models() {
  static Models instance;
  return instance;
}

// ---- the raw Pinocchio call behind each validating query, on a given data block ----------------

void raw_gravity(Models& m, pinocchio::Data& data) {
  benchmark::DoNotOptimize(
      pinocchio::computeGeneralizedGravity(m.raw.model, data, ConstVectorRef(m.q)));
}

// Pinocchio numbers the universe as joint 0, so oMi[7] is the seventh joint's placement. Keeping
// it observable stops the compiler from dropping forwardKinematics.
void raw_fk(Models& m, pinocchio::Data& data) {
  pinocchio::forwardKinematics(m.raw.model, data, ConstVectorRef(m.q));
  benchmark::DoNotOptimize(data.oMi[7]);
}

void raw_jacobian(Models& m, pinocchio::Data& data) {
  pinocchio::computeFrameJacobian(m.raw.model, data, m.q, m.raw.tool_frame_index,
                                  pinocchio::LOCAL_WORLD_ALIGNED, m.jacobian);
  benchmark::DoNotOptimize(m.jacobian);
}

void raw_nonlinear_effects(Models& m, pinocchio::Data& data) {
  benchmark::DoNotOptimize(
      pinocchio::nonLinearEffects(m.raw.model, data, ConstVectorRef(m.q), ConstVectorRef(m.dq)));
}

void raw_rnea(Models& m, pinocchio::Data& data) {
  benchmark::DoNotOptimize(pinocchio::rnea(m.raw.model, data, ConstVectorRef(m.q),
                                           ConstVectorRef(m.dq), ConstVectorRef(m.ddq)));
}

// The third vector of aba is the joint torque, so kDdq serves as the torque here. Only the cost is
// measured, not the resulting acceleration.
void raw_aba(Models& m, pinocchio::Data& data) {
  benchmark::DoNotOptimize(pinocchio::aba(m.raw.model, data, ConstVectorRef(m.q),
                                          ConstVectorRef(m.dq), ConstVectorRef(m.ddq),
                                          pinocchio::Convention::LOCAL));
}

void raw_crba(Models& m, pinocchio::Data& data) {
  benchmark::DoNotOptimize(
      pinocchio::crba(m.raw.model, data, ConstVectorRef(m.q), pinocchio::Convention::LOCAL));
}

void raw_coriolis_matrix(Models& m, pinocchio::Data& data) {
  benchmark::DoNotOptimize(pinocchio::computeCoriolisMatrix(m.raw.model, data, ConstVectorRef(m.q),
                                                            ConstVectorRef(m.dq)));
}

using RawCall = void (*)(Models&, pinocchio::Data&);

// The floor: the raw call on one long-lived data block.
template <RawCall call>
void BM_Pinocchio(benchmark::State& state) {
  // Every BM_Pinocchio instance reuses m.data. Benchmarks run one after another, so no two share
  // it at once.
  Models& m = models();
  for (auto _ : state) call(m, m.data);
}

// How the validating queries used to run: a fresh data block built and freed around each call.
template <RawCall call>
void BM_FreshDataBlock(benchmark::State& state) {
  Models& m = models();
  for (auto _ : state) {
    // Built inside the loop, so its allocation and freeing are timed. The gap to BM_Pinocchio on
    // the same call is the block's cost.
    pinocchio::Data data(m.raw.model);
    call(m, data);
  }
}

// ---- validating queries (pooled work data) beside the raw call and the fresh-block way ---------

void BM_Model_Fk(benchmark::State& state) {
  Models& m = models();
  // struct_size is set once before the loop, and the same record is passed to fk on every pass.
  TessimorRobotPose pose{};
  pose.struct_size = sizeof(pose);
  for (auto _ : state) {
    m.model.fk(kQ.data(), 7, &pose);
    benchmark::DoNotOptimize(pose);
  }
}
// Registered in this order, so the report shows the query, its raw floor and the fresh-block
// variant as adjacent rows.
BENCHMARK(BM_Model_Fk);
BENCHMARK_TEMPLATE(BM_Pinocchio, raw_fk);
BENCHMARK_TEMPLATE(BM_FreshDataBlock, raw_fk);

void BM_Model_Jacobian(benchmark::State& state) {
  Models& m = models();
  std::array<double, 42> out{};
  for (auto _ : state) {
    // 42 is the element count of a 6-by-7 Jacobian, the same shape raw_jacobian fills.
    m.model.jacobian(kQ.data(), 7, 2, out.data(), 42);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Model_Jacobian);
BENCHMARK_TEMPLATE(BM_Pinocchio, raw_jacobian);
BENCHMARK_TEMPLATE(BM_FreshDataBlock, raw_jacobian);

// The worker's query reuses one data block and checks nothing.
void BM_Model_GravityRealtime(benchmark::State& state) {
  Models& m = models();
  std::array<double, 7> out{};
  for (auto _ : state) {
    // Takes fixed-size arrays, so no lengths are passed, unlike gravity below.
    m.model.gravity_realtime(kQ, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Model_GravityRealtime);

void BM_Model_Gravity(benchmark::State& state) {
  Models& m = models();
  std::array<double, 7> out{};
  for (auto _ : state) {
    m.model.gravity(kQ.data(), 7, out.data(), 7);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Model_Gravity);
BENCHMARK_TEMPLATE(BM_Pinocchio, raw_gravity);
BENCHMARK_TEMPLATE(BM_FreshDataBlock, raw_gravity);

void BM_Model_NonlinearEffects(benchmark::State& state) {
  Models& m = models();
  std::array<double, 7> out{};
  for (auto _ : state) {
    m.model.nonlinear_effects(kQ.data(), 7, kDq.data(), 7, out.data(), 7);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Model_NonlinearEffects);
BENCHMARK_TEMPLATE(BM_Pinocchio, raw_nonlinear_effects);
BENCHMARK_TEMPLATE(BM_FreshDataBlock, raw_nonlinear_effects);

void BM_Model_Rnea(benchmark::State& state) {
  Models& m = models();
  std::array<double, 7> out{};
  for (auto _ : state) {
    m.model.rnea(kQ.data(), 7, kDq.data(), 7, kDdq.data(), 7, out.data(), 7);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Model_Rnea);
BENCHMARK_TEMPLATE(BM_Pinocchio, raw_rnea);
BENCHMARK_TEMPLATE(BM_FreshDataBlock, raw_rnea);

void BM_Model_Aba(benchmark::State& state) {
  Models& m = models();
  std::array<double, 7> out{};
  for (auto _ : state) {
    m.model.aba(kQ.data(), 7, kDq.data(), 7, kDdq.data(), 7, out.data(), 7);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Model_Aba);
BENCHMARK_TEMPLATE(BM_Pinocchio, raw_aba);
BENCHMARK_TEMPLATE(BM_FreshDataBlock, raw_aba);

void BM_Model_MassMatrix(benchmark::State& state) {
  Models& m = models();
  // 49 is the element count of the 7-by-7 matrix that crba and the Coriolis call produce.
  std::array<double, 49> out{};
  for (auto _ : state) {
    m.model.mass_matrix(kQ.data(), 7, out.data(), 49);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Model_MassMatrix);
BENCHMARK_TEMPLATE(BM_Pinocchio, raw_crba);
BENCHMARK_TEMPLATE(BM_FreshDataBlock, raw_crba);

void BM_Model_CoriolisMatrix(benchmark::State& state) {
  Models& m = models();
  std::array<double, 49> out{};
  for (auto _ : state) {
    m.model.coriolis_matrix(kQ.data(), 7, kDq.data(), 7, out.data(), 49);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Model_CoriolisMatrix);
BENCHMARK_TEMPLATE(BM_Pinocchio, raw_coriolis_matrix);
BENCHMARK_TEMPLATE(BM_FreshDataBlock, raw_coriolis_matrix);

// What each validating query used to pay on top of the raw call.
void BM_Pinocchio_DataBlock(benchmark::State& state) {
  Models& m = models();
  for (auto _ : state) {
    pinocchio::Data data(m.raw.model);
    // Keeping oMi observable stops construction from being elided, so the row times building and
    // freeing a block with no call at all.
    benchmark::DoNotOptimize(data.oMi);
  }
}
BENCHMARK(BM_Pinocchio_DataBlock);

// ---- inverse kinematics ------------------------------------------------------------------------

TessimorRobotPose pose_at(RobotModel const& model, Joints const& q) {
  TessimorRobotPose pose{};
  pose.struct_size = sizeof(pose);
  // Targets come from forward kinematics of a joint vector, so each one is reachable by
  // construction.
  model.fk(q.data(), 7, &pose);
  return pose;
}

Joints random_joints(TessimorRobotModelInfo const& info, std::mt19937_64& random) {
  Joints q;
  for (std::size_t j = 0; j < 7; ++j) {
    // Each joint is drawn uniformly between its own limits. A distribution is built per joint,
    // which requires that limit's lower value to be no greater than its upper.
    q[j] =
        std::uniform_real_distribution<double>(info.lower_limits[j], info.upper_limits[j])(random);
  }
  return q;
}

// Success rate in percent and the median and 99th-percentile solve time in microseconds.
void report(benchmark::State& state, std::vector<double>& micros, int converged) {
  // Sorts the caller's vector in place. The percentile index is p times the count, truncated and
  // clamped to the last element: with 1000 solves, 0.5 picks index 500 and 0.99 picks index 990.
  std::sort(micros.begin(), micros.end());
  auto percentile = [&](double p) {
    return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))];
  };
  state.counters["solves"] = static_cast<double>(micros.size());
  // For example, 987 converged of 1000 gives 98.7.
  state.counters["success_pct"] = 100.0 * converged / static_cast<double>(micros.size());
  state.counters["median_us"] = percentile(0.5);
  state.counters["p99_us"] = percentile(0.99);
}

template <typename Solve>
bool timed_solve(Solve&& solve, std::vector<double>& micros) {
  // Only the solve is timed. Building the target and the result record happens before this call.
  Clock::time_point const start = Clock::now();
  bool const converged = solve();
  micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  // The bool adds 0 or 1 to the caller's converged count.
  return converged;
}

// 1000 poses from forward kinematics of random joint vectors within the limits, default
// options, zero initial guess.
void BM_Ik_RandomReachablePoses(benchmark::State& state) {
  // The benchmark argument becomes the model's second constructor argument, so the Arg(0) and
  // Arg(1) rows each time their own model.
  RobotModel const model(kProduct, static_cast<unsigned>(state.range(0)), false);
  TessimorRobotModelInfo info{};
  info.struct_size = sizeof(info);
  // Fills the joint limits that random_joints draws between.
  model.get_info(&info);
  for (auto _ : state) {
    // Reseeded inside the loop, so every pass draws the same 1000 targets.
    std::mt19937_64 random(2024);
    std::vector<double> micros;
    int converged = 0;
    Joints const zero{};
    for (int i = 0; i < 1000; ++i) {
      TessimorRobotPose const target = pose_at(model, random_joints(info, random));
      TessimorIkResult result{};
      result.struct_size = sizeof(result);
      converged += timed_solve(
          [&] {
            model.ik(&target, zero.data(), 7, nullptr, &result);
            return result.converged == 1;
          },
          micros);
    }
    report(state, micros, converged);
  }
}
// One pass of 1000 solves. The counters carry the per-solve figures, while the reported time is
// the total for all of them.
BENCHMARK(BM_Ik_RandomReachablePoses)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

// Straight-line distance between the two tool positions, with orientation ignored. It is compared
// against 0.002 for the 2 mm spacing.
double position_gap(TessimorRobotPose const& a, TessimorRobotPose const& b) {
  return std::hypot(a.position[0] - b.position[0], a.position[1] - b.position[1],
                    a.position[2] - b.position[2]);
}

// Reachable tool paths sampled every 2 mm: the tool curve of a straight joint-space motion
// between two random joint vectors. Each solve is seeded with the previous solution; 20 paths of
// 50 samples.
void BM_IkFromSeed_CartesianPath2mm(benchmark::State& state) {
  RobotModel const model(kProduct, static_cast<unsigned>(state.range(0)), false);
  TessimorRobotModelInfo info{};
  info.struct_size = sizeof(info);
  model.get_info(&info);
  for (auto _ : state) {
    std::mt19937_64 random(2025);
    std::vector<double> micros;
    int converged = 0;
    for (int path = 0; path < 20; ++path) {
      Joints const from = random_joints(info, random);
      Joints const to = random_joints(info, random);
      // The first solve is seeded with the exact joints of the path's start.
      Joints seed = from;
      TessimorRobotPose previous = pose_at(model, from);
      int samples = 0;
      // t steps through the joint-space segment in increments of 1e-4 and stops at its end or at
      // 50 samples, whichever comes first, so a short path yields fewer than 50 samples. If the
      // tool moves 0.2 mm per step, every tenth step becomes a sample.
      for (double t = 0; t <= 1.0 && samples < 50; t += 1e-4) {
        Joints q;
        for (std::size_t j = 0; j < 7; ++j) q[j] = from[j] + t * (to[j] - from[j]);
        TessimorRobotPose const target = pose_at(model, q);
        // Forward kinematics runs on every step, but only the solves of accepted samples are
        // timed.
        if (position_gap(target, previous) < 0.002) continue;
        previous = target;
        ++samples;
        TessimorIkResult result{};
        result.struct_size = sizeof(result);
        converged += timed_solve(
            [&] {
              model.ik_from_seed(&target, seed.data(), 7, nullptr, &result);
              return result.converged == 1;
            },
            micros);
        // The next sample is seeded with this solve's output, whether it converged or not.
        std::copy_n(result.q, 7, seed.begin());
      }
    }
    report(state, micros, converged);
  }
}
BENCHMARK(BM_IkFromSeed_CartesianPath2mm)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
