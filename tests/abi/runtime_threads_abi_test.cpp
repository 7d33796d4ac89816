// Two host threads driving one runtime handle at once: one commands joint moves and reads state,
// pose and health, the other plans Cartesian moves, cancels them and changes speed settings. Every
// call must return one of its codes with its own thread's last-error text, and the runtime must
// end where a single host would leave it.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "abi/runtime_abi_fixture.h"
#include "support/wait_until.h"

namespace tessimor::test {
namespace {

/// What a step's call returns when it has nothing to call this round.
constexpr int kSkipped = INT_MIN;

/// One call a host thread makes in every round.
struct Step {
  char const* name;
  std::function<int()> call;  ///< the call's code, or kSkipped
  std::vector<int> codes;     ///< every code the call may return while the other thread runs
  /// The exact text of a call that fails on its own arguments, else null: a failure then needs
  /// only a text other than "ok".
  char const* text = nullptr;
};

/// A zeroed output record with its struct size set.
template <typename Record>
Record sized() {
  Record record{};
  record.struct_size = sizeof(record);
  return record;
}

/// What one call returned and the text its thread read right after it.
struct Outcome {
  Step const* step;
  int code;
  std::string text;
};

/// Runs `steps` in order, round after round, until `rounds` are done or `deadline` has passed.
std::vector<Outcome> run_rounds(std::vector<Step> const& steps, int rounds,
                                std::chrono::steady_clock::time_point deadline) {
  std::vector<Outcome> outcomes;
  for (int round = 0; round < rounds && std::chrono::steady_clock::now() < deadline; ++round) {
    for (Step const& step : steps) {
      int const code = step.call();
      if (code != kSkipped) outcomes.push_back({&step, code, last_error()});
    }
  }
  return outcomes;
}

/// Every outcome has an allowed code and its own call's text, never one of `foreign` (the texts
/// of the other thread's deliberate failures).
void expect_own_results(std::vector<Outcome> const& outcomes,
                        std::set<std::string> const& foreign) {
  for (Outcome const& o : outcomes) {
    SCOPED_TRACE(testing::Message()
                 << o.step->name << " returned " << o.code << " with \"" << o.text << "\"");
    EXPECT_NE(std::find(o.step->codes.begin(), o.step->codes.end(), o.code), o.step->codes.end());
    EXPECT_EQ(foreign.count(o.text), 0U);
    if (o.code == 0) {
      EXPECT_EQ(o.text, "ok");
    } else if (o.step->text != nullptr) {
      EXPECT_EQ(o.text, o.step->text);
    } else {
      EXPECT_NE(o.text, "ok");
      EXPECT_FALSE(o.text.empty());
    }
  }
}

std::set<std::string> deliberate_texts(std::vector<Step> const& steps) {
  std::set<std::string> texts;
  for (Step const& step : steps) {
    if (step.text != nullptr) texts.insert(step.text);
  }
  return texts;
}

TEST(RuntimeThreadsAbi, TwoHostThreadsOnOneHandleEachGetTheirOwnResults) {
  SimulatedRuntimeHandle handle;
  handle.enable();
  move_home(handle);
  TessimorRuntime* const h = handle.get();
  std::array<float, 6> const home_pose = pose_of(h, 0);

  // The joint thread alternates between home and a small bend of both elbows.
  std::array<float, 14> bent = kHome;
  bent[3] += 0.05F;
  bent[10] += 0.05F;
  int joint_round = 0;
  std::vector<Step> const joint_steps = {
      {"joint move",
       [&] {
         std::array<float, 14> const& target = ++joint_round % 2 == 0 ? kHome : bent;
         return tessimor_runtime_set_joint_pv(h, target.data(), 14, 60.0F);
       },
       // 2 while a Cartesian move owns the arms or is being planned.
       {0, 2}},
      {"state",
       [&] {
         auto state = sized<TessimorProductState>();
         return tessimor_runtime_get_state(h, &state);
       },
       {0}},
      {"pose",
       [&] {
         auto pose = sized<TessimorProductPose>();
         return tessimor_runtime_get_pose(h, 1, &pose);
       },
       {0}},
      {"health",
       [&] {
         auto health = sized<TessimorRuntimeHealth>();
         return tessimor_runtime_get_health(h, &health);
       },
       {0}},
      {"pose of side 2",
       [&] {
         auto pose = sized<TessimorProductPose>();
         return tessimor_runtime_get_pose(h, 2, &pose);
       },
       {-1},
       "product pose side must be LEFT(0) or RIGHT(1)"},
      {"joint move of 15 joints",
       [&] { return tessimor_runtime_set_joint_pv(h, bent.data(), 15, 60.0F); },
       {1},
       "PV joint command: vesko_v1_0 command must contain exactly 14 joints"},
      {"motion status of id 0",
       [&] {
         auto status = sized<TessimorMotionStatus>();
         return tessimor_runtime_get_motion_status(h, 0, &status);
       },
       {1},
       "motion status requires a non-zero id and exact output"},
  };

  // The Cartesian thread queues short lines of the left tool away from home and back, cancels
  // every other one and changes the speed in between.
  int cartesian_round = 0;
  std::uint64_t motion_id = 0;
  std::vector<std::uint64_t> queued_ids;
  float speed_percent = 0;
  std::vector<Step> const cartesian_steps = {
      {"queued line",
       [&] {
         std::array<float, 6> target = home_pose;
         if (++cartesian_round % 2 == 1) target[2] += 0.03F;
         motion_id = 0;
         int const code =
             tessimor_runtime_move_linear_trajectory(h, 0, nullptr, target.data(), &motion_id);
         if (code == 0) queued_ids.push_back(motion_id);
         return code;
       },
       // 1 when a joint move changed the queue's tail while planning, 2 when a joint move owns
       // the arms.
       {0, 1, 2}},
      {"motion status",
       [&] {
         auto status = sized<TessimorMotionStatus>();
         return motion_id == 0 ? kSkipped
                               : tessimor_runtime_get_motion_status(h, motion_id, &status);
       },
       {0}},
      {"speed percent",
       [&] {
         return tessimor_runtime_set_speed_percent(h, cartesian_round % 2 == 0 ? 80.0F : 50.0F);
       },
       {0, 2}},
      {"cancel motion",
       [&] {
         return motion_id == 0 || cartesian_round % 2 == 0
                    ? kSkipped
                    : tessimor_runtime_cancel_motion(h, motion_id);
       },
       // An ended motion is cancelled without effect; 2 when the bridge out of the motion would
       // leave a joint's limits.
       {0, 2}},
      {"speed percent 0.5",
       [&] { return tessimor_runtime_set_speed_percent(h, 0.5F); },
       {1},
       "speed_percent must be finite and within 1..100"},
      {"cancel motion 0",
       [&] { return tessimor_runtime_cancel_motion(h, 0); },
       {1},
       "motion id must be non-zero"},
      {"speed percent query",
       [&] { return tessimor_runtime_get_speed_percent(h, &speed_percent); },
       {0}},
      {"max speed 3.15",
       [&] { return tessimor_runtime_set_max_speed(h, 3.15F); },
       {1},
       "ordinary PV maximum speed in rad/s must be 0 to use product defaults or within "
       "0.010000..3.141593"},
  };

  // This thread's own text stays what its own last call left.
  ASSERT_EQ(tessimor_runtime_cancel_all_motions(nullptr), 2);
  std::string const own_text = last_error();

  auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  constexpr int kRounds = 30;
  std::latch start(2);
  std::vector<Outcome> joint_outcomes, cartesian_outcomes;
  std::thread joints([&] {
    start.arrive_and_wait();
    joint_outcomes = run_rounds(joint_steps, kRounds, deadline);
  });
  std::thread cartesian([&] {
    start.arrive_and_wait();
    cartesian_outcomes = run_rounds(cartesian_steps, kRounds, deadline);
  });
  joints.join();
  cartesian.join();
  EXPECT_EQ(last_error(), own_text);

  expect_own_results(joint_outcomes, deliberate_texts(cartesian_steps));
  expect_own_results(cartesian_outcomes, deliberate_texts(joint_steps));

  // Afterwards the runtime runs on as one host would leave it: nothing faulted, every queued
  // motion ended or cancelled, and a new line completes.
  ASSERT_EQ(tessimor_runtime_cancel_all_motions(h), 0) << last_error();
  for (std::uint64_t id : queued_ids) {
    std::uint32_t const ended = motion_state(h, id);
    EXPECT_TRUE(ended == TESSIMOR_MOTION_STATE_COMPLETED ||
                ended == TESSIMOR_MOTION_STATE_CANCELLED)
        << "motion " << id << " in state " << ended;
  }
  TessimorRuntimeHealth const after = handle.health();
  EXPECT_EQ(after.state, TESSIMOR_RUNTIME_STATE_RUNNING) << after.fault_reason;
  move_home(handle);
  std::array<float, 6> raised = home_pose;
  raised[2] += 0.03F;
  // The joint move's reference may still settle while the line is planned; the call then asks
  // for another try.
  std::uint64_t id = 0;
  int code = -1;
  wait_until(
      [&] {
        code = tessimor_runtime_move_linear_trajectory(h, 0, nullptr, raised.data(), &id);
        return code != 1 ||
               last_error() != "linear queue tail changed while planning; no motion was queued";
      },
      std::chrono::seconds(10));
  ASSERT_EQ(code, 0) << last_error();
  EXPECT_TRUE(motion_completes(h, id));
}

}  // namespace
}  // namespace tessimor::test
