// The arm model against a reference computed here from the link tables with plain Eigen: forward
// kinematics as a product of homogeneous transforms, gravity torques and the mass matrix from the
// links' Jacobians. A wrong axis sign, a swapped axis, a centre of mass or inertia taken in the
// wrong frame or a tool offset applied on the wrong side all show as a mismatch.

#include <gtest/gtest.h>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "model/model_test_support.h"
#include "model/robot_model.h"
#include "model/vesko_link_tables.h"
#include "tessimor_runtime.h"

namespace tessimor {
namespace {

using test::Joints;
using test::kProduct;
using RowMajor3 = Eigen::Matrix<double, 3, 3, Eigen::RowMajor>;
using Vector7 = Eigen::Matrix<double, 7, 1>;
using Matrix7 = Eigen::Matrix<double, 7, 7, Eigen::RowMajor>;

constexpr double kGravity = 9.81;  // m/s², along −z of the base frame

/// A rigid placement: rotation and origin in the parent's axes.
struct Placement {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();

  Placement operator*(Placement const& child) const {
    return {rotation * child.rotation, origin + rotation * child.origin};
  }
};

Eigen::Vector3d vec(std::array<double, 3> const& v) { return {v[0], v[1], v[2]}; }
Eigen::Matrix3d mat(std::array<double, 9> const& m) {
  return Eigen::Map<RowMajor3 const>(m.data());
}

/// Tool offset x, y, z (m), roll, pitch, yaw (rad), turned about the fixed x, then y, then z axes.
Placement tool_placement(std::array<double, 6> const& offset) {
  Eigen::Matrix3d const rotation = (Eigen::AngleAxisd(offset[5], Eigen::Vector3d::UnitZ()) *
                                    Eigen::AngleAxisd(offset[4], Eigen::Vector3d::UnitY()) *
                                    Eigen::AngleAxisd(offset[3], Eigen::Vector3d::UnitX()))
                                       .toRotationMatrix();
  return {rotation, {offset[0], offset[1], offset[2]}};
}

/// One arm's links at one configuration, everything in the base frame.
struct ReferenceArm {
  std::array<Placement, 7> joints;         ///< joint k's frame after its rotation
  std::array<Eigen::Vector3d, 7> axes;     ///< joint k's axis
  std::array<Eigen::Vector3d, 7> centres;  ///< link k's centre of mass

  ReferenceArm(vesko_arm::LinkTable const& links, Joints const& q) {
    Placement parent;
    for (std::size_t k = 0; k < 7; ++k) {
      vesko_arm::LinkRecord const& link = links[k];
      Placement const origin =
          parent * Placement{mat(link.origin_rotation), vec(link.origin_translation)};
      Eigen::Vector3d const axis = vec(link.axis);
      joints[k] = origin * Placement{Eigen::AngleAxisd(q[k], axis).toRotationMatrix(),
                                     Eigen::Vector3d::Zero()};
      axes[k] = origin.rotation * axis;
      centres[k] = joints[k].origin + joints[k].rotation * vec(link.center_of_mass);
      parent = joints[k];
    }
  }

