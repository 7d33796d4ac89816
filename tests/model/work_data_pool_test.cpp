// A model reuses its work data from call to call; every query and inverse-kinematics variant must
// still answer bit for bit as a brand-new model does, whatever ran on it before and on however
// many threads at once: refused inputs, extreme values and NaN included.

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <latch>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "model/model_test_support.h"
#include "model/robot_model.h"

namespace tessimor {
namespace {

using test::Joints;
using Clock = std::chrono::steady_clock;

// Fills every output before a call so that bytes a call leaves alone compare too.
constexpr unsigned char kUntouched = 0xA5;

/// Which tool frame a model carries: none, the tool0 flange tool or a custom TCP offset.
enum class Tool { kLink7, kTool0, kTcp };

struct Config {
  unsigned side;
  Tool tool;
};

std::unique_ptr<RobotModel> make_model(Config const& config) {
  if (config.tool == Tool::kTcp) {
    return std::make_unique<RobotModel>(
        test::kProduct, config.side, std::array<float, 6>{0.01F, -0.02F, 0.15F, 0.1F, -0.2F, 0.3F});
  }
  return std::make_unique<RobotModel>(test::kProduct, config.side, config.tool == Tool::kTool0);
}

/// Everything a caller sees of one call: the bytes of its outputs and the error it threw.
struct Outcome {
  std::vector<unsigned char> bytes;
  std::string error;

  bool operator==(Outcome const&) const = default;
};

/// One query with fixed arguments, appending its outputs' bytes to the vector it is given.
struct Query {
  std::string name;
  std::function<void(RobotModel&, std::vector<unsigned char>&)> run;
};

Outcome outcome_of(Query const& query, RobotModel& model) {
  Outcome outcome;
  try {
    query.run(model, outcome.bytes);
  } catch (std::exception const& error) {
    outcome.error = std::string(typeid(error).name()) + ": " + error.what();
  }
  return outcome;
}

// ---- random arguments: mostly ordinary, sometimes extreme, non-finite or refused ---------------

double const kSpecialValues[] = {std::numeric_limits<double>::quiet_NaN(),
                                 std::bit_cast<double>(0xFFF8'0000'0000'1234ULL),  // -NaN, payload
                                 std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity(),
                                 1e300,
                                 -1e300,
                                 std::numeric_limits<double>::denorm_min(),
                                 -0.0,
                                 1e8};

class Arguments {
 public:
  explicit Arguments(uint64_t seed) : random_(seed) {}

  bool chance(double p) { return std::bernoulli_distribution(p)(random_); }
  unsigned below(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(random_); }
  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random_);
  }

  /// A joint-sized vector: within about ±π, now and then with an extreme or non-finite value.
  std::vector<double> joints() {
    std::vector<double> values(7);
    for (double& value : values) {
      value = chance(0.015) ? kSpecialValues[below(std::size(kSpecialValues))] : uniform(-3.2, 3.2);
    }
    return values;
  }

  /// The element count passed with a vector: 7, or now and then a wrong one.
  unsigned count() { return chance(0.03) ? (chance(0.5) ? 6U : 8U) : 7U; }

  /// An IK target: the pose of joints within the limits (reachable), a random pose (often out of
  /// reach), or now and then one that must be refused.
  TessimorRobotPose target(RobotModel const& model) {
    TessimorRobotPose pose = test::empty_pose();
    if (chance(0.6)) {
      Joints const q = test::random_joints(model, random_);
      model.fk(q.data(), 7, &pose);
    } else {
      Eigen::Quaterniond const rotation =
          Eigen::Quaterniond(uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1))
              .normalized();
      Eigen::Matrix3d const matrix = rotation.toRotationMatrix();
      for (int r = 0; r < 3; ++r) {
        pose.position[r] = uniform(-0.9, 0.9);
        for (int c = 0; c < 3; ++c) pose.rotation[3 * r + c] = matrix(r, c);
      }
    }
    switch (below(40)) {
      case 0:
        pose.rotation[below(9)] = kSpecialValues[below(4)];
        break;
      case 1:
        pose.position[below(3)] = kSpecialValues[below(4)];
        break;
      case 2:
        for (double& value : pose.rotation) value *= 1.5;  // not a rotation
        break;
      case 3:
        pose.struct_size = 0;
        break;
      default:
        break;
    }
    return pose;
  }

  /// IK options with small iteration budgets, now and then out of range or non-finite.
  TessimorIkOptions options() {
    TessimorIkOptions options;
    std::memset(&options, 0, sizeof(options));
    options.struct_size = chance(0.02) ? 40U : sizeof(options);
    options.max_iterations = 1 + below(60);
    options.max_restarts = 1 + below(3);
    options.tolerance = chance(0.1) ? kSpecialValues[below(std::size(kSpecialValues))] : 1e-4;
    options.step_gain = chance(0.2) ? uniform(0.1, 1.0) : 0.0;
    options.damping = chance(0.2) ? uniform(1e-8, 1e-2) : 0.0;
    options.random_seed = random_();
    if (chance(0.02)) options.max_iterations = 2000000;
    return options;
  }

