// Inverse kinematics of RobotModel: damped least squares on joint 7's placement with a
// backtracking step, run as attempts from the initial guess, fixed seeds and random restarts.

#include <Eigen/Cholesky>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <pinocchio/algorithm/jacobian.hpp>
#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <random>
#include <stdexcept>

#include "model/robot_model.h"
#include "model/robot_model_impl.h"

namespace tessimor {
namespace {

using Clock = std::chrono::steady_clock;
using Joints = std::array<double, 7>;
using ConstVectorRef = Eigen::Ref<Eigen::VectorXd const>;
using Vector6 = Eigen::Matrix<double, 6, 1>;
using Matrix6 = Eigen::Matrix<double, 6, 6>;
using Matrix7 = Eigen::Matrix<double, 7, 7>;

// Targets and results must carry exactly these sizes in struct_size; the assertion pins the
// options and result layouts to the 48 and 152 bytes that callers are told to use.
constexpr uint32_t kPoseSize = sizeof(TessimorRobotPose);
constexpr uint32_t kOptionsSize = sizeof(TessimorIkOptions);
constexpr uint32_t kResultSize = sizeof(TessimorIkResult);
static_assert(kOptionsSize == 48 && kResultSize == 152);

// Marks an attempt with no measured error yet and a best distance while nothing has converged.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// Path following accepts a pose within these (inclusive) and weighs rotation by
// kSeedRotationWeight.
constexpr double kSeedPositionTolerance = 0.0005;  // m
constexpr double kSeedRotationTolerance = 0.035;   // rad
constexpr double kSeedRotationWeight = 0.2;
// Scales the null-space pull toward the seed, used only in path-following solves.
constexpr double kSeedNullSpaceGain = 0.5;
// Trial step scales are 1, 0.5, 0.25 and 0.125; if none lowers the error, the solve stops.
constexpr int kBacktrackingTrials = 4;
// Two converged vectors whose squared distance is at most 1e-10 (about 1e-5 rad overall) count as
// one candidate.
constexpr double kSameCandidateSquaredDistance = 1e-10;
// A seed within 1e-12 of the guess is skipped because it would only repeat the first solve.
constexpr double kSameSeedSquaredDistance = 1e-24;
constexpr double kEqualDistance = 1e-12;

// These defaults apply when options is null or when a field is zero or not positive.
struct Settings {
  unsigned max_iterations = 1000;
  unsigned max_restarts = 8;
  double tolerance = 1e-4;
  double step_gain = 0.5;
  double damping = 1e-6;
  uint64_t random_seed = 0;
};

/// Outcome of one local solve.
struct Attempt {
  Joints q{};
  // iterations counts accepted steps; error stays infinite until the first evaluation.
  double error = kInfinity;
  unsigned iterations = 0;
  bool converged = false;
};

// Joint angles are compared without wrapping, so 0 and 2π count as far apart.
double squared_distance(Joints const& a, Joints const& b) {
  double sum = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) sum += (a[j] - b[j]) * (a[j] - b[j]);
  return sum;
}

Joints to_joints(Eigen::VectorXd const& q) {
  Joints joints;
  std::copy_n(q.data(), joints.size(), joints.begin());
  return joints;
}

// A zero count or a non-positive real keeps its default; random_seed is always copied, so 0 is a
// valid seed.
Settings read_settings(TessimorIkOptions const* options) {
  Settings settings;
  if (options == nullptr) return settings;
  if (options->struct_size != kOptionsSize) {
    throw std::invalid_argument("IK options struct is too small");
  }
  if (options->max_iterations != 0) settings.max_iterations = options->max_iterations;
  if (options->max_restarts != 0) settings.max_restarts = options->max_restarts;
  // "> 0" is false for NaN too, which then takes the default as well.
  if (options->tolerance > 0.0) settings.tolerance = options->tolerance;
  if (options->step_gain > 0.0) settings.step_gain = options->step_gain;
  if (options->damping > 0.0) settings.damping = options->damping;
  settings.random_seed = options->random_seed;
  // The limits are checked after the defaults are merged, so only caller values can fail; for
  // example, max_restarts 2000 throws.
  if (settings.max_iterations > 1000000 || settings.max_restarts > 1000) {
    throw std::invalid_argument("IK iteration or retry count is unreasonably large");
  }
  // Positive infinity passes the "> 0" tests above and is rejected here.
  if (!std::isfinite(settings.tolerance) || !std::isfinite(settings.step_gain) ||
      !std::isfinite(settings.damping)) {
    throw std::invalid_argument("IK options must be finite");
  }
  return settings;
}

// A rotation is proper when Rᵀ equals R⁻¹ to a relative precision of 1e-8 and det R > 0.
bool is_proper_rotation(Eigen::Matrix3d const& r) {
  double const det = r.determinant();
  Eigen::Matrix3d adjugate;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // Cyclic indices give each cofactor its sign with no explicit (−1)^(i+j); entry (i, j) is
      // the cofactor of (j, i).
      int const r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
      adjugate(i, j) = r(r0, c0) * r(r1, c1) - r(r0, c1) * r(r1, c0);
    }
  }
  Eigen::Matrix3d const inverse = adjugate / det;
  double const difference = (r.transpose() - inverse).squaredNorm();
  // Taking the smaller norm keeps the tolerance relative in both directions.
  double const scale = std::min(r.squaredNorm(), inverse.squaredNorm());
  return difference <= 1e-16 * scale && det > 0.0;
}

