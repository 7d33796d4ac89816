// Construction, model info, forward kinematics geometry and the argument checks of the queries.

#include "model/robot_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/model_test_support.h"

namespace tessimor {
namespace {

using test::fk;
using test::info_of;
using test::Joints;
using test::kProduct;

// Non-finite joint values for the input checks.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns the what() text of a std::invalid_argument thrown by the call, or a sentinel that
// matches no expected message when nothing is thrown; any other exception type escapes and fails
// the test.
template <typename Call>
std::string invalid_argument_message(Call&& call) {
  try {
    call();
  } catch (std::invalid_argument const& error) {
    return error.what();
  }
  return "<no std::invalid_argument>";
}

// Row-major 3 × 3 product.
std::array<double, 9> multiply(std::array<double, 9> const& a, std::array<double, 9> const& b) {
  // c[r][col] = Σk a[r][k]·b[k][col] over row-major storage.
  std::array<double, 9> c{};
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) {
      for (int col = 0; col < 3; ++col) c[3 * r + col] += a[3 * r + k] * b[3 * k + col];
    }
  }
  return c;
}

// Copies the pose's rotation into an array so multiply can take it.
std::array<double, 9> rotation_of(TessimorRobotPose const& pose) {
  std::array<double, 9> r;
  std::copy(std::begin(pose.rotation), std::end(pose.rotation), r.begin());
  return r;
}

// Tool origin expected from joint 7's pose and the tool translation t in joint 7's frame.
std::array<double, 3> offset_point(TessimorRobotPose const& joint7, std::array<double, 3> t) {
  // p = position + R·t: the offset, given in joint 7's axes, is turned into base axes and added to
  // joint 7's origin.
  std::array<double, 3> p{};
  for (int r = 0; r < 3; ++r) {
    p[r] = joint7.position[r];
    for (int c = 0; c < 3; ++c) p[r] += joint7.rotation[3 * r + c] * t[c];
  }
  return p;
}

// Right-handed rotations about x, y and z, row-major, matching the pose's rotation layout.
std::array<double, 9> rot_x(double a) {
  return {1, 0, 0, 0, std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a)};
}
std::array<double, 9> rot_y(double a) {
  return {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
}
std::array<double, 9> rot_z(double a) {
  return {std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1};
}

constexpr Joints kSampleQ = {0.3, 0.6, -0.4, 1.1, 0.5, -0.3, 0.7};

// The product id is checked before the side, so ("other", 2) gets the product message while
// ("vesko_v1_0", 2) gets the side message; the id must match exactly, with no case folding or
// trimming, and both constructors give the same messages.
TEST(RobotModel_Construction, RefusesBadProductOrSideWithTheFirstFailingCheck) {
  struct Case {
    std::string product_id;
    unsigned side;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"vesko_v1_0", 2, "robot side must be LEFT(0) or RIGHT(1)"},
      {"other", 2, "unsupported robot product_id: other"},
      {"VESKO_V1_0", 0, "unsupported robot product_id: VESKO_V1_0"},
      {"vesko_v1_0 ", 1, "unsupported robot product_id: vesko_v1_0 "},
      {"", 0, "unsupported robot product_id: "},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(invalid_argument_message([&] { RobotModel(c.product_id, c.side, false); }), c.message)
        << c.product_id << " side " << c.side;
    EXPECT_EQ(
        invalid_argument_message([&] { RobotModel(c.product_id, c.side, std::array<float, 6>{}); }),
        c.message);
  }
}

// Side 2 with a NaN offset still gets the side message, so the offset is checked last; NaN in a
// rotation and −Inf in a translation are both refused.
TEST(RobotModel_Construction, RefusesNonFiniteToolOffsetAfterProductAndSide) {
  float const nan = std::numeric_limits<float>::quiet_NaN();
  float const inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(invalid_argument_message([&] {
              RobotModel(kProduct, 0, std::array<float, 6>{0, 0, 0, nan, 0, 0});
            }),
            "TCP offset contains NaN or Inf");
  EXPECT_EQ(invalid_argument_message([&] {
              RobotModel(kProduct, 1, std::array<float, 6>{-inf, 0, 0, 0, 0, 0});
            }),
            "TCP offset contains NaN or Inf");
  EXPECT_EQ(invalid_argument_message([&] {
              RobotModel(kProduct, 2, std::array<float, 6>{0, 0, 0, nan, 0, 0});
            }),
            "robot side must be LEFT(0) or RIGHT(1)");
}

