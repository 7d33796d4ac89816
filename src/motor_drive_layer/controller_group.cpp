#include "motor_drive_layer/controller_group.h"

#include <sys/prctl.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>

namespace damiao {
namespace {

enum class BatchKind : std::uint32_t { kMit = 0, kPosVel = 1 };

/// Text of a batch kind in argument errors.
const char* kind_label(BatchKind kind) { return kind == BatchKind::kMit ? "MIT" : "POS_VEL"; }

/// The refusal of a batch motor that no controller of the group owns.
std::invalid_argument foreign_motor(BatchKind kind, const MotorHandle& motor) {
  return std::invalid_argument(std::string(kind_label(kind)) + " batch motor ID " +
                               std::to_string(motor.motor_id()) +
                               " does not belong to this controller group");
}

}  // namespace

class ControllerGroup::Impl {
 public:
  explicit Impl(std::vector<Controller*> controllers);
  ~Impl();

  /// Validates and splits `commands`, hands the shares to the workers and waits for them.
  template <typename Command>
  void send(const std::vector<Command>& commands, BatchKind kind);

 private:
  void worker_loop(std::size_t index);
  void wait_and_raise();
  void stop_workers();

  /// Index of the first controller that owns `motor`, or the number of controllers for none.
  std::size_t owner_of(const std::shared_ptr<MotorHandle>& motor) const;
  /// Throws std::invalid_argument for the first null, duplicate or foreign motor in `commands`.
  template <typename Command>
  void validate(const std::vector<Command>& commands, BatchKind kind) const;
  /// The shares of `kind` for the current generation.
  template <typename Command>
  std::vector<std::vector<Command>>& shares();
  /// The buffers a send of `kind` splits its batch into. Send mutex.
  template <typename Command>
  std::vector<std::vector<Command>>& split_buffers();

  const std::vector<Controller*> controllers_;
  std::vector<std::thread> workers_;