pinocchio::SE3 read_target(TessimorRobotPose const& target) {
  Eigen::Matrix3d rotation;
  Eigen::Vector3d position;
  bool finite = true;
  for (int r = 0; r < 3; ++r) {
    position[r] = target.position[r];
    finite = finite && std::isfinite(position[r]);
    for (int c = 0; c < 3; ++c) {
      // The target rotation is read row-major.
      rotation(r, c) = target.rotation[3 * r + c];
      finite = finite && std::isfinite(rotation(r, c));
    }
  }
  if (!finite || !is_proper_rotation(rotation)) {
    throw std::invalid_argument("IK target must contain a finite proper rotation");
  }
  return pinocchio::SE3(rotation, position);
}

/// One call's local solves: share the call's work data, target and time-out flag.
class LocalSolver {
 public:
  // Holds references to the model, the leased work data and the deadline, so it must not outlive
  // the lease. timed_out_ persists across every solve of the call, so a later solve returns at
  // once.
  LocalSolver(RobotModel::Impl const& impl, WorkData& work, pinocchio::SE3 const& target,
              Settings const& settings, bool seed_measure, Joints const& seed,
              Clock::time_point const* deadline)
      : impl_(impl),
        model_(impl.model),
        data_(work.data),
        work_(work),
        target_(target),
        settings_(settings),
        seed_measure_(seed_measure),
        seed_(Eigen::Map<Eigen::Matrix<double, 7, 1> const>(seed.data())),
        deadline_(deadline) {}

  bool timed_out() const { return timed_out_; }

