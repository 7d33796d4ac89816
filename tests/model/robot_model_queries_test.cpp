// Kinematics and dynamics queries, checked against each other and against finite differences of
// forward kinematics rather than against copied numbers.

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Geometry>
#include <random>

#include "model/model_test_support.h"
#include "model/robot_model.h"

namespace tessimor {
namespace {

using test::fk;
using test::Joints;
using test::kProduct;
using Vector7 = Eigen::Matrix<double, 7, 1>;
using Matrix7 = Eigen::Matrix<double, 7, 7, Eigen::RowMajor>;
using Matrix67 = Eigen::Matrix<double, 6, 7, Eigen::RowMajor>;

// Copies the seven joint values into an Eigen vector through a map over the array's contiguous
// storage.
Vector7 to_vector(Joints const& q) { return Eigen::Map<Vector7 const>(q.data()); }
// Inverse of to_vector: writes the vector's seven values back into a Joints array through the same
// kind of map.
Joints to_joints(Vector7 const& v) {
  Joints q;
  Eigen::Map<Vector7>(q.data()) = v;
  return q;
}

// One sample point: a configuration with joint rates and accelerations to match, all in joint
// order.
struct State {
  Joints q, dq, ddq;
};

// One model per side and a few random states of each, the same on every run.
class RobotModelQueries : public testing::TestWithParam<unsigned> {
 protected:
  // Built from the parameter side, with false as the third argument, which gives the link7 tool
  // frame.
  RobotModel const model_{kProduct, GetParam(), false};

  // Seeding with 1234 plus the side gives each arm its own states, yet the same four on every run,
  // with rates and accelerations drawn from [-2, 2).
  std::vector<State> states() const {
    std::mt19937_64 random(1234 + GetParam());
    std::uniform_real_distribution<double> rate(-2.0, 2.0);
    std::vector<State> result;
    for (int i = 0; i < 4; ++i) {
      State s;
      s.q = test::random_joints(model_, random);
      for (double& v : s.dq) v = rate(random);
      for (double& v : s.ddq) v = rate(random);
      result.push_back(s);
    }
    return result;
  }