 private:
  std::mt19937_64 random_;
};

template <typename T>
void append(std::vector<unsigned char>& bytes, T const* values, std::size_t count) {
  auto const* begin = reinterpret_cast<unsigned char const*>(values);
  bytes.insert(bytes.end(), begin, begin + count * sizeof(T));
}

// Runs `call` and records `output`'s bytes afterwards, also when the call throws.
template <typename Output, typename Call>
void recording(std::vector<unsigned char>& bytes, Output const& output, Call&& call) {
  try {
    call();
  } catch (...) {
    append(bytes, &output, 1);
    throw;
  }
  append(bytes, &output, 1);
}

/// Arguments of one dynamics-style query: up to three joint vectors and an output array.
struct ArrayArguments {
  std::vector<double> first, second, third;
  unsigned first_count, second_count, third_count, out_count;
  bool null_first, null_out;

  double const* q() const { return null_first ? nullptr : first.data(); }
};

ArrayArguments array_arguments(Arguments& args, unsigned out_size) {
  return {args.joints(),
          args.joints(),
          args.joints(),
          args.count(),
          args.count(),
          args.count(),
          args.chance(0.03) ? out_size - 1 : out_size,
          args.chance(0.03),
          args.chance(0.02)};
}

// A query writing up to N doubles, called through `call(model, arguments, out)`.
template <std::size_t N, typename Call>
Query array_query(std::string name, Arguments& args, Call call) {
  ArrayArguments const a = array_arguments(args, N);
  return {std::move(name), [=](RobotModel& model, std::vector<unsigned char>& bytes) {
            std::array<double, N> out;
            std::memset(out.data(), kUntouched, sizeof(out));
            recording(bytes, out, [&] { call(model, a, a.null_out ? nullptr : out.data()); });
          }};
}

Query fk_query(Arguments& args) {
  std::vector<double> const q = args.joints();
  unsigned const count = args.count();
  bool const null_q = args.chance(0.03), bad_size = args.chance(0.02);
  return {"fk", [=](RobotModel& model, std::vector<unsigned char>& bytes) {
            TessimorRobotPose pose;
            std::memset(&pose, kUntouched, sizeof(pose));
            pose.struct_size = bad_size ? 8U : sizeof(pose);
            recording(bytes, pose, [&] { model.fk(null_q ? nullptr : q.data(), count, &pose); });
          }};
}

// gravity_realtime() checks nothing, so it gets any 7 values, non-finite ones included.
Query realtime_query(Arguments& args) {
  std::vector<double> const values = args.joints();
  Joints q;
  std::copy_n(values.begin(), 7, q.begin());
  return {"gravity_realtime", [=](RobotModel& model, std::vector<unsigned char>& bytes) {
            std::array<double, 7> out;
            std::memset(out.data(), kUntouched, sizeof(out));
            model.gravity_realtime(q, out);
            append(bytes, &out, 1);
          }};
}

enum class IkVariant { kIk, kFromSeed, kNearest, kNearestUntil, kCandidatesUntil };

Query ik_query(Arguments& args, RobotModel const& reference_model) {
  auto const variant = static_cast<IkVariant>(args.below(5));
  TessimorRobotPose const target = args.target(reference_model);
  std::vector<double> const guess = args.chance(0.5) ? std::vector<double>(7, 0.0) : args.joints();
  unsigned const count = args.count();
  TessimorIkOptions const options = args.options();
  bool const default_options = variant == IkVariant::kFromSeed && args.chance(0.2);
  // Either no time limit or one already passed: both give the same answer on every run.
  Clock::time_point const deadline =
      args.chance(0.8) ? Clock::time_point::max() : Clock::time_point::min();
  bool const bad_result_size = args.chance(0.02);
  return {"ik variant " + std::to_string(static_cast<int>(variant)),
          [=](RobotModel& model, std::vector<unsigned char>& bytes) {
            TessimorIkResult result;
            std::memset(&result, kUntouched, sizeof(result));
            result.struct_size = bad_result_size ? 1U : sizeof(result);
            TessimorIkOptions const* const chosen = default_options ? nullptr : &options;
            std::vector<std::array<double, 7>> candidates;
            recording(bytes, result, [&] {
              switch (variant) {
                case IkVariant::kIk:
                  model.ik(&target, guess.data(), count, chosen, &result);
                  break;
                case IkVariant::kFromSeed:
                  model.ik_from_seed(&target, guess.data(), count, chosen, &result);
                  break;
                case IkVariant::kNearest:
                  model.ik_nearest(&target, guess.data(), count, chosen, &result);
                  break;
                case IkVariant::kNearestUntil:
                  model.ik_nearest_until(&target, guess.data(), count, chosen, deadline, &result);
                  break;
                case IkVariant::kCandidatesUntil:
                  candidates = model.ik_endpoint_candidates_until(&target, guess.data(), count,
                                                                  chosen, deadline, &result);
                  break;
              }
            });
            append(bytes, candidates.data(), candidates.size());
          }};
}