  // Damped least squares with a backtracking line search. attempt.q always holds the last accepted
  // configuration, so an early return still reports the best point reached.
  Attempt solve(Joints const& start) {
    Attempt attempt;
    attempt.q = start;
    // The scratch arrays live in the leased work data, so solves do not allocate their own.
    Eigen::VectorXd& q = work_.ik_q;
    Eigen::VectorXd& step = work_.ik_step;
    Eigen::VectorXd& trial = work_.ik_trial;
    pinocchio::Data::Matrix6x& jacobian = work_.ik_jacobian;
    q = Eigen::Map<Eigen::VectorXd const>(start.data(), 7);
    // The evaluation of q: an accepted trial keeps its own, so no pose is evaluated twice.
    std::optional<Evaluation> evaluated;
    unsigned k = 0;
    bool gave_up = false;
    while (k < settings_.max_iterations && !gave_up) {
      // Returning here leaves converged false and reports the last accepted step.
      if (out_of_time()) return attempt;
      if (!evaluated) evaluated = evaluate(q);
      Evaluation const current = *evaluated;
      attempt.error = current.error;
      attempt.iterations = k;
      if (current.converged) {
        attempt.converged = true;
        return attempt;
      }

      // evaluate() ran forward kinematics only; the joint Jacobians need this separate pass at the
      // same q.
      pinocchio::computeJointJacobians(model_, data_, ConstVectorRef(q));
      jacobian.setZero();
      Eigen::Ref<pinocchio::Data::Matrix6x> jacobian_ref(jacobian);
      // The LOCAL frame matches the twist, which log6 expresses in the current joint-7 frame.
      pinocchio::getJointJacobian(model_, data_, impl_.last_joint_index, pinocchio::LOCAL,
                                  jacobian_ref);
      Vector6 e = current.twist;
      if (seed_measure_) {
        // Scaling both the rotation rows and the rotation error turns this into a weighted problem
        // with rotation weighted by 0.2.
        jacobian.bottomRows<3>() *= kSeedRotationWeight;
        e.tail<3>() *= kSeedRotationWeight;
      }
      // Far from the target the damping grows with the error, which keeps steps near
      // singularities short.
      double const lambda =
          10.0 * current.error > 1.0 ? settings_.damping * 10.0 * current.error : settings_.damping;
      // With lambda above zero the 6×6 matrix is positive definite, so the LDLT solve is well
      // posed; Jᵀ(JJᵀ+λI)⁻¹ is the damped pseudo-inverse. For example, with damping 1e-6, an error
      // of 0.5 gives lambda 5e-6, and an error of 0.05 keeps 1e-6.
      Matrix6 const a = jacobian * jacobian.transpose() + lambda * Matrix6::Identity();
      Matrix6 const a_inverse = a.ldlt().solve(Matrix6::Identity());
      Eigen::Matrix<double, 7, 6> const pseudo_inverse = jacobian.transpose() * a_inverse;
      Eigen::Matrix<double, 7, 1> delta = settings_.step_gain * pseudo_inverse * e;
      if (seed_measure_) {
        // Pull the redundant motion back toward the seed so the path stays on its branch.
        Matrix7 const null_space = Matrix7::Identity() - pseudo_inverse * jacobian;
        // I − J⁺J projects the pull toward the seed onto motions that barely move joint 7's pose.
        delta += kSeedNullSpaceGain * null_space * (seed_ - q);
      }

      // Stays true unless some trial strictly lowers the error, which ends the loop.
      gave_up = true;
      double scale = 1.0;
      for (int t = 0; t < kBacktrackingTrials; ++t, scale *= 0.5) {
        if (out_of_time()) return attempt;
        step = scale * delta;
        // The step is integrated on the configuration space and each joint is then clamped to its
        // limits, so every trial stays in range.
        pinocchio::integrate(model_, q, step, trial);
        for (Eigen::Index j = 0; j < 7; ++j) {
          trial[j] = std::min(model_.upperPositionLimit[j],
                              std::max(model_.lowerPositionLimit[j], trial[j]));
        }
        Evaluation const trial_state = evaluate(trial);
        if (trial_state.error < attempt.error) {
          q = trial;
          evaluated = trial_state;
          attempt.q = to_joints(q);
          ++k;
          gave_up = false;
          break;
        }
      }
    }
    // evaluated is empty only when the loop never ran.
    Evaluation const final_state = evaluated ? *evaluated : evaluate(q);
    attempt.error = final_state.error;
    attempt.converged = final_state.converged;
    // A solve that ends without converging reports max_iterations even when backtracking gave up
    // earlier.
    attempt.iterations = settings_.max_iterations;
    return attempt;
  }

 private:
  struct Evaluation {
    Vector6 twist;  // (v, w) of log6(current⁻¹ · target), in the current joint-7 frame
    // In path-following solves the error is hypot(linear, 0.2·angular); otherwise it is the full
    // twist norm.
    double error;
    bool converged;
  };

  bool out_of_time() {
    // A null deadline never times out, and once set the flag is never cleared.
    if (!timed_out_ && deadline_ != nullptr && Clock::now() >= *deadline_) timed_out_ = true;
    return timed_out_;
  }

  Evaluation evaluate(Eigen::VectorXd const& q) {
    // This overwrites the kinematics held in the shared work data.
    pinocchio::forwardKinematics(model_, data_, ConstVectorRef(q));
    pinocchio::SE3 const& current = data_.oMi[impl_.last_joint_index];
    Vector6 const twist = pinocchio::log6(current.inverse() * target_).toVector();
    double const linear = twist.head<3>().norm();
    double const angular = twist.tail<3>().norm();
    if (seed_measure_) {
      // For example, linear 0.0003 and angular 0.02 give an error of hypot(0.0003, 0.004) ≈ 0.004
      // and count as converged, since both are within tolerance.
      return {twist, std::hypot(linear, kSeedRotationWeight * angular),
              linear <= kSeedPositionTolerance && angular <= kSeedRotationTolerance};
    }
    double const error = twist.norm();
    // The tolerance test is strict here, unlike the inclusive path-following tolerances.
    return {twist, error, error < settings_.tolerance};
  }