  // Each helper passes 7 as every input count and the exact output size (7, 49 = 7 × 7 or 42 = 6 ×
  // 7); the row-major typedefs make the flat outputs fill the matrices row by row.
  Vector7 gravity(Joints const& q) const {
    Vector7 g;
    model_.gravity(q.data(), 7, g.data(), 7);
    return g;
  }
  Vector7 nle(Joints const& q, Joints const& dq) const {
    Vector7 out;
    model_.nonlinear_effects(q.data(), 7, dq.data(), 7, out.data(), 7);
    return out;
  }
  Vector7 rnea(Joints const& q, Joints const& dq, Joints const& ddq) const {
    Vector7 out;
    model_.rnea(q.data(), 7, dq.data(), 7, ddq.data(), 7, out.data(), 7);
    return out;
  }
  Matrix7 mass(Joints const& q) const {
    Matrix7 m;
    model_.mass_matrix(q.data(), 7, m.data(), 49);
    return m;
  }
  Matrix7 coriolis(Joints const& q, Joints const& dq) const {
    Matrix7 c;
    model_.coriolis_matrix(q.data(), 7, dq.data(), 7, c.data(), 49);
    return c;
  }
  Matrix67 jacobian(Joints const& q, unsigned frame) const {
    Matrix67 j;
    model_.jacobian(q.data(), 7, frame, j.data(), 42);
    return j;
  }
};

Eigen::Vector3d position_of(TessimorRobotPose const& pose) {
  return Eigen::Map<Eigen::Vector3d const>(pose.position);
}
Eigen::Matrix3d rotation_of(TessimorRobotPose const& pose) {
  return Eigen::Map<Eigen::Matrix<double, 3, 3, Eigen::RowMajor> const>(pose.rotation);
}

// Each column comes from central differences of fk at q ± h; dR·Rᵀ is the skew matrix of ω, so ω
// is read from entries (2,1), (0,2), (1,0); frame 0 is the tool-frame expression Rᵀ·(v, ω), frame
// 1 the velocity of the point at the base origin v − ω × p, and frame 2 (v, ω) in base axes.
TEST_P(RobotModelQueries, JacobianMatchesFiniteDifferencesOfFkInEveryFrame) {
  constexpr double h = 1e-6;
  for (State const& s : states()) {
    TessimorRobotPose const pose = fk(model_, s.q);
    Eigen::Matrix3d const r = rotation_of(pose);
    Eigen::Vector3d const p = position_of(pose);
    Matrix67 aligned, local, world;
    for (int c = 0; c < 7; ++c) {
      Joints plus = s.q, minus = s.q;
      plus[c] += h;
      minus[c] -= h;
      TessimorRobotPose const a = fk(model_, plus), b = fk(model_, minus);
      Eigen::Vector3d const v = (position_of(a) - position_of(b)) / (2 * h);
      Eigen::Matrix3d const w_hat = (rotation_of(a) - rotation_of(b)) / (2 * h) * r.transpose();
      Eigen::Vector3d const w(w_hat(2, 1), w_hat(0, 2), w_hat(1, 0));
      aligned.col(c) << v, w;
      local.col(c) << r.transpose() * v, r.transpose() * w;
      world.col(c) << v - w.cross(p), w;
    }
    EXPECT_LT((jacobian(s.q, 0) - local).cwiseAbs().maxCoeff(), 1e-7);
    EXPECT_LT((jacobian(s.q, 1) - world).cwiseAbs().maxCoeff(), 1e-7);
    EXPECT_LT((jacobian(s.q, 2) - aligned).cwiseAbs().maxCoeff(), 1e-7);
  }
}

// Torques from rnea for a known acceleration are fed to aba, which must return that acceleration
// within 1e-8.
TEST_P(RobotModelQueries, AbaInvertsRnea) {
  for (State const& s : states()) {
    Joints const torque = to_joints(rnea(s.q, s.dq, s.ddq));
    Vector7 ddq;
    model_.aba(s.q.data(), 7, s.dq.data(), 7, torque.data(), 7, ddq.data(), 7);
    EXPECT_LT((ddq - to_vector(s.ddq)).cwiseAbs().maxCoeff(), 1e-8);
  }
}

// Symmetry is asserted bit for bit; a successful Cholesky factorisation proves positive
// definiteness; with zero velocity rnea is M·ddq + g, so M·ddq must equal rnea(q, 0, ddq) − g.
TEST_P(RobotModelQueries, MassMatrixIsExactlySymmetricPositiveDefiniteAndAgreesWithRnea) {
  Joints const zero{};
  for (State const& s : states()) {
    Matrix7 const m = mass(s.q);
    for (int r = 0; r < 7; ++r) {
      for (int c = 0; c < 7; ++c) ASSERT_EQ(m(r, c), m(c, r));
    }
    EXPECT_EQ(Eigen::LLT<Matrix7>(m).info(), Eigen::Success);
    Vector7 const expected = rnea(s.q, zero, s.ddq) - gravity(s.q);
    EXPECT_LT((m * to_vector(s.ddq) - expected).cwiseAbs().maxCoeff(), 1e-12);
  }
}

// With zero velocity the nonlinear effects and rnea both reduce to gravity and C is exactly zero;
// otherwise C(q, dq)·dq must equal the velocity part nle − g.
TEST_P(RobotModelQueries, VelocityTermsSplitIntoCoriolisAndGravity) {
  Joints const zero{};
  for (State const& s : states()) {
    Vector7 const g = gravity(s.q);
    EXPECT_LT((nle(s.q, zero) - g).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((rnea(s.q, zero, zero) - g).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_EQ(coriolis(s.q, zero).cwiseAbs().maxCoeff(), 0.0);
    Vector7 const c_dq = coriolis(s.q, s.dq) * to_vector(s.dq);
    EXPECT_LT((c_dq - (nle(s.q, s.dq) - g)).cwiseAbs().maxCoeff(), 1e-12);
  }
}

// Ṁ along dq comes from a central difference of M at q ± h·dq; the looser 1e-8 bound allows for
// the difference error.
TEST_P(RobotModelQueries, MassMatrixRateIsCoriolisPlusItsTranspose) {
  constexpr double h = 1e-6;
  for (State const& s : states()) {
    Joints plus, minus;
    for (int j = 0; j < 7; ++j) {
      plus[j] = s.q[j] + h * s.dq[j];
      minus[j] = s.q[j] - h * s.dq[j];
    }
    Matrix7 const m_dot = (mass(plus) - mass(minus)) / (2 * h);
    Matrix7 const c = coriolis(s.q, s.dq);
    EXPECT_LT((m_dot - (c + c.transpose())).cwiseAbs().maxCoeff(), 1e-8);
  }
}

// A second, non-const model runs gravity_realtime, and each torque must equal the checked gravity
// bit for bit.
TEST_P(RobotModelQueries, GravityRealtimeEqualsGravity) {
  RobotModel realtime(kProduct, GetParam(), false);
  for (State const& s : states()) {
    std::array<double, 7> g{};
    realtime.gravity_realtime(s.q, g);
    Vector7 const expected = gravity(s.q);
    for (int j = 0; j < 7; ++j) EXPECT_EQ(g[j], expected[j]);
  }
}

// Parameter 0 names the left arm's instances and 1 the right's.
INSTANTIATE_TEST_SUITE_P(BothArms, RobotModelQueries, testing::Values(0u, 1u),
                         [](testing::TestParamInfo<unsigned> const& info) {
                           return info.param == 0 ? "Left" : "Right";
                         });

}  // namespace
}  // namespace tessimor