// The third constructor argument picks the tool frame name: false gives link7, true tool0 and an
// offset tcp; joint 2's limits are mirrored between the arms, left [-0.3489, 2.2678] and right
// [-2.2678, 0.3489].
TEST(RobotModel_Info, ReportsNamesLimitsAndToolFrameOfEachSide) {
  struct Case {
    RobotModel model;
    char const* prefix;
    char const* tool_frame;
    double joint2_lower;
    double joint2_upper;
  };
  Case cases[] = {
      {RobotModel(kProduct, 0, false), "l", "l-link7", -0.3489, 2.2678},
      {RobotModel(kProduct, 1, false), "r", "r-link7", -2.2678, 0.3489},
      {RobotModel(kProduct, 1, true), "r", "r-tool0", -2.2678, 0.3489},
      {RobotModel(kProduct, 0, std::array<float, 6>{}), "l", "l-tcp", -0.3489, 2.2678},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.tool_frame);
    TessimorRobotModelInfo const info = info_of(c.model);
    EXPECT_EQ(info.struct_size, 1424u);
    EXPECT_EQ(info.joint_count, 7u);
    EXPECT_EQ(info.side, c.prefix[0] == 'l' ? 0u : 1u);
    EXPECT_STREQ(info.product_id, "vesko_v1_0");
    EXPECT_STREQ(info.tool_frame, c.tool_frame);
    for (int k = 1; k <= 7; ++k) {
      EXPECT_EQ(std::string(info.joint_names[k - 1]),
                std::string(c.prefix) + "-joint" + std::to_string(k));
    }
    EXPECT_EQ(info.lower_limits[1], c.joint2_lower);
    EXPECT_EQ(info.upper_limits[1], c.joint2_upper);
    EXPECT_EQ(info.lower_limits[3], -0.1744);
    EXPECT_EQ(info.upper_limits[6], 1.3956);
    // The info holds 16 slots; those past the seventh joint must be left empty and zero.
    for (int i = 7; i < 16; ++i) {
      EXPECT_EQ(info.joint_names[i][0], '\0');
      EXPECT_EQ(info.lower_limits[i], 0.0);
      EXPECT_EQ(info.upper_limits[i], 0.0);
    }
  }
}

// The size must be exactly 1424: 1425 is refused too; the 0xAB fill plus memcmp shows a refused
// call writes no byte.
TEST(RobotModel_Info, RefusesWrongSizeOrNullAndWritesNothing) {
  RobotModel const model(kProduct, 0, false);
  for (uint32_t size : {0u, 1423u, 1425u}) {
    TessimorRobotModelInfo info;
    std::memset(&info, 0xAB, sizeof(info));
    info.struct_size = size;
    TessimorRobotModelInfo const before = info;
    EXPECT_EQ(invalid_argument_message([&] { model.get_info(&info); }),
              "robot model info is null or too small");
    EXPECT_EQ(std::memcmp(&info, &before, sizeof(info)), 0) << size;
  }
  EXPECT_EQ(invalid_argument_message([&] { model.get_info(nullptr); }),
            "robot model info is null or too small");
}

// At zero every rotation is identity; the right arm mirrors y; tool0 adds (-0.004, 0, -0.178)
// unrotated, e.g. x 0.001704 − 0.004 = −0.002296 and z 0.181471 − 0.178 = 0.003471.
TEST(RobotModel_Fk, ZeroConfigurationMatchesTheArmGeometry) {
  struct Case {
    unsigned side;
    bool tool0;
    std::array<double, 3> position;
  };
  Case const cases[] = {
      {0, false, {0.001704, 0.231892, 0.181471}},
      {1, false, {0.001704, -0.231889, 0.181472}},
      {0, true, {-0.002296, 0.231892, 0.003471}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(testing::Message() << "side " << c.side << " tool0 " << c.tool0);
    RobotModel const model(kProduct, c.side, c.tool0);
    TessimorRobotPose pose = test::empty_pose();
    // Pre-filling with 0xAB makes every transform entry checked below one that fk must have
    // written.
    std::memset(pose.transform, 0xAB, sizeof(pose.transform));
    Joints const zero{};
    model.fk(zero.data(), 7, &pose);
    EXPECT_EQ(pose.struct_size, 232u);
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(pose.position[r], c.position[r], 1e-6);
      // The transform is 4 × 4 row-major: rotation in the top-left block, position in column 3,
      // last row 0 0 0 1.
      EXPECT_EQ(pose.transform[4 * r + 3], pose.position[r]);
      for (int col = 0; col < 3; ++col) {
        EXPECT_NEAR(pose.rotation[3 * r + col], r == col ? 1.0 : 0.0, 1e-12);
        EXPECT_EQ(pose.transform[4 * r + col], pose.rotation[3 * r + col]);
      }
    }
    EXPECT_EQ(pose.transform[12], 0.0);
    EXPECT_EQ(pose.transform[13], 0.0);
    EXPECT_EQ(pose.transform[14], 0.0);
    EXPECT_EQ(pose.transform[15], 1.0);
  }
}