  RobotModel::Impl const& impl_;
  pinocchio::Model const& model_;
  pinocchio::Data& data_;
  WorkData& work_;
  pinocchio::SE3 const target_;
  Settings const settings_;
  bool const seed_measure_;
  Eigen::Matrix<double, 7, 1> const seed_;
  Clock::time_point const* deadline_;
  bool timed_out_ = false;
};

}  // namespace

// Every public solver funnels through here. It validates the inputs and solves from the guess,
// then the seeds, then random restarts, and fills result with the best attempt. nearest, seeds,
// multistart, from_seed and candidates select the search; a non-null deadline can end it early.
void RobotModel::ik_impl(TessimorRobotPose const* target, double const* initial_q, unsigned count,
                         TessimorIkOptions const* options, TessimorIkResult* result, bool nearest,
                         Clock::time_point const* deadline, SeedTable const* seeds, bool multistart,
                         bool from_seed, CandidateList* candidates) const {
  // The target and result are checked before options, so a bad argument throws before anything is
  // written.
  if (target == nullptr || target->struct_size != kPoseSize) {
    throw std::invalid_argument("IK target pose is null or too small");
  }
  if (result == nullptr || result->struct_size != kResultSize) {
    throw std::invalid_argument("IK result is null or too small");
  }
  Settings const settings = read_settings(options);
  // The tool frame reaches the target when joint 7 reaches target · tool⁻¹.
  pinocchio::SE3 const tool(impl_->tool_rotation, impl_->tool_translation);
  pinocchio::SE3 const joint7_target = read_target(*target) * tool.inverse();
  // The guess is also the seed that path-following solves pull toward.
  Joints const guess = to_joints(impl_->vector(initial_q, count, "initial_q"));

  // The lease is held until return; every solve of this call reuses its scratch arrays.
  WorkDataPool::Lease const work = impl_->lease_work();
  LocalSolver solver(*impl_, *work, joint7_target, settings, from_seed, guess, deadline);

  Attempt best = solver.solve(guess);
  bool best_converged = best.converged;
  // While nothing has converged, the distance stays infinite so that any converged attempt wins.
  double best_distance = best.converged ? squared_distance(best.q, guess) : kInfinity;

  // Deduplication is a linear scan; only converged attempts are listed.
  auto add_candidate = [&](Attempt const& attempt) {
    if (candidates == nullptr || !attempt.converged) return;
    for (Joints const& listed : *candidates) {
      if (squared_distance(listed, attempt.q) <= kSameCandidateSquaredDistance) return;
    }
    candidates->push_back(attempt.q);
  };
  // Converged attempts compete by distance from the guess, error breaking near-ties.
  auto nearest_rule = [&](Attempt const& attempt) {
    double const distance = squared_distance(attempt.q, guess);
    // The first converged attempt replaces any unconverged best, whatever its distance.
    if (!best_converged || distance < best_distance ||
        (std::abs(distance - best_distance) < kEqualDistance && attempt.error < best.error)) {
      best = attempt;
      best_converged = true;
      best_distance = distance;
    }
  };
  // Until something converges the lowest error is kept.
  auto fallback_rule = [&](Attempt const& attempt) {
    if (best_converged) return;
    if (attempt.error < best.error) {
      best = attempt;
      best_converged = attempt.converged;
    }
  };
  add_candidate(best);

  // Seeds run only if the guess failed or every candidate is wanted.
  if (seeds != nullptr && (!best_converged || candidates != nullptr)) {
    for (Joints const& seed : *seeds) {
      if (solver.timed_out()) break;
      if (squared_distance(seed, guess) <= kSameSeedSquaredDistance) continue;
      Attempt const attempt = solver.solve(seed);
      add_candidate(attempt);
      if (attempt.converged) {
        nearest_rule(attempt);
      } else {
        fallback_rule(attempt);
      }
    }
  }

  // A fixed seed makes the restart sequence repeatable; without options it is 0.
  std::mt19937_64 random(settings.random_seed);
  if (multistart) {
    // Computed once. When the guess or seeds already converged, no restart runs. A nearest search
    // that had nothing converge keeps restarting after the first success to find a nearer one,
    // while plain ik stops at the first convergence.
    bool const keep_going = nearest && !best_converged;
    pinocchio::Model const& model = impl_->model;
    for (unsigned restart = 0; restart < settings.max_restarts; ++restart) {
      if (solver.timed_out() || (best_converged && !keep_going)) break;
      Joints start;
      for (Eigen::Index j = 0; j < 7; ++j) {
        // The 64-bit draw times 2⁻⁶⁴ maps onto [0, 1].
        double u = static_cast<double>(random()) * 0x1p-64;
        // A draw near 2⁶⁴ rounds up to exactly 1; keep every start inside [lower, upper).
        if (u >= 1.0) u = 0.9999999999999999;
        double const lower = model.lowerPositionLimit[j];
        start[j] = u * (model.upperPositionLimit[j] - lower) + lower;
      }
      Attempt const attempt = solver.solve(start);
      add_candidate(attempt);
      if (nearest && attempt.converged) {
        nearest_rule(attempt);
      } else {
        fallback_rule(attempt);
      }
    }
  }

  uint32_t const struct_size = result->struct_size;
  // The whole result is cleared so that unused fields are zero, and struct_size is then restored.
  std::memset(result, 0, sizeof(*result));
  result->struct_size = struct_size;
  result->converged = best_converged ? 1 : 0;
  result->iterations = best.iterations;
  result->joint_count = 7;
  result->residual = best.error;
  std::copy(best.q.begin(), best.q.end(), result->q);

  // The candidate search sorts nearest first and returns without throwing, even after a time-out.
  if (candidates != nullptr) {
    std::sort(candidates->begin(), candidates->end(), [&](Joints const& a, Joints const& b) {
      return squared_distance(a, guess) < squared_distance(b, guess);
    });
    return;
  }
  // The result is already filled when this throws.
  if (solver.timed_out() && !best_converged) {
    throw std::runtime_error("IK time budget exceeded without a converged solution");
  }
}

