#pragma once

// Reusable work data of the arm model's checked queries. Includes Pinocchio: only the model's own
// sources may include this header.

#include <Eigen/Core>
#include <memory>
#include <mutex>
#include <pinocchio/multibody.hpp>
#include <utility>
#include <vector>

namespace tessimor {

/// Everything one checked query computes in: a Pinocchio data block and the inverse kinematics'
/// scratch arrays. A reused block gives bit for bit the results of a fresh one: each algorithm the
/// model calls (forward kinematics, frame and joint Jacobians, generalized gravity, nonlinear
/// effects, RNEA, ABA and CRBA in the local convention, the Coriolis matrix) writes every field
/// that reaches its results before reading it. What they leave stale is never read: CRBA skips M's
/// lower triangle, which the mass-matrix query mirrors over, and ABA's by-product `a` uses
/// placements ABA does not update.
struct WorkData {
  explicit WorkData(pinocchio::Model const& model)
      : data(model), ik_q(7), ik_step(7), ik_trial(7), ik_jacobian(6, 7) {}

  pinocchio::Data data;
  /// Joint vectors of one local IK solve: current, step and trial (7 values, rad).
  Eigen::VectorXd ik_q, ik_step, ik_trial;
  /// Joint-7 Jacobian of one local IK solve (6 × 7).
  pinocchio::Data::Matrix6x ik_jacobian;
};

/// Work data for queries that may run on many threads at once: each lease holds a block that no
/// other call holds, an idle one or, when none is idle, a new one, and gives it back when it
/// ends. The pool keeps as many blocks as calls ever ran at once. Its mutex guards only the
/// taking and giving back, never a computation.
class WorkDataPool {
 public:
  /// Exclusive use of one block until destruction. Must not outlive its pool.
  class Lease {
   public:
    Lease(WorkDataPool& pool, std::unique_ptr<WorkData> work)
        : pool_(pool), work_(std::move(work)) {}
    ~Lease() { pool_.give_back(std::move(work_)); }
    Lease(Lease const&) = delete;
    Lease& operator=(Lease const&) = delete;

    WorkData& operator*() const { return *work_; }
    WorkData* operator->() const { return work_.get(); }

   private:
    WorkDataPool& pool_;
    std::unique_ptr<WorkData> work_;
  };

  /// Leases a block sized for `model`, which must be the model of every lease of this pool.
  /// @throw std::bad_alloc when a new block cannot be built.
  Lease lease(pinocchio::Model const& model) {
    {
      std::lock_guard<std::mutex> const lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<WorkData> work = std::move(idle_.back());
        idle_.pop_back();
        return Lease(*this, std::move(work));
      }
    }
    return Lease(*this, std::make_unique<WorkData>(model));
  }

 private:
  void give_back(std::unique_ptr<WorkData> work) noexcept {
    std::lock_guard<std::mutex> const lock(mutex_);
    // Without room to keep it the block is freed instead; the next lease builds another.
    try {
      idle_.push_back(std::move(work));
    } catch (std::bad_alloc const&) {
    }
  }

  std::mutex mutex_;
  /// Blocks no lease holds; guarded by mutex_.
  std::vector<std::unique_ptr<WorkData>> idle_;
};

}  // namespace tessimor