// Yaw π/2 about z sends the tool x axis to R7·e_y, joint 7's column 1; the 1e-7 bound allows for
// yaw passing through float.
TEST(RobotModel_Fk, ToolFrameSitsAtItsOffsetFromJoint7) {
  double const yaw = std::numbers::pi / 2;
  for (unsigned side : {0u, 1u}) {
    SCOPED_TRACE(side);
    TessimorRobotPose const joint7 = fk(RobotModel(kProduct, side, false), kSampleQ);

    // 0.1 m along joint 7's z axis, with the tool's x axis along joint 7's y axis.
    TessimorRobotPose const tcp = fk(
        RobotModel(kProduct, side, std::array<float, 6>{0, 0, 0.1f, 0, 0, float(yaw)}), kSampleQ);
    // The same float 0.1f is used here so the expected point carries the same rounding as the
    // model's offset.
    std::array<double, 3> const expected = offset_point(joint7, {0, 0, 0.1f});
    for (int r = 0; r < 3; ++r) {
      EXPECT_NEAR(tcp.position[r], expected[r], 1e-9);
      EXPECT_NEAR(tcp.rotation[3 * r + 0], joint7.rotation[3 * r + 1], 1e-7);
    }

    // The fixed tool0 offset.
    TessimorRobotPose const tool0 = fk(RobotModel(kProduct, side, true), kSampleQ);
    // tool0 is a translation only, so its rotation must equal joint 7's.
    std::array<double, 3> const flange = offset_point(joint7, {-0.004, 0, -0.178});
    for (int r = 0; r < 3; ++r) EXPECT_NEAR(tool0.position[r], flange[r], 1e-12);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(tool0.rotation[i], joint7.rotation[i], 1e-12);
  }
}

TEST(RobotModel_Fk, ToolRotationIsYawPitchRollAboutFixedAxes) {
  float const roll = 0.3f, pitch = -0.5f, yaw = 0.8f;
  TessimorRobotPose const joint7 = fk(RobotModel(kProduct, 0, false), kSampleQ);
  TessimorRobotPose const tcp =
      fk(RobotModel(kProduct, 0, std::array<float, 6>{0, 0, 0, roll, pitch, yaw}), kSampleQ);
  // Expected order is Rz(yaw)·Ry(pitch)·Rx(roll), applied after joint 7's rotation; for these
  // angles the reversed product differs by more than 0.1 in some entry, so a swapped order cannot
  // pass.
  std::array<double, 9> const tool = multiply(rot_z(yaw), multiply(rot_y(pitch), rot_x(roll)));
  std::array<double, 9> const wrong_order =
      multiply(rot_x(roll), multiply(rot_y(pitch), rot_z(yaw)));
  std::array<double, 9> const expected = multiply(rotation_of(joint7), tool);
  std::array<double, 9> const unexpected = multiply(rotation_of(joint7), wrong_order);
  double wrong_order_gap = 0;
  for (int i = 0; i < 9; ++i) {
    EXPECT_NEAR(tcp.rotation[i], expected[i], 1e-12);
    wrong_order_gap = std::max(wrong_order_gap, std::abs(tcp.rotation[i] - unexpected[i]));
  }
  EXPECT_GT(wrong_order_gap, 0.1);
}