namespace {

// Builds the seed table from the model's own position limits.
RobotModel::SeedTable fallback_seeds(RobotModel::Impl const& impl) {
  Joints lower, upper;
  for (std::size_t j = 0; j < 7; ++j) {
    lower[j] = impl.model.lowerPositionLimit[static_cast<Eigen::Index>(j)];
    upper[j] = impl.model.upperPositionLimit[static_cast<Eigen::Index>(j)];
  }
  return detail::vesko_ptp_fallback_ik_seeds(impl.side, lower, upper);
}

}  // namespace

void RobotModel::ik(TessimorRobotPose const* target, double const* initial_q, unsigned count,
                    TessimorIkOptions const* options, TessimorIkResult* result) const {
  // Guess plus random restarts; no seeds and no deadline.
  ik_impl(target, initial_q, count, options, result, false, nullptr, nullptr, true, false, nullptr);
}

void RobotModel::ik_from_seed(TessimorRobotPose const* target, double const* initial_q,
                              unsigned count, TessimorIkOptions const* options,
                              TessimorIkResult* result) const {
  // A single solve from the seed with the path-following measure; no seeds or restarts.
  ik_impl(target, initial_q, count, options, result, false, nullptr, nullptr, false, true, nullptr);
}

void RobotModel::ik_nearest(TessimorRobotPose const* target, double const* initial_q,
                            unsigned count, TessimorIkOptions const* options,
                            TessimorIkResult* result) const {
  // The seed table is rebuilt on every call.
  SeedTable const seeds = fallback_seeds(*impl_);
  ik_impl(target, initial_q, count, options, result, true, nullptr, &seeds, true, false, nullptr);
}

void RobotModel::ik_nearest_until(TessimorRobotPose const* target, double const* initial_q,
                                  unsigned count, TessimorIkOptions const* options,
                                  Clock::time_point deadline, TessimorIkResult* result) const {
  SeedTable const seeds = fallback_seeds(*impl_);
  // The same search as ik_nearest, but bounded by the deadline.
  ik_impl(target, initial_q, count, options, result, true, &deadline, &seeds, true, false, nullptr);
}

std::vector<std::array<double, 7>> RobotModel::ik_endpoint_candidates_until(
    TessimorRobotPose const* target, double const* initial_q, unsigned count,
    TessimorIkOptions const* options, Clock::time_point deadline, TessimorIkResult* result) const {
  SeedTable const seeds = fallback_seeds(*impl_);
  CandidateList candidates;
  // Candidates collects every distinct converged attempt; the result still receives the nearest
  // one.
  ik_impl(target, initial_q, count, options, result, true, &deadline, &seeds, true, false,
          &candidates);
  return candidates;
}

}  // namespace tessimor