  std::mutex send_mutex_;  ///< one send at a time, from hand-off to its end
  std::mutex state_mutex_;
  std::condition_variable work_cv_;                        ///< state_mutex_: new generation or stop
  std::condition_variable done_cv_;                        ///< state_mutex_: a worker finished
  bool stop_ = false;                                      ///< state_mutex_
  std::uint64_t generation_ = 0;                           ///< state_mutex_
  std::size_t finished_ = 0;                               ///< state_mutex_
  BatchKind kind_ = BatchKind::kMit;                       ///< state_mutex_
  std::vector<std::vector<MitBatchCommand>> mit_batches_;  ///< state_mutex_
  std::vector<std::vector<PosVelBatchCommand>> pos_vel_batches_;  ///< state_mutex_
  std::vector<std::string> errors_;                               ///< state_mutex_
  // A send splits into these and swaps them with the shares, so that steady sends reuse the
  // same storage instead of allocating.
  std::vector<std::vector<MitBatchCommand>> mit_split_;         ///< send_mutex_
  std::vector<std::vector<PosVelBatchCommand>> pos_vel_split_;  ///< send_mutex_
};

ControllerGroup::Impl::Impl(std::vector<Controller*> controllers)
    : controllers_(std::move(controllers)) {
  if (controllers_.empty()) {
    throw std::invalid_argument("controller group requires at least one controller");
  }
  std::unordered_set<Controller*> seen;
  for (Controller* controller : controllers_) {
    if (controller == nullptr) {
      throw std::invalid_argument("controller group contains a null controller");
    }
    if (!seen.insert(controller).second) {
      throw std::invalid_argument("controller group contains a duplicate controller");
    }
  }
  mit_batches_.resize(controllers_.size());
  pos_vel_batches_.resize(controllers_.size());
  mit_split_.resize(controllers_.size());
  pos_vel_split_.resize(controllers_.size());
  errors_.resize(controllers_.size());
  workers_.reserve(controllers_.size());
  try {
    for (std::size_t i = 0; i < controllers_.size(); ++i) {
      workers_.emplace_back([this, i] { worker_loop(i); });
    }
  } catch (...) {
    stop_workers();
    throw;
  }
}

ControllerGroup::Impl::~Impl() { stop_workers(); }

void ControllerGroup::Impl::stop_workers() {
  {
    std::lock_guard lock(state_mutex_);
    stop_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

template <>
std::vector<std::vector<MitBatchCommand>>& ControllerGroup::Impl::shares<MitBatchCommand>() {
  return mit_batches_;
}

template <>
std::vector<std::vector<PosVelBatchCommand>>& ControllerGroup::Impl::shares<PosVelBatchCommand>() {
  return pos_vel_batches_;
}

template <>
std::vector<std::vector<MitBatchCommand>>& ControllerGroup::Impl::split_buffers<MitBatchCommand>() {
  return mit_split_;
}

template <>
std::vector<std::vector<PosVelBatchCommand>>&
ControllerGroup::Impl::split_buffers<PosVelBatchCommand>() {
  return pos_vel_split_;
}

std::size_t ControllerGroup::Impl::owner_of(const std::shared_ptr<MotorHandle>& motor) const {
  std::size_t owner = 0;
  while (owner < controllers_.size() && !controllers_[owner]->owns_motor(motor)) ++owner;
  return owner;
}

template <typename Command>
void ControllerGroup::Impl::validate(const std::vector<Command>& commands, BatchKind kind) const {
  for (auto command = commands.begin(); command != commands.end(); ++command) {
    if (!command->motor) {
      throw std::invalid_argument(std::string(kind_label(kind)) + " batch contains a null motor");
    }
    // Every motor before this one is distinct and owned by the group, so the scan stays as short
    // as the group's motor list, and it needs no storage.
    const auto same_motor = [&](const Command& earlier) { return earlier.motor == command->motor; };
    if (std::any_of(commands.begin(), command, same_motor)) {
      throw std::invalid_argument(std::string(kind_label(kind)) +
                                  " batch contains duplicate motor ID " +
                                  std::to_string(command->motor->motor_id()));
    }
    if (owner_of(command->motor) == controllers_.size()) throw foreign_motor(kind, *command->motor);
  }
}

template <typename Command>
void ControllerGroup::Impl::send(const std::vector<Command>& commands, BatchKind kind) {
  validate(commands, kind);

  std::lock_guard send_lock(send_mutex_);
  std::vector<std::vector<Command>>& split = split_buffers<Command>();
  // Empties the buffers on every way out: they hold the refused batch, or the shares they were
  // swapped with, whose motor handles must not outlive this send.
  struct ClearOnExit {
    std::vector<std::vector<Command>>& buffers;
    ~ClearOnExit() {
      for (auto& share : buffers) share.clear();
    }
  } clear_split{split};
  for (const Command& command : commands) {
    const std::size_t owner = owner_of(command.motor);
    // Only a motor removed since validation lands here.
    if (owner == controllers_.size()) throw foreign_motor(kind, *command.motor);
    split[owner].push_back(command);
  }

  {
    std::lock_guard lock(state_mutex_);
    shares<Command>().swap(split);
    // The other kind's shares would keep their motor handles alive for no purpose.
    if (kind == BatchKind::kMit) {
      for (auto& share : pos_vel_batches_) share.clear();
    } else {
      for (auto& share : mit_batches_) share.clear();
    }
    kind_ = kind;
    finished_ = 0;
    for (std::string& error : errors_) error.clear();
    ++generation_;
  }
  work_cv_.notify_all();
  wait_and_raise();
}

void ControllerGroup::Impl::wait_and_raise() {
  std::string message;
  {
    std::unique_lock lock(state_mutex_);
    done_cv_.wait(lock, [&] { return finished_ == controllers_.size(); });
    for (std::size_t i = 0; i < errors_.size(); ++i) {
      if (!errors_[i].empty()) {
        message += "; controller index " + std::to_string(i) + ": " + errors_[i];
      }
    }
  }
  if (!message.empty()) throw std::runtime_error("controller group send failed" + message);
}

void ControllerGroup::Impl::worker_loop(std::size_t index) {
  // Pacing sleeps in this thread until shortly before each transmit slot; the default 50 µs
  // timer slack would overshoot that margin.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  Controller& controller = *controllers_[index];
  std::uint64_t seen_generation = 0;
  // This worker's copy of its share, kept across generations so that copying reuses its storage.
  std::vector<MitBatchCommand> mit;
  std::vector<PosVelBatchCommand> pos_vel;
  for (;;) {
    BatchKind kind;
    {
      std::unique_lock lock(state_mutex_);
      work_cv_.wait(lock, [&] { return stop_ || generation_ != seen_generation; });
      if (stop_) return;
      seen_generation = generation_;
      kind = kind_;
      if (kind == BatchKind::kMit) {
        mit = mit_batches_[index];
      } else {
        pos_vel = pos_vel_batches_[index];
      }
    }

    std::string error;
    try {
      if (kind == BatchKind::kMit) {
        controller.send_mit_batch(mit);
      } else {
        controller.send_pos_vel_batch(pos_vel);
      }
    } catch (const std::exception& exception) {
      error = exception.what();
    } catch (...) {
      error = "unknown native exception";
    }

    // Releases the motor handles of the copy; the storage stays for the next generation.
    mit.clear();
    pos_vel.clear();
    {
      std::lock_guard lock(state_mutex_);
      errors_[index] = std::move(error);
      ++finished_;
    }
    done_cv_.notify_one();
  }
}

ControllerGroup::ControllerGroup(std::vector<Controller*> controllers)
    : impl_(std::make_unique<Impl>(std::move(controllers))) {}

ControllerGroup::~ControllerGroup() = default;

void ControllerGroup::send_mit(const std::vector<MitBatchCommand>& commands) {
  impl_->send(commands, BatchKind::kMit);
}

void ControllerGroup::send_pos_vel(const std::vector<PosVelBatchCommand>& commands) {
  impl_->send(commands, BatchKind::kPosVel);
}

}  // namespace damiao
