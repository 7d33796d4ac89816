// The exported robot-model functions: handles, return codes, the per-thread last-error text and
// arguments passed through unchanged.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "model/robot_model.h"
#include "tessimor_runtime.h"

namespace {

using Joints = std::array<double, 7>;

// Fixed joint positions, velocities and accelerations with distinct nonzero values, so a dropped
// or reordered element would change the outputs compared exactly below.
constexpr Joints kQ = {0.3, 0.6, -0.4, 1.1, 0.5, -0.3, 0.7};
constexpr Joints kDq = {0.5, -0.2, 0.9, 0.1, -1.3, 0.4, 0.2};
constexpr Joints kDdq = {-0.7, 0.3, 0.2, 1.5, 0.6, -0.9, 0.8};

// Frees the handle when the scope ends, including an early return from a failed ASSERT; copying is
// deleted so no two destructors free one handle. A failed create is not checked here, so free may
// be given null.
struct ModelHandle {
  explicit ModelHandle(int32_t side) : handle(tessimor_robot_model_create("vesko_v1_0", side)) {}
  ~ModelHandle() { tessimor_robot_model_free(handle); }
  ModelHandle(ModelHandle const&) = delete;
  ModelHandle& operator=(ModelHandle const&) = delete;
  TessimorRobotModel* handle;
};

// Every record handed to the exported calls carries its own size in struct_size; everything else
// starts at zero.
TessimorRobotPose empty_pose() {
  TessimorRobotPose pose{};
  pose.struct_size = sizeof(pose);
  return pose;
}

TEST(RobotModelAbi, CreateReturnsAHandleOrNullWithTheReason) {
  struct Case {
    char const* product_id;
    int32_t side;
    bool created;
    char const* text;
  };
  // Sides -1 and 2 bound the accepted 0 and 1 from both sides; the product-id refusal repeats the
  // rejected id in its text.
  Case const cases[] = {
      {"vesko_v1_0", 0, true, "ok"},
      {"vesko_v1_0", 1, true, "ok"},
      {"vesko_v1_0", -1, false, "robot side must be LEFT(0) or RIGHT(1)"},
      {"vesko_v1_0", 2, false, "robot side must be LEFT(0) or RIGHT(1)"},
      {"vesko_v2", 0, false, "unsupported robot product_id: vesko_v2"},
      {nullptr, 0, false, "robot product_id is null"},
  };
  for (Case const& c : cases) {
    TessimorRobotModel* const model = tessimor_robot_model_create(c.product_id, c.side);
    EXPECT_EQ(model != nullptr, c.created) << c.text;
    // The text is read before free, because free on the null handle of a failed case replaces it
    // with "robot model is null".
    EXPECT_STREQ(tessimor_runtime_last_error(), c.text);
    tessimor_robot_model_free(model);
  }
}

TEST(RobotModelAbi, HandlesHaveNoToolOffset) {
  for (int32_t side : {0, 1}) {
    ModelHandle const model(side);
    TessimorRobotModelInfo info{};
    info.struct_size = sizeof(info);
    ASSERT_EQ(tessimor_robot_model_get_info(model.handle, &info), 0);
    EXPECT_STREQ(tessimor_runtime_last_error(), "ok");
    EXPECT_EQ(info.joint_count, 7u);
    // The tool frame is the seventh link of the arm on the requested side.
    EXPECT_STREQ(info.tool_frame, side == 0 ? "l-link7" : "r-link7");

    // The pose is joint 7's own placement: the same as the bare model's.
    tessimor::RobotModel const bare("vesko_v1_0", static_cast<unsigned>(side), false);
    Joints const zero{};
    TessimorRobotPose through_c = empty_pose(), direct = empty_pose();
    ASSERT_EQ(tessimor_robot_model_fk(model.handle, zero.data(), 7, &through_c), 0);
    bare.fk(zero.data(), 7, &direct);
    // memcmp demands bit-for-bit equality of the whole record, struct_size included, so the
    // handle's pose at zero joints must match the directly built model exactly, not within a
    // tolerance.
    EXPECT_EQ(std::memcmp(&through_c, &direct, sizeof(direct)), 0);
  }
}

// Each exported query must give exactly what the matching RobotModel method gives for the same
// inputs; EXPECT_EQ on the vectors allows no tolerance.
TEST(RobotModelAbi, QueriesPassTheirArgumentsThroughUnchanged) {
  ModelHandle const model(1);
  tessimor::RobotModel const direct("vesko_v1_0", 1, false);
  using Query = std::function<int(double*)>;
  using DirectQuery = std::function<void(double*)>;
  struct Case {
    char const* what;
    std::size_t size;
    Query through_c;
    DirectQuery direct;
  };
  double const* q = kQ.data();
  double const* dq = kDq.data();
  double const* ddq = kDdq.data();
  // Output sizes are 7 for per-joint vectors, 49 for 7 by 7 matrices and 42 for a 6 by 7 Jacobian;
  // frame codes 0, 1 and 2 are accepted, while 3 is refused in a later case.
  std::vector<Case> const cases = {
      {"gravity", 7,
       [&](double* o) { return tessimor_robot_model_gravity(model.handle, q, 7, o, 7); },
       [&](double* o) { direct.gravity(q, 7, o, 7); }},
      {"nle", 7,
       [&](double* o) {
         return tessimor_robot_model_nonlinear_effects(model.handle, q, 7, dq, 7, o, 7);
       },
       [&](double* o) { direct.nonlinear_effects(q, 7, dq, 7, o, 7); }},
      {"rnea", 7,
       [&](double* o) {
         return tessimor_robot_model_rnea(model.handle, q, 7, dq, 7, ddq, 7, o, 7);
       },
       [&](double* o) { direct.rnea(q, 7, dq, 7, ddq, 7, o, 7); }},
      {"aba", 7,
       [&](double* o) { return tessimor_robot_model_aba(model.handle, q, 7, dq, 7, ddq, 7, o, 7); },
       [&](double* o) { direct.aba(q, 7, dq, 7, ddq, 7, o, 7); }},
      {"mass", 49,
       [&](double* o) { return tessimor_robot_model_mass_matrix(model.handle, q, 7, o, 49); },
       [&](double* o) { direct.mass_matrix(q, 7, o, 49); }},
      {"coriolis", 49,
       [&](double* o) {
         return tessimor_robot_model_coriolis_matrix(model.handle, q, 7, dq, 7, o, 49);
       },
       [&](double* o) { direct.coriolis_matrix(q, 7, dq, 7, o, 49); }},
      {"jacobian local", 42,
       [&](double* o) { return tessimor_robot_model_jacobian(model.handle, q, 7, 0, o, 42); },
       [&](double* o) { direct.jacobian(q, 7, 0, o, 42); }},
      {"jacobian world", 42,
       [&](double* o) { return tessimor_robot_model_jacobian(model.handle, q, 7, 1, o, 42); },
       [&](double* o) { direct.jacobian(q, 7, 1, o, 42); }},
      {"jacobian aligned", 42,
       [&](double* o) { return tessimor_robot_model_jacobian(model.handle, q, 7, 2, o, 42); },
       [&](double* o) { direct.jacobian(q, 7, 2, o, 42); }},
  };
  for (Case const& c : cases) {
    std::vector<double> through_c(c.size), expected(c.size);
    EXPECT_EQ(c.through_c(through_c.data()), 0) << c.what;
    // Read right after the exported call succeeds, before the direct call runs.
    EXPECT_STREQ(tessimor_runtime_last_error(), "ok");
    c.direct(expected.data());
    EXPECT_EQ(through_c, expected) << c.what;
  }
}

// Every query refuses a null handle with -1 and the same text; IK gets null options, which a valid
// handle accepts in the IK case below, so the handle is the only bad argument.
TEST(RobotModelAbi, EveryQueryRefusesANullHandle) {
  Joints const q{};
  std::array<double, 49> out{};
  TessimorRobotPose pose = empty_pose();
  TessimorRobotModelInfo info{};
  info.struct_size = sizeof(info);
  TessimorIkResult result{};
  result.struct_size = sizeof(result);
  double const* p = q.data();
  double* o = out.data();
  std::vector<std::function<int()>> const queries = {
      [&] { return tessimor_robot_model_get_info(nullptr, &info); },
      [&] { return tessimor_robot_model_fk(nullptr, p, 7, &pose); },
      [&] { return tessimor_robot_model_jacobian(nullptr, p, 7, 0, o, 42); },
      [&] { return tessimor_robot_model_gravity(nullptr, p, 7, o, 7); },
      [&] { return tessimor_robot_model_mass_matrix(nullptr, p, 7, o, 49); },
      [&] { return tessimor_robot_model_coriolis_matrix(nullptr, p, 7, p, 7, o, 49); },
      [&] { return tessimor_robot_model_nonlinear_effects(nullptr, p, 7, p, 7, o, 7); },
      [&] { return tessimor_robot_model_rnea(nullptr, p, 7, p, 7, p, 7, o, 7); },
      [&] { return tessimor_robot_model_aba(nullptr, p, 7, p, 7, p, 7, o, 7); },
      [&] { return tessimor_robot_model_ik(nullptr, &pose, p, 7, nullptr, &result); },
  };
  for (std::size_t i = 0; i < queries.size(); ++i) {
    EXPECT_EQ(queries[i](), -1) << i;
    EXPECT_STREQ(tessimor_runtime_last_error(), "robot model is null") << i;
  }
  // free returns nothing, but on null it still sets the same text.
  tessimor_robot_model_free(nullptr);
  EXPECT_STREQ(tessimor_runtime_last_error(), "robot model is null");
}

TEST(RobotModelAbi, FailuresReportTheModelsMessageAndWriteNothing) {
  ModelHandle const model(0);
  std::array<double, 42> out;
  // The 7.0 sentinel lets the final loop prove that none of the three refused calls wrote into the
  // output.
  out.fill(7.0);
  // Three separate refusals, each with its own message: frame code 3, a negative q count and a
  // negative output count.
  EXPECT_EQ(tessimor_robot_model_jacobian(model.handle, kQ.data(), 7, 3, out.data(), 42), -1);
  EXPECT_STREQ(tessimor_runtime_last_error(), "unknown Jacobian reference frame");
  EXPECT_EQ(tessimor_robot_model_gravity(model.handle, kQ.data(), -1, out.data(), 7), -1);
  EXPECT_STREQ(tessimor_runtime_last_error(), "q has incorrect element count");
  EXPECT_EQ(tessimor_robot_model_rnea(model.handle, kQ.data(), 7, kDq.data(), 7, kDdq.data(), 7,
                                      out.data(), -7),
            -1);
  EXPECT_STREQ(tessimor_runtime_last_error(), "RNEA output has incorrect element count");
  for (double value : out) EXPECT_EQ(value, 7.0);

  // A later success sets the text back to "ok", so a failure's text lasts only until a following
  // call on this thread succeeds.
  EXPECT_EQ(tessimor_robot_model_gravity(model.handle, kQ.data(), 7, out.data(), 7), 0);
  EXPECT_STREQ(tessimor_runtime_last_error(), "ok");
}

TEST(RobotModelAbi, IkSucceedsAlsoWithoutConvergence) {
  ModelHandle const model(0);
  TessimorRobotPose target = empty_pose();
  // The target is the pose the model itself reaches at kQ, so it is reachable; IK then starts from
  // all zeros with null options.
  ASSERT_EQ(tessimor_robot_model_fk(model.handle, kQ.data(), 7, &target), 0);
  Joints const zero{};
  TessimorIkResult result{};
  result.struct_size = sizeof(result);
  ASSERT_EQ(tessimor_robot_model_ik(model.handle, &target, zero.data(), 7, nullptr, &result), 0);
  EXPECT_STREQ(tessimor_runtime_last_error(), "ok");
  EXPECT_EQ(result.converged, 1u);

  target.position[0] += 5.0;  // far outside the workspace
  TessimorIkOptions options{};
  options.struct_size = sizeof(options);
  options.max_restarts = 2;
  // Return code 0 with converged 0: the return code only says the call was accepted, and missing
  // the target shows only in the result. max_restarts is 2 and the other option fields are zero.
  ASSERT_EQ(tessimor_robot_model_ik(model.handle, &target, zero.data(), 7, &options, &result), 0);
  EXPECT_STREQ(tessimor_runtime_last_error(), "ok");
  EXPECT_EQ(result.converged, 0u);

  // 40 bytes stop just short of random_seed at offset 40, so the options record is refused with -1
  // as too small.
  options.struct_size = 40;
  EXPECT_EQ(tessimor_robot_model_ik(model.handle, &target, zero.data(), 7, &options, &result), -1);
  EXPECT_STREQ(tessimor_runtime_last_error(), "IK options struct is too small");
}

TEST(RobotModelAbi, EachThreadKeepsItsOwnLastErrorText) {
  ModelHandle const model(0);
  std::array<double, 7> out{};
  // This thread's text becomes "robot model is null"; the other thread must not see it.
  EXPECT_EQ(tessimor_robot_model_gravity(nullptr, kQ.data(), 7, out.data(), 7), -1);

  std::string other_before, other_after_failure, other_after_success;
  std::thread other([&] {
    other_before = tessimor_runtime_last_error();
    std::array<double, 7> mine{};
    // Six joint values where seven are needed fail on that thread only, and the success that
    // follows resets only its text.
    tessimor_robot_model_gravity(model.handle, kQ.data(), 6, mine.data(), 7);
    other_after_failure = tessimor_runtime_last_error();
    tessimor_robot_model_gravity(model.handle, kQ.data(), 7, mine.data(), 7);
    other_after_success = tessimor_runtime_last_error();
  });
  other.join();
  EXPECT_EQ(other_before, "ok");
  EXPECT_EQ(other_after_failure, "q has incorrect element count");
  EXPECT_EQ(other_after_success, "ok");
  // After the other thread's failure and success, this thread still holds its own earlier text.
  EXPECT_STREQ(tessimor_runtime_last_error(), "robot model is null");
}

}  // namespace