Query random_query(Arguments& args, RobotModel const& reference_model, bool realtime_allowed) {
  switch (args.below(realtime_allowed ? 11 : 10)) {
    case 0:
      return fk_query(args);
    case 1: {
      unsigned const frame = args.below(4);  // 3 is refused
      return array_query<42>("jacobian frame " + std::to_string(frame), args,
                             [frame](RobotModel& m, ArrayArguments const& a, double* out) {
                               m.jacobian(a.q(), a.first_count, frame, out, a.out_count);
                             });
    }
    case 2:
      return array_query<7>("gravity", args,
                            [](RobotModel& m, ArrayArguments const& a, double* out) {
                              m.gravity(a.q(), a.first_count, out, a.out_count);
                            });
    case 3:
      return array_query<7>("nonlinear_effects", args,
                            [](RobotModel& m, ArrayArguments const& a, double* out) {
                              m.nonlinear_effects(a.q(), a.first_count, a.second.data(),
                                                  a.second_count, out, a.out_count);
                            });
    case 4:
      return array_query<7>("rnea", args, [](RobotModel& m, ArrayArguments const& a, double* out) {
        m.rnea(a.q(), a.first_count, a.second.data(), a.second_count, a.third.data(), a.third_count,
               out, a.out_count);
      });
    case 5:
      return array_query<7>("aba", args, [](RobotModel& m, ArrayArguments const& a, double* out) {
        m.aba(a.q(), a.first_count, a.second.data(), a.second_count, a.third.data(), a.third_count,
              out, a.out_count);
      });
    case 6:
      return array_query<49>("mass_matrix", args,
                             [](RobotModel& m, ArrayArguments const& a, double* out) {
                               m.mass_matrix(a.q(), a.first_count, out, a.out_count);
                             });
    case 7:
      return array_query<49>("coriolis_matrix", args,
                             [](RobotModel& m, ArrayArguments const& a, double* out) {
                               m.coriolis_matrix(a.q(), a.first_count, a.second.data(),
                                                 a.second_count, out, a.out_count);
                             });
    case 8:
    case 9:
      return ik_query(args, reference_model);
    default:
      return realtime_query(args);
  }
}

/// A random sequence of queries with what each of them answers on a brand-new model.
struct Sequence {
  uint64_t seed;
  std::vector<Query> queries;
  std::vector<Outcome> fresh;
};

Sequence sequence_on_fresh_models(Config const& config, uint64_t seed, int length,
                                  bool realtime_allowed) {
  Arguments args(seed);
  RobotModel const reference_model(test::kProduct, config.side, false);
  Sequence sequence{seed, {}, {}};
  for (int i = 0; i < length; ++i) {
    sequence.queries.push_back(random_query(args, reference_model, realtime_allowed));
    sequence.fresh.push_back(outcome_of(sequence.queries.back(), *make_model(config)));
  }
  return sequence;
}

/// Runs `sequence` on `shared`. Returns a description of every answer that differs from the
/// brand-new model's.
std::vector<std::string> mismatches_on(RobotModel& shared, Sequence const& sequence) {
  std::vector<std::string> mismatches;
  for (std::size_t i = 0; i < sequence.queries.size(); ++i) {
    Outcome const reused = outcome_of(sequence.queries[i], shared);
    if (!(reused == sequence.fresh[i])) {
      mismatches.push_back("query " + std::to_string(i) + " (" + sequence.queries[i].name +
                           ", seed " + std::to_string(sequence.seed) + "): '" + reused.error +
                           "' vs '" + sequence.fresh[i].error + "'");
    }
  }
  return mismatches;
}

class WorkDataReuse : public testing::TestWithParam<Config> {};

TEST_P(WorkDataReuse, QuerySequencesAnswerAsOnFreshModels) {
  Sequence const sequence = sequence_on_fresh_models(GetParam(), 11, 300, true);
  std::unique_ptr<RobotModel> const shared = make_model(GetParam());
  EXPECT_EQ(mismatches_on(*shared, sequence), std::vector<std::string>{});
}

// Each thread first takes its sequence's answers from brand-new models; released together, the
// threads then spend their whole time in calls on the one model, where a block two calls shared
// would show. Only one thread calls the realtime query, which must never run on two threads at
// once.
TEST_P(WorkDataReuse, ConcurrentQuerySequencesAnswerAsOnFreshModels) {
  constexpr int kThreads = 4;
  // Repeating the sequence costs no further fresh models and keeps the threads overlapping long
  // enough that even a single core switches between them in mid-call.
  constexpr int kPasses = 6;
  std::unique_ptr<RobotModel> const shared = make_model(GetParam());
  std::vector<std::vector<std::string>> mismatches(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Sequence const sequence = sequence_on_fresh_models(GetParam(), 100 + t, 120, t == 0);
      start.arrive_and_wait();
      for (int pass = 0; pass < kPasses && mismatches[t].empty(); ++pass) {
        mismatches[t] = mismatches_on(*shared, sequence);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(mismatches[t], std::vector<std::string>{}) << "thread " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Tools, WorkDataReuse,
                         testing::Values(Config{0, Tool::kLink7}, Config{1, Tool::kTool0},
                                         Config{0, Tool::kTcp}));

}  // namespace
}  // namespace tessimor
