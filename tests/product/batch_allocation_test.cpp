// A steady product batch send allocates nothing on the heap, neither on the calling thread nor on
// the controller group's workers. Its own program, since the allocation counter replaces the
// global operator new.
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "product/vesko_motor_backend.h"
#include "product/vesko_runtime.h"
#include "simulation/simulated_vesko_buses.h"
#include "support/allocation_counter.h"
#include "support/malloc_counter.h"
#include "support/sender_allocations.h"

namespace tessimor::test {
namespace {

enum class Batch { kPosVel, kMit };

struct BatchCase {
  const char* name;
  std::vector<Batch> period;  ///< the batches of one control period, in order
};

void PrintTo(const BatchCase& batch_case, std::ostream* out) { *out << batch_case.name; }

/// The product over simulated buses whose senders' allocations a tally counts.
struct WatchedProduct {
  WatchedProduct()
      : buses(false), bundle(create_vesko_runtime(TESSIMOR_CONTROL_MODE_PV, false, open())) {
    for (damiao::MotorHandle* motor : resources().arm_motors) {
      pos_vel.push_back({motor, 0.05F, 1.0F});
      mit.push_back({motor, 0.05F, 0, 15, 0.8F, 0.1F});
    }
  }

  VeskoBusOpener open() {
    return [this, open_simulated = buses.opener()](const std::string& interface, bool brs) {
      return std::make_shared<AllocationWatchingBus>(open_simulated(interface, brs), tally);
    };
  }

  VeskoRuntimeResources& resources() { return *bundle.resources; }

  /// Sends every batch of `period` through the backend: 0, or the first failure's result.
  int send(const std::vector<Batch>& period) {
    for (const Batch batch : period) {
      const auto count = static_cast<std::uint32_t>(kVeskoArmJoints);
      const int result = batch == Batch::kPosVel
                             ? backend.send_pos_vel(&resources(), pos_vel.data(), count)
                             : backend.send_mit(&resources(), mit.data(), count);
      if (result != 0) return result;
    }
    return 0;
  }

  SenderAllocationTally tally;
  SimulatedVeskoBuses buses;
  VeskoRuntimeBundle bundle;
  VeskoMotorBackend backend;
  std::vector<TessimorPosVelCommand> pos_vel;
  std::vector<TessimorMitCommand> mit;
};

class ProductBatchAllocation : public ::testing::TestWithParam<BatchCase> {};

TEST_P(ProductBatchAllocation, SteadySendsAllocateNothingOnTheCallerOrTheGroupWorkers) {
  const std::vector<Batch>& period = GetParam().period;
  WatchedProduct product;
  for (int warm_up = 0; warm_up < 3; ++warm_up) {
    ASSERT_EQ(product.send(period), 0) << product.backend.last_error_message();
  }

  constexpr int kPeriods = 100;
  product.tally.restart();
  AllocationScope allocations;
  MallocScope mallocs;
  int failures = 0;
  for (int i = 0; i < kPeriods; ++i) failures += product.send(period) != 0 ? 1 : 0;
  const std::uint64_t caller_allocations = allocations.allocations();
  const std::uint64_t caller_mallocs = mallocs.mallocs();
  // Each worker's work after its last counted frame shows at its first frame of one more batch.
  failures += product.send(period) != 0 ? 1 : 0;

  ASSERT_EQ(failures, 0) << product.backend.last_error_message();
  EXPECT_EQ(caller_allocations, 0U);
  EXPECT_EQ(caller_mallocs, 0U);
  const SenderAllocationCounts workers = product.tally.counts();
  EXPECT_EQ(workers.allocations, 0U);
  EXPECT_EQ(workers.mallocs, 0U);
  // Every frame passed the tally, so the workers' counts cover the whole run.
  EXPECT_EQ(workers.frames, (kPeriods + 1) * period.size() * kVeskoArmJoints);
}

INSTANTIATE_TEST_SUITE_P(
    Batches, ProductBatchAllocation,
    ::testing::Values(BatchCase{"PositionVelocity", {Batch::kPosVel}},
                      BatchCase{"Mit", {Batch::kMit}},
                      BatchCase{"PositionVelocityThenMit", {Batch::kPosVel, Batch::kMit}}),
    [](const ::testing::TestParamInfo<BatchCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tessimor::test
