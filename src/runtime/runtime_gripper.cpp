/*
 * Sets up gripper motor records from built-in product profiles, lets the ten force levels be
 * overridden, and turns opening commands into motor target positions. Configuration calls succeed
 * only while disconnected, and when product grippers are in use the product bindings must come
 * before any force override. Commands are checked in full before any lock is taken, then each
 * record is updated under the command and state mutexes. A generation counter is bumped and the
 * gripper deadline is brought forward so the worker sends the new targets. At enable, targets and
 * the hold list are seeded from the grippers' feedback.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runtime/gripper_control.h"
#include "runtime/gripper_product_profiles.h"
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

// Gripper configuration and commands: product bindings, force-profile overrides, opening commands
// and the targets seeded at enable. The per-cycle control law is in gripper_control.cpp.

namespace tessimor {

using namespace runtime_detail;

namespace {

// Targets closer than this count as unchanged, so resending the same opening does not restart
// motion.
constexpr float kTargetChangeWindow = 1e-6F;  // rad

std::size_t gripper_count(const std::vector<MotorRecord>& motors) {
  return static_cast<std::size_t>(
      std::count_if(motors.begin(), motors.end(),
                    [](const MotorRecord& r) { return r.descriptor.gripper != 0; }));
}

// Force levels 1 ... 10 plus level 0 (no force).
template <typename Levels>
void install_force_levels(MotorRecord& gripper, const Levels& levels) {
  // Level 0 always gets the no-force profile, and level n comes from levels[n - 1], so level 3
  // reads levels[2]; the active level is reset to 5 each time.
  gripper.force_profiles.clear();
  gripper.force_profiles[0] = kNoForceProfile;
  for (std::int32_t level = 1; level <= 10; ++level) {
    gripper.force_profiles[level] = levels[static_cast<std::size_t>(level - 1)];
  }
  gripper.force_level = 5;
}

// Contact torque must be strictly above hold torque, both kp values strictly positive, and torques
// and kd values non-negative and finite.
bool valid_force_profile(const TessimorGripperForceProfile& p) {
  const auto finite = [](float value) { return SafetyRuntime::finite(value); };
  return p.struct_size == sizeof(TessimorGripperForceProfile) && p.level >= 1 && p.level <= 10 &&
         finite(p.hold_torque) && p.hold_torque >= 0.0F && finite(p.contact_torque) &&
         p.contact_torque > p.hold_torque && finite(p.moving_kp) && p.moving_kp > 0.0F &&
         finite(p.moving_kd) && p.moving_kd >= 0.0F && finite(p.hold_kp) && p.hold_kp > 0.0F &&
         finite(p.hold_kd) && p.hold_kd >= 0.0F;
}

}  // namespace

// Returns null for arm motors as well as for unknown handles.
MotorRecord* SafetyRuntime::find_gripper(void* motor) {
  for (MotorRecord& record : motors_) {
    if (record.descriptor.gripper != 0 && record.descriptor.handle == motor) return &record;
  }
  return nullptr;
}

// Throws rather than falling back to another level when the active level has no profile.
const MotorRecord::GripperForceProfile& SafetyRuntime::active_gripper_profile(
    const MotorRecord& gripper) {
  auto found = gripper.force_profiles.find(gripper.force_level);
  if (found == gripper.force_profiles.end()) {
    throw std::runtime_error(std::string(gripper.descriptor.role) +
                             ": active gripper force profile is unavailable");
  }
  return found->second;
}

float SafetyRuntime::gripper_gain_scale(const MotorRecord& gripper) {
  return gripper_gain_factor(gripper);
}

float SafetyRuntime::clamp_opening(float opening) { return clamp_gripper_opening(opening); }

float SafetyRuntime::opening_to_position(const MotorRecord& gripper, float opening) {
  return gripper_opening_to_position(gripper.descriptor, opening);
}

float SafetyRuntime::position_to_opening(const MotorRecord& gripper, float position) {
  return gripper_position_to_opening(gripper.descriptor, position);
}

void SafetyRuntime::configure_gripper_products(const TessimorGripperProductBinding* bindings,
                                               unsigned count) {
  // With no grippers, only an empty binding list is accepted, and it changes nothing.
  const std::size_t grippers = gripper_count(motors_);
  if (grippers == 0) {
    if (count == 0) return;
    throw std::invalid_argument("gripper product bindings were supplied without active grippers");
  }
  if (bindings == nullptr || count != grippers) {
    throw std::invalid_argument(
        "gripper product bindings must cover every active gripper exactly once");
  }
  std::vector<const GripperProductProfile*> profiles;
  for (unsigned i = 0; i < count; ++i) {
    const TessimorGripperProductBinding& binding = bindings[i];
    const bool terminated =
        std::memchr(binding.profile_id, '\0', sizeof(binding.profile_id)) != nullptr;
    // Duplicates are checked against earlier entries of the caller's own array.
    const bool repeated = std::any_of(bindings, bindings + i, [&](const auto& earlier) {
      return earlier.motor == binding.motor;
    });
    if (binding.struct_size != sizeof(TessimorGripperProductBinding) || !terminated ||
        binding.profile_id[0] == '\0' || binding.motor == nullptr || repeated) {
      throw std::invalid_argument("invalid gripper product binding");
    }
    const GripperProductProfile* profile = find_builtin_gripper_product_profile(binding.profile_id);
    if (profile == nullptr) {
      throw std::invalid_argument(std::string("unknown built-in gripper profile_id: ") +
                                  binding.profile_id);
    }
    if (find_gripper(binding.motor) == nullptr) {
      throw std::invalid_argument("gripper product binding references an unknown gripper motor");
    }
    // Each profile is compared with the previous one: after a non-zero fault action the next must
    // match, so 0 then 2 passes but 2 then 3, or 2 then 0, fails.
    if (!profiles.empty() && profiles.back()->fault_action != 0 &&
        profiles.back()->fault_action != profile->fault_action) {
      throw std::invalid_argument(
          "active gripper product profiles have incompatible fault actions");
    }
    profiles.push_back(profile);
  }

  // Records are written only after every binding has passed, so a rejected call leaves all
  // grippers unchanged.
  std::lock_guard command(command_mutex_);
  std::lock_guard lock(state_mutex_);
  if (state_ != TESSIMOR_RUNTIME_STATE_DISCONNECTED) {
    throw std::runtime_error("gripper product profiles are fixed after connect");
  }
  for (unsigned i = 0; i < count; ++i) {
    const GripperProductProfile& p = *profiles[i];
    MotorRecord& gripper = *find_gripper(bindings[i].motor);
    TessimorMotorDescriptor& d = gripper.descriptor;
    d.gripper_open_position = p.open_position;
    d.gripper_closed_position = p.closed_position;
    d.gripper_max_speed = p.max_speed;
    d.gripper_stall_window_ms = p.stall_window_ms;
    d.gripper_stall_range = p.stall_range;
    d.gripper_position_tolerance = p.position_tolerance;
    d.gripper_stall_time_ms = p.stall_time_ms;
    d.gripper_contact_time_ms = p.contact_time_ms;
    d.gripper_squeeze_offset = p.squeeze_offset;
    d.gripper_relief_offset = p.relief_offset;
    d.gripper_regrasp_holdoff_ms = p.regrasp_holdoff_ms;
    d.gripper_max_cycle_ms = p.max_cycle_ms;
    // The closing sign is +1 when the closed position is greater than the open one; min and max
    // give the position range whichever way the gripper closes.
    d.gripper_closing_sign = p.open_position < p.closed_position ? 1.0F : -1.0F;
    d.gripper_min_position = std::min(p.open_position, p.closed_position);
    d.gripper_max_position = std::max(p.open_position, p.closed_position);
    install_force_levels(gripper, p.force_levels);
    // Level 5 also fills the descriptor defaults, matching the active level that
    // install_force_levels has just set.
    const MotorRecord::GripperForceProfile& level5 = p.force_levels[4];
    d.gripper_hold_torque = level5.hold_torque;
    d.gripper_contact_torque = level5.contact_torque;
    d.gripper_moving_kp = level5.moving_kp;
    d.gripper_moving_kd = level5.moving_kd;
    d.safe_hold_kp = level5.hold_kp;
    d.safe_hold_kd = level5.hold_kd;
    gripper.speed_rad_s = p.max_speed;
    gripper.product_profile_id = p.id;
    gripper.product_bound = true;
  }
  // The runtime's fault gripper hold comes from the last binding, which the loop above has already
  // checked against the earlier ones.
  config_.fault_gripper_hold = profiles.back()->fault_action;
}

void SafetyRuntime::configure_gripper_force_profiles(const TessimorGripperForceProfile* profiles,
                                                     unsigned count) {
  if (profiles == nullptr || count == 0) {
    throw std::invalid_argument("gripper force profiles are empty");
  }
  std::lock_guard command(command_mutex_);
  std::lock_guard lock(state_mutex_);
  if (state_ != TESSIMOR_RUNTIME_STATE_DISCONNECTED) {
    throw std::runtime_error("gripper force profiles are fixed after connect");
  }
  if (product_grippers_ && std::any_of(motors_.begin(), motors_.end(), [](const MotorRecord& r) {
        return r.descriptor.gripper != 0 && !r.product_bound;
      })) {
    throw std::runtime_error(
        "bind built-in gripper products before applying force-profile overrides");
  }
  const std::size_t grippers = gripper_count(motors_);
  // Exactly ten profiles per gripper are needed, for example 20 for two grippers.
  if (grippers == 0 || count != 10 * grippers) {
    throw std::invalid_argument(
        "force profiles must contain levels 1 through 10 for every active gripper");
  }
  // Levels 1 ... 10 per gripper, in the order the grippers first appear in the records.
  std::vector<std::pair<MotorRecord*, std::array<MotorRecord::GripperForceProfile, 10>>> levels;
  std::vector<std::array<bool, 10>> seen;
  for (unsigned i = 0; i < count; ++i) {
    const TessimorGripperForceProfile& p = profiles[i];
    // An invalid profile and a motor that is not a gripper are both rejected with the same error.
    MotorRecord* gripper = valid_force_profile(p) ? find_gripper(p.motor) : nullptr;
    if (gripper == nullptr) throw std::invalid_argument("invalid gripper force profile");
    auto entry = std::find_if(levels.begin(), levels.end(),
                              [&](const auto& e) { return e.first == gripper; });
    if (entry == levels.end()) {
      levels.emplace_back(gripper, std::array<MotorRecord::GripperForceProfile, 10>{});
      seen.emplace_back();
      entry = levels.end() - 1;
    }
    bool& level_seen = seen[static_cast<std::size_t>(entry - levels.begin())]
                           [static_cast<std::size_t>(p.level - 1)];
    if (level_seen) throw std::invalid_argument("duplicate gripper force profile");
    level_seen = true;
    entry->second[static_cast<std::size_t>(p.level - 1)] = {
        p.hold_torque, p.contact_torque, p.moving_kp, p.moving_kd, p.hold_kp, p.hold_kd};
  }
  // Every gripper must appear and every one of its ten flags must be set before any record is
  // changed.
  const bool complete =
      levels.size() == grippers && std::all_of(seen.begin(), seen.end(), [](const auto& flags) {
        return std::all_of(flags.begin(), flags.end(), [](bool flag) { return flag; });
      });
  if (!complete) {
    throw std::invalid_argument(
        "force profiles must cover every required level for every active gripper");
  }
  // Installing also restores the level 0 profile and resets the active level to 5.
  for (auto& [gripper, table] : levels) install_force_levels(*gripper, table);
}

void SafetyRuntime::set_gripper_commands(const TessimorGripperCommand* commands, unsigned count,
                                         int mode) {
  if (commands == nullptr || count == 0) throw std::invalid_argument("gripper command is empty");
  if (mode != TESSIMOR_GRIPPER_MODE_PROTECTED && mode != TESSIMOR_GRIPPER_MODE_DIRECT) {
    throw std::invalid_argument("invalid gripper mode");
  }
  const std::size_t grippers = gripper_count(motors_);
  if (grippers == 0 || count != grippers) {
    throw std::invalid_argument("gripper command must contain every active product gripper");
  }
  std::vector<float> target_positions(count);
  for (unsigned i = 0; i < count; ++i) {
    const TessimorGripperCommand& c = commands[i];
    const MotorRecord* gripper = find_gripper(c.motor);
    const bool repeated = std::any_of(
        commands, commands + i, [&](const auto& earlier) { return earlier.motor == c.motor; });
    // Openings run from 0 to 1000 and speeds from above 0 to 1000; the force level must exist in
    // that gripper's table, so level 0 is accepted.
    if (c.struct_size != sizeof(TessimorGripperCommand) || gripper == nullptr || repeated ||
        !finite(c.opening) || c.opening < 0.0F || c.opening > 1000.0F || !finite(c.speed) ||
        c.speed <= 0.0F || c.speed > 1000.0F || !gripper->force_profiles.contains(c.force_level)) {
      throw std::invalid_argument("invalid gripper opening, speed, force level, or motor");
    }
    // Positions are converted before any lock is taken.
    target_positions[i] = opening_to_position(*gripper, c.opening);
  }
  {
    // This first check needs only the state mutex, so a command that would be refused does not
    // wait for the command mutex; it is repeated once both are held, since the state can change in
    // between.
    std::lock_guard lock(state_mutex_);
    require_state_for_command(true, false, 0);
  }
  std::lock_guard command(command_mutex_);
  std::lock_guard lock(state_mutex_);
  require_state_for_command(true, false, 0);
  for (unsigned i = 0; i < count; ++i) {
    const TessimorGripperCommand& c = commands[i];
    MotorRecord& g = *find_gripper(c.motor);
    // A gripper that is not yet active always counts as having a new target.
    const bool target_changed =
        !g.gripper_active ||
        std::fabs(target_positions[i] - g.target_position) > kTargetChangeWindow;
    const bool mode_changed = mode != g.gripper_mode;
    const bool level_changed = c.force_level != g.force_level;
    g.target_opening = c.opening;
    g.target_position = target_positions[i];
    g.speed = c.speed;
    // The speed is a share of the product's maximum, for example 500 with a 4 rad/s maximum gives
    // 2 rad/s.
    g.speed_rad_s = c.speed * g.descriptor.gripper_max_speed / 1000.0F;
    g.force_level = c.force_level;
    g.gripper_mode = mode;
    g.gripper_active = true;
    g.gripper_error.clear();
    // A new target or mode restarts motion and drops any grasp; a force-level change alone only
    // restarts stall detection while moving.
    if (target_changed || mode_changed) {
      g.gripper_state = kGripperMoving;
      forget_gripper_grasp(g);
    } else if (level_changed && g.gripper_state == kGripperMoving) {
      // Stall detection starts over under the new torque thresholds.
      g.stall_since = TimePoint{};
      g.contact_since = TimePoint{};
      g.position_history.clear();
    }
  }
  // The generation bump lets the commit after the next send count this as a new command.
  ++gripper_command_generation_;
  next_gripper_deadline_ = Clock::now();
  notify_worker();
}

void SafetyRuntime::set_gripper_openings(const TessimorGripperTarget* targets, unsigned count) {
  if (targets == nullptr || count == 0)
    throw std::invalid_argument("gripper opening target is empty");
  if (count != gripper_count(motors_)) {
    throw std::invalid_argument("gripper target must contain every active product gripper");
  }
  std::vector<TessimorGripperCommand> commands;
  for (unsigned i = 0; i < count; ++i) {
    if (targets[i].motor == nullptr || !finite(targets[i].opening)) {
      throw std::invalid_argument("gripper opening must be finite");
    }
    if (std::any_of(targets, targets + i,
                    [&](const auto& earlier) { return earlier.motor == targets[i].motor; })) {
      throw std::invalid_argument("gripper target contains duplicate motors");
    }
    // Each opening is clamped and sent at full speed 1000, force level 5 and protected mode;
    // set_gripper_commands then checks it again.
    commands.push_back(TessimorGripperCommand{sizeof(TessimorGripperCommand), targets[i].motor,
                                              clamp_opening(targets[i].opening), 1000.0F, 5});
  }
  set_gripper_commands(commands.data(), count, TESSIMOR_GRIPPER_MODE_PROTECTED);
}

// Returns the level of the first gripper record found on that side.
int SafetyRuntime::gripper_force_level(std::uint8_t side) const {
  if (side > 1) throw std::invalid_argument("invalid gripper side");
  std::lock_guard lock(state_mutex_);
  for (const MotorRecord& record : motors_) {
    if (record.descriptor.gripper != 0 && record.descriptor.side == side) return record.force_level;
  }
  throw std::runtime_error("requested product gripper is not installed");
}

// Backend reads run under the command mutex only; a gripper without a valid reading keeps its old
// targets and gets no hold entry.
void SafetyRuntime::seed_gripper_targets_from_feedback(bool active) {
  std::lock_guard command(command_mutex_);
  std::vector<std::pair<std::size_t, TessimorMotorState>> readings;
  for (std::size_t i = 0; i < motors_.size(); ++i) {
    if (motors_[i].descriptor.gripper == 0) continue;
    TessimorMotorState state{};
    if (backend_->get_state(motors_[i].descriptor.handle, &state) == 0 && state.valid != 0) {
      readings.emplace_back(i, state);
    }
  }
  std::lock_guard lock(state_mutex_);
  gripper_hold_.clear();
  for (const auto& [index, state] : readings) {
    MotorRecord& g = motors_[index];
    g.gripper_feedback_position = state.position;
    g.reference_position = state.position;
    g.target_position = state.position;
    g.gripper_feedback_valid = true;
    g.target_opening = position_to_opening(g, state.position);
    g.gripper_active = active;
    g.feedback_torque = state.torque;
    const MotorRecord::GripperForceProfile& profile = active_gripper_profile(g);
    // The hold entry keeps the gripper at its read position using the active profile's hold gains.
    gripper_hold_.push_back(TessimorMitCommand{g.descriptor.handle, state.position, 0.0F,
                                               profile.hold_kp, profile.hold_kd, 0.0F});
  }
}

}  // namespace tessimor