// Every checked query with a pre-filled output: which message a bad call gets, and that it
// leaves the output alone.
TEST(RobotModel_Checks, BadArgumentsGetTheFirstCheckedMessageAndWriteNothing) {
  RobotModel const model(kProduct, 0, false);
  Joints const ok{};
  double const with_inf[7] = {0, 0, 0, kInf, 0, 0, 0};
  double const with_nan[7] = {0, 0, 0, 0, 0, 0, kNaN};
  // 49 entries cover the largest output, the mass and Coriolis matrices; 42.0 marks untouched
  // values.
  std::vector<double> out(49, 42.0);
  double* o = out.data();
  double const* q = ok.data();

  struct Case {
    char const* what;
    std::function<void()> call;
    std::string message;
  };
  // The messages show the order of checks: the output before the inputs, then the inputs from last
  // to first (ddq or torque, then dq, then q), and q's count before the Jacobian frame; only
  // frames 0 to 2 are known, and the Jacobian output must have 42 elements.
  std::vector<Case> const cases = {
      {"gravity null out", [&] { model.gravity(q, 7, nullptr, 7); }, "gravity output is null"},
      {"gravity out count", [&] { model.gravity(q, 7, o, 6); },
       "gravity output has incorrect element count"},
      {"gravity q null", [&] { model.gravity(nullptr, 7, o, 7); }, "q is null"},
      {"gravity q count 6", [&] { model.gravity(q, 6, o, 7); }, "q has incorrect element count"},
      {"gravity q count 8", [&] { model.gravity(q, 8, o, 7); }, "q has incorrect element count"},
      {"gravity q inf", [&] { model.gravity(with_inf, 7, o, 7); }, "q contains non-finite values"},
      {"gravity q nan", [&] { model.gravity(with_nan, 7, o, 7); }, "q contains non-finite values"},
      {"rnea all inputs null", [&] { model.rnea(nullptr, 7, nullptr, 7, nullptr, 7, o, 7); },
       "ddq is null"},
      {"rnea null out", [&] { model.rnea(nullptr, 7, nullptr, 7, nullptr, 7, nullptr, 7); },
       "RNEA output is null"},
      {"rnea bad dq and q", [&] { model.rnea(with_nan, 7, with_inf, 7, q, 7, o, 7); },
       "dq contains non-finite values"},
      {"aba torque first", [&] { model.aba(nullptr, 7, nullptr, 7, q, 6, o, 7); },
       "torque has incorrect element count"},
      {"aba out count", [&] { model.aba(q, 7, q, 7, q, 7, o, 8); },
       "ABA output has incorrect element count"},
      {"nle dq first", [&] { model.nonlinear_effects(nullptr, 7, with_inf, 7, o, 7); },
       "dq contains non-finite values"},
      {"nle null out", [&] { model.nonlinear_effects(q, 7, q, 7, nullptr, 7); },
       "nonlinear effects output is null"},
      {"coriolis out count", [&] { model.coriolis_matrix(q, 7, q, 7, o, 48); },
       "coriolis matrix output has incorrect element count"},
      {"coriolis q", [&] { model.coriolis_matrix(with_nan, 7, q, 7, o, 49); },
       "q contains non-finite values"},
      {"mass matrix null out", [&] { model.mass_matrix(q, 7, nullptr, 49); },
       "mass matrix output is null"},
      {"mass matrix out count", [&] { model.mass_matrix(q, 7, o, 7); },
       "mass matrix output has incorrect element count"},
      {"jacobian out count", [&] { model.jacobian(q, 7, 0, o, 49); },
       "jacobian output has incorrect element count"},
      {"jacobian q before frame", [&] { model.jacobian(q, 6, 3, o, 42); },
       "q has incorrect element count"},
      {"jacobian frame", [&] { model.jacobian(q, 7, 3, o, 42); },
       "unknown Jacobian reference frame"},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(invalid_argument_message(c.call), c.message) << c.what;
    // ASSERT stops at the first overwritten value so one bad case names itself once.
    for (double value : out) ASSERT_EQ(value, 42.0) << c.what << " wrote its output";
  }
}

// The pose is checked before q: a null q with count 0 still gets the pose message; struct_size
// must be exactly 232, as 233 is refused; only with a valid pose does NaN in q get the q message.
TEST(RobotModel_Checks, FkChecksThePoseBeforeQAndWritesNothingOnFailure) {
  RobotModel const model(kProduct, 0, false);
  TessimorRobotPose pose;
  std::memset(&pose, 0xAB, sizeof(pose));
  pose.struct_size = 0;
  TessimorRobotPose const before = pose;
  EXPECT_EQ(invalid_argument_message([&] { model.fk(nullptr, 0, &pose); }),
            "robot pose is null or too small");
  EXPECT_EQ(invalid_argument_message([&] { model.fk(nullptr, 7, nullptr); }),
            "robot pose is null or too small");
  pose.struct_size = 233;
  EXPECT_EQ(invalid_argument_message([&] { model.fk(kSampleQ.data(), 7, &pose); }),
            "robot pose is null or too small");
  pose.struct_size = 232;
  double const bad[7] = {0, kNaN, 0, 0, 0, 0, 0};
  EXPECT_EQ(invalid_argument_message([&] { model.fk(bad, 7, &pose); }),
            "q contains non-finite values");
  // Restores the one field the test itself changed, so memcmp compares the whole struct against
  // the copy taken before any call.
  pose.struct_size = 0;
  EXPECT_EQ(std::memcmp(&pose, &before, sizeof(pose)), 0);
}

// Joint limits are not enforced: values past them are still computed, without an exception.
TEST(RobotModel_Checks, JointValuesOutsideTheLimitsAreComputed) {
  RobotModel const model(kProduct, 0, false);
  Joints const beyond = {3.5, -2.0, 0, -1.0, 0, 2.0, 0};
  std::array<double, 7> torques{};
  EXPECT_NO_THROW(model.gravity(beyond.data(), 7, torques.data(), 7));
  EXPECT_NO_THROW(fk(model, beyond));
}

}  // namespace
}  // namespace tessimor