  /// Linear velocity of link i's centre of mass per unit rate of joint j.
  Eigen::Vector3d centre_velocity(std::size_t i, std::size_t j) const {
    return j <= i ? axes[j].cross(centres[i] - joints[j].origin) : Eigen::Vector3d::Zero();
  }
};

/// Potential energy (J) of the arm's links in the base frame's gravity.
double potential_energy(vesko_arm::LinkTable const& links, Joints const& q) {
  ReferenceArm const arm(links, q);
  double energy = 0;
  for (std::size_t i = 0; i < 7; ++i) energy += links[i].mass * kGravity * arm.centres[i].z();
  return energy;
}

/// g(q) = ∂V/∂q, summed over the links as Jᵢᵀ·mᵢ·g0 of each centre of mass.
Vector7 gravity_torques(vesko_arm::LinkTable const& links, Joints const& q) {
  ReferenceArm const arm(links, q);
  Vector7 torques = Vector7::Zero();
  for (std::size_t j = 0; j < 7; ++j) {
    for (std::size_t i = 0; i < 7; ++i) {
      torques[j] += links[i].mass * kGravity * arm.centre_velocity(i, j).z();
    }
  }
  return torques;
}

/// M(q) = Σ mᵢ·Jvᵢᵀ·Jvᵢ + Jωᵢᵀ·(Rᵢ·Iᵢ·Rᵢᵀ)·Jωᵢ over the links.
Matrix7 mass_matrix(vesko_arm::LinkTable const& links, Joints const& q) {
  ReferenceArm const arm(links, q);
  Matrix7 mass = Matrix7::Zero();
  for (std::size_t i = 0; i < 7; ++i) {
    Eigen::Matrix<double, 3, 7> linear = Eigen::Matrix<double, 3, 7>::Zero();
    Eigen::Matrix<double, 3, 7> angular = Eigen::Matrix<double, 3, 7>::Zero();
    for (std::size_t j = 0; j <= i; ++j) {
      linear.col(static_cast<Eigen::Index>(j)) = arm.centre_velocity(i, j);
      angular.col(static_cast<Eigen::Index>(j)) = arm.axes[j];
    }
    Eigen::Matrix3d const& r = arm.joints[i].rotation;
    Eigen::Matrix3d const inertia = r * mat(links[i].inertia) * r.transpose();
    mass += links[i].mass * linear.transpose() * linear + angular.transpose() * inertia * angular;
  }
  return mass;
}

vesko_arm::LinkTable const& links_of(unsigned side) {
  return side == 0 ? vesko_arm::kLeft : vesko_arm::kRight;
}

/// Zero, both limit vectors, limits alternating, a point past the limits and seeded random
/// configurations within them.
std::vector<Joints> configurations(unsigned side) {
  vesko_arm::LinkTable const& links = links_of(side);
  Joints lower{}, upper{}, alternating{}, beyond{};
  for (std::size_t k = 0; k < 7; ++k) {
    lower[k] = links[k].lower;
    upper[k] = links[k].upper;
    alternating[k] = k % 2 == 0 ? links[k].lower : links[k].upper;
    beyond[k] = links[k].upper + 0.4;
  }
  std::vector<Joints> result{Joints{}, lower, upper, alternating, beyond};
  std::mt19937_64 random(20261214 + side);
  for (int n = 0; n < 6; ++n) {
    Joints q{};
    for (std::size_t k = 0; k < 7; ++k) {
      q[k] = std::uniform_real_distribution<double>(links[k].lower, links[k].upper)(random);
    }
    result.push_back(q);
  }
  return result;
}

void expect_pose_near(TessimorRobotPose const& pose, Placement const& expected, double tolerance) {
  for (int r = 0; r < 3; ++r) {
    EXPECT_NEAR(pose.position[r], expected.origin[r], tolerance) << "position row " << r;
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(pose.rotation[3 * r + c], expected.rotation(r, c), tolerance)
          << "rotation " << r << "," << c;
    }
  }
}

Vector7 to_vector(double const* values) { return Eigen::Map<Vector7 const>(values); }

struct ToolCase {
  char const* name;
  std::array<double, 6> offset;
};

class RobotModelReference : public testing::TestWithParam<unsigned> {
 protected:
  unsigned side() const { return GetParam(); }
  vesko_arm::LinkTable const& links() const { return links_of(side()); }
};

TEST_P(RobotModelReference, ToolPoseIsTheProductOfTheLinkTransformsAndTheToolOffset) {
  // The float offset is what the model widens, so the reference uses the same float values.
  std::array<float, 6> const tcp = {0.012F, -0.021F, 0.155F, 0.3F, -0.5F, 0.8F};
  std::array<double, 6> tcp_wide{};
  std::copy(tcp.begin(), tcp.end(), tcp_wide.begin());
  ToolCase const tools[] = {
      {"link7", {}},
      {"tool0", {-0.004, 0, -0.178, 0, 0, 0}},
      {"tcp", tcp_wide},
  };
  RobotModel const link7(kProduct, side(), false);
  RobotModel const tool0(kProduct, side(), true);
  RobotModel const with_tcp(kProduct, side(), tcp);
  RobotModel const* const models[] = {&link7, &tool0, &with_tcp};

  for (Joints const& q : configurations(side())) {
    ReferenceArm const arm(links(), q);
    for (std::size_t t = 0; t < 3; ++t) {
      SCOPED_TRACE(testing::Message() << tools[t].name << " q0=" << q[0] << " q6=" << q[6]);
      expect_pose_near(test::fk(*models[t], q), arm.joints[6] * tool_placement(tools[t].offset),
                       1e-12);
    }
  }
}

TEST_P(RobotModelReference, GravityTorquesAreTheGradientOfTheLinksPotentialEnergy) {
  RobotModel model(kProduct, side(), false);
  RobotModel const with_tcp(kProduct, side(), std::array<float, 6>{0.01F, 0, 0.2F, 0.5F, 0, 0});
  for (Joints const& q : configurations(side())) {
    SCOPED_TRACE(testing::Message() << "q0=" << q[0] << " q6=" << q[6]);
    Vector7 const expected = gravity_torques(links(), q);

    // The reference itself, against central differences of the potential energy.
    for (std::size_t j = 0; j < 7; ++j) {
      double const h = 1e-6;
      Joints plus = q, minus = q;
      plus[j] += h;
      minus[j] -= h;
      double const slope =
          (potential_energy(links(), plus) - potential_energy(links(), minus)) / (2 * h);
      ASSERT_NEAR(expected[static_cast<Eigen::Index>(j)], slope, 1e-7) << "joint " << j + 1;
    }

    Vector7 checked, realtime, tool_independent;
    model.gravity(q.data(), 7, checked.data(), 7);
    std::array<double, 7> out{};
    model.gravity_realtime(q, out);
    realtime = to_vector(out.data());
    // A massless tool frame leaves the torques alone.
    with_tcp.gravity(q.data(), 7, tool_independent.data(), 7);
    for (Eigen::Index j = 0; j < 7; ++j) {
      EXPECT_NEAR(checked[j], expected[j], 1e-10) << "gravity, joint " << j + 1;
      EXPECT_NEAR(realtime[j], expected[j], 1e-10) << "gravity_realtime, joint " << j + 1;
      EXPECT_NEAR(tool_independent[j], expected[j], 1e-10) << "gravity with tcp, joint " << j + 1;
    }
  }
}

TEST_P(RobotModelReference, MassMatrixSumsEachLinksInertiaInItsOwnFrame) {
  RobotModel const model(kProduct, side(), false);
  for (Joints const& q : configurations(side())) {
    SCOPED_TRACE(testing::Message() << "q0=" << q[0] << " q6=" << q[6]);
    Matrix7 actual;
    model.mass_matrix(q.data(), 7, actual.data(), 49);
    Matrix7 const expected = mass_matrix(links(), q);
    EXPECT_LT((actual - expected).cwiseAbs().maxCoeff(), 1e-12) << "model\n"
                                                                << actual << "\nreference\n"
                                                                << expected;
  }
}

// The C interface's model handles carry no tool offset: their poses and torques are joint 7's.
TEST_P(RobotModelReference, CInterfaceMatchesTheReference) {
  TessimorRobotModel* const handle = tessimor_robot_model_create(kProduct, int32_t(side()));
  ASSERT_NE(handle, nullptr) << tessimor_runtime_last_error();
  for (Joints const& q : configurations(side())) {
    SCOPED_TRACE(testing::Message() << "q0=" << q[0] << " q6=" << q[6]);
    ReferenceArm const arm(links(), q);
    TessimorRobotPose pose = test::empty_pose();
    ASSERT_EQ(tessimor_robot_model_fk(handle, q.data(), 7, &pose), 0);
    expect_pose_near(pose, arm.joints[6], 1e-12);
    Vector7 torques;
    ASSERT_EQ(tessimor_robot_model_gravity(handle, q.data(), 7, torques.data(), 7), 0);
    Vector7 const expected = gravity_torques(links(), q);
    for (Eigen::Index j = 0; j < 7; ++j) EXPECT_NEAR(torques[j], expected[j], 1e-10) << j + 1;
    EXPECT_STREQ(tessimor_runtime_last_error(), "ok");
  }
  tessimor_robot_model_free(handle);
}

INSTANTIATE_TEST_SUITE_P(BothArms, RobotModelReference, testing::Values(0u, 1u),
                         [](testing::TestParamInfo<unsigned> const& info) {
                           return std::string(info.param == 0 ? "Left" : "Right");
                         });

}  // namespace
}  // namespace tessimor
