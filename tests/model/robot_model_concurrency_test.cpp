// Queries and inverse kinematics on one shared model from several threads give exactly the
// sequential results, also while the worker-style realtime gravity query runs beside them.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "model/model_test_support.h"
#include "model/robot_model.h"

namespace tessimor {
namespace {

using test::Joints;

// Everything one work item computes, compared byte for byte.
struct Outputs {
  TessimorRobotPose pose;
  double jacobian[42];
  double gravity[7];
  double rnea[7];
  double aba[7];
  double mass[49];
  double coriolis[49];
  TessimorIkResult ik;
  TessimorIkResult from_seed;

  // memcmp also compares padding bytes. compute memsets the whole struct first, so equal values
  // give equal bytes. The comparison is exact, so even a last-bit difference counts.
  bool operator==(Outputs const& other) const {
    return std::memcmp(this, &other, sizeof(Outputs)) == 0;
  }
};

// q is the query configuration, dq serves as both velocity and acceleration, and far's pose is the
// IK target.
struct WorkItem {
  Joints q, dq, far;
};

// Runs every query in a fixed order. aba takes the rnea torques as its input, so its output also
// depends on rnea. Frame is passed by the caller.
Outputs compute(RobotModel const& model, WorkItem const& item, unsigned frame) {
  Outputs out;
  std::memset(&out, 0, sizeof(out));
  out.pose.struct_size = sizeof(out.pose);
  model.fk(item.q.data(), 7, &out.pose);
  model.jacobian(item.q.data(), 7, frame, out.jacobian, 42);
  model.gravity(item.q.data(), 7, out.gravity, 7);
  model.rnea(item.q.data(), 7, item.dq.data(), 7, item.dq.data(), 7, out.rnea, 7);
  model.aba(item.q.data(), 7, item.dq.data(), 7, out.rnea, 7, out.aba, 7);
  model.mass_matrix(item.q.data(), 7, out.mass, 49);
  model.coriolis_matrix(item.q.data(), 7, item.dq.data(), 7, out.coriolis, 49);
  TessimorRobotPose const target = test::fk(model, item.far);
  out.ik.struct_size = sizeof(out.ik);
  // ik solves from q toward far's pose, while ik_from_seed starts at q and targets q's own pose.
  model.ik(&target, item.q.data(), 7, nullptr, &out.ik);
  out.from_seed.struct_size = sizeof(out.from_seed);
  model.ik_from_seed(&out.pose, item.q.data(), 7, nullptr, &out.from_seed);
  return out;
}

// The sequential baseline is computed first with frames cycling 0, 1, 2. Four threads then repeat
// all items, and a fifth thread loops the realtime gravity query at the same time.
TEST(RobotModel_Concurrency, ParallelQueriesEqualSequentialOnes) {
  RobotModel model(test::kProduct, 1, true);
  std::mt19937_64 random(5);
  std::vector<WorkItem> items(6);
  for (WorkItem& item : items) {
    item.q = test::random_joints(model, random, 0.1);
    item.far = test::random_joints(model, random, 0.1);
    item.dq = test::random_joints(model, random);
  }
  std::vector<Outputs> expected;
  for (std::size_t i = 0; i < items.size(); ++i)
    expected.push_back(compute(model, items[i], i % 3));
  std::vector<std::array<double, 7>> expected_gravity;
  for (Outputs const& out : expected) {
    std::array<double, 7> g;
    std::copy_n(out.gravity, 7, g.begin());
    expected_gravity.push_back(g);
  }

  constexpr int kThreads = 4;
  // Each thread has its own slot, so no counter is written by two threads. The last slot belongs
  // to the gravity thread.
  std::vector<int> mismatches(kThreads + 1, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks the items in its own order.
      for (std::size_t n = 0; n < items.size(); ++n) {
        // The offset staggers the threads: thread 2 visits items 2, 3, 4, 5, 0, 1.
        std::size_t const i = (n + static_cast<std::size_t>(t)) % items.size();
        if (!(compute(model, items[i], i % 3) == expected[i])) ++mismatches[t];
      }
    });
  }
  threads.emplace_back([&] {
    for (int round = 0; round < 20; ++round) {
      for (std::size_t i = 0; i < items.size(); ++i) {
        std::array<double, 7> g{};
        model.gravity_realtime(items[i].q, g);
        // Realtime gravity must equal exactly the plain gravity values from the sequential run.
        if (g != expected_gravity[i]) ++mismatches[kThreads];
      }
    }
  });
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t <= kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace tessimor
