// The cost of the C layer over the simulated product: the state, health and pose queries per
// call, each beside the C++ calls it wraps. The product is connected, so every motor has
// feedback; nothing moves.

#include <benchmark/benchmark.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <mutex>

#include "abi/runtime_abi.h"
#include "product/vesko_motor_backend.h"
#include "product/vesko_runtime.h"
#include "runtime/runtime.h"
#include "simulation/simulated_vesko_buses.h"
#include "tessimor_runtime.h"

namespace tessimor {
namespace {

/// One connected product behind a C handle, shared by every benchmark of the program.
class ConnectedProduct {
 public:
  static ConnectedProduct& instance() {
    static ConnectedProduct product;
    return product;
  }
  TessimorRuntime* handle() const { return handle_; }
  SafetyRuntime& runtime() const { return *handle_->runtime; }
  VeskoRuntimeResources& resources() const { return *handle_->resources; }

 private:
  ConnectedProduct()
      : buses_(true),
        handle_(abi::wrap_vesko_bundle(
            create_vesko_runtime(TESSIMOR_CONTROL_MODE_PV, true, buses_.opener()))) {
    if (tessimor_runtime_connect(handle_) != 0) std::abort();
  }
  test::SimulatedVeskoBuses buses_;
  TessimorRuntime* handle_;
};

void CApi_GetState(benchmark::State& state) {
  ConnectedProduct& product = ConnectedProduct::instance();
  TessimorProductState record{};
  for (auto _ : state) {
    record.struct_size = sizeof(record);
    benchmark::DoNotOptimize(tessimor_runtime_get_state(product.handle(), &record));
  }
}
BENCHMARK(CApi_GetState);

// What the state query reads: every motor's latest feedback, the motion flag and the health
// record (for the gripper openings).
void Cpp_StateReads(benchmark::State& state) {
  ConnectedProduct& product = ConnectedProduct::instance();
  for (auto _ : state) {
    for (auto const& joint : product.resources().joints) {
      TessimorMotorState motor{};
      TessimorFeedbackStats stats{};
      benchmark::DoNotOptimize(read_vesko_motor_state(joint.motor, motor, stats));
    }
    for (damiao::MotorHandle* gripper : product.resources().grippers) {
      TessimorMotorState motor{};
      TessimorFeedbackStats stats{};
      benchmark::DoNotOptimize(read_vesko_motor_state(gripper, motor, stats));
    }
    benchmark::DoNotOptimize(product.runtime().motion_arrived());
    benchmark::DoNotOptimize(product.runtime().health());
  }
}
BENCHMARK(Cpp_StateReads);

void CApi_GetHealth(benchmark::State& state) {
  ConnectedProduct& product = ConnectedProduct::instance();
  static TessimorRuntimeHealth record{};
  for (auto _ : state) {
    record.struct_size = sizeof(record);
    benchmark::DoNotOptimize(tessimor_runtime_get_health(product.handle(), &record));
  }
}
BENCHMARK(CApi_GetHealth);

void Cpp_Health(benchmark::State& state) {
  ConnectedProduct& product = ConnectedProduct::instance();
  for (auto _ : state) benchmark::DoNotOptimize(product.runtime().health());
}
BENCHMARK(Cpp_Health);

void CApi_GetPose(benchmark::State& state) {
  ConnectedProduct& product = ConnectedProduct::instance();
  TessimorProductPose pose{};
  for (auto _ : state) {
    pose.struct_size = sizeof(pose);
    benchmark::DoNotOptimize(tessimor_runtime_get_pose(product.handle(), 0, &pose));
  }
}
BENCHMARK(CApi_GetPose);

// What the pose query computes: seven joints' feedback and the left model's forward kinematics.
void Cpp_PoseReads(benchmark::State& state) {
  ConnectedProduct& product = ConnectedProduct::instance();
  VeskoRuntimeResources& resources = product.resources();
  for (auto _ : state) {
    std::array<double, 7> q{};
    for (std::size_t j = 0; j < q.size(); ++j) {
      TessimorMotorState motor{};
      TessimorFeedbackStats stats{};
      read_vesko_motor_state(resources.joints[j].motor, motor, stats);
      q[j] = motor.position * resources.joints[j].direction;
    }
    TessimorRobotPose pose{};
    pose.struct_size = sizeof(pose);
    std::lock_guard model(resources.model_mutexes[0]);
    resources.models[0]->fk(q.data(), 7, &pose);
    benchmark::DoNotOptimize(pose);
  }
}
BENCHMARK(Cpp_PoseReads);

}  // namespace
}  // namespace tessimor
