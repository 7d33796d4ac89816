// Every exported runtime function against bad input: a null handle, null outputs, struct sizes one
// off, NaN and Inf in float inputs, out-of-range values and a disconnected handle. Each row gives
// the exact code and text; outputs stay untouched; the live handle's last operation shows what
// was recorded; nothing crashes (the sweep runs under the sanitizers too).

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "abi/runtime_abi_fixture.h"

namespace tessimor::test {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using Joints = std::array<float, 14>;

constexpr Joints kTargets = {0.1F, 0.2F,  0.1F, 0.3F, 0.1F, 0.1F, 0.1F,
                             0.1F, -0.2F, 0.1F, 0.3F, 0.1F, 0.1F, 0.1F};

/// Which handle a row runs on.
enum class On { kNull, kLive, kDisconnected };

// One sweep case: `call` runs on the handle chosen by `on`, and must return `code` and leave
// `text` as `last_error()`. The test checks `recorded` against the live handle only, so rows aimed
// at the null or disconnected handle must also leave the live handle's record alone.
struct Row {
  std::string name;
  On on;
  std::function<int(TessimorRuntime*)> call;
  int code;
  std::string text;
  /// Operation the live handle records with `code` and `text`; 0 when nothing is recorded.
  std::uint32_t recorded = 0;
};

/// An output record filled with a byte pattern, with an optional struct_size; a failed call must
/// leave every byte as it was.
template <typename Record>
struct Untouched {
  // `value` is filled with the 0xA5 pattern. Only records that have a `struct_size` member get it
  // overwritten. `original` is copied afterwards, so it includes that size, and any later
  // difference means the call wrote to the record.
  explicit Untouched(std::uint32_t struct_size) {
    std::memset(&value, 0xA5, sizeof(value));
    // The `requires` check lets the same wrapper hold plain records that have no size field; for
    // those, the constructor argument is ignored.
    if constexpr (requires { value.struct_size; }) value.struct_size = struct_size;
    std::memcpy(&original, &value, sizeof(value));
  }
  // The check runs when the wrapper is destroyed. The rows build it inside their lambda, so the
  // byte comparison happens during `row.call` and is reported under that row's trace.
  ~Untouched() { EXPECT_EQ(std::memcmp(&value, &original, sizeof(value)), 0) << "output written"; }
  Record value;
  Record original;
};

/// Rows for a record output: null, and struct_size one below and one above.
template <typename Record, typename Call>
void add_record_rows(std::vector<Row>& rows, std::string const& name, Call call, int code,
                     std::string const& null_text, std::string const& size_text,
                     std::uint32_t recorded = 0) {
  // The record pointer is cast to `Record*` so that a generic `call` receives a typed null.
  rows.push_back({name + " null output", On::kLive,
                  [call](TessimorRuntime* h) { return call(h, static_cast<Record*>(nullptr)); },
                  code, null_text, recorded});
  // The sizes bracket the true size. For example, a 40-byte record gets rows for 39 and 41. Both
  // must fail with `size_text` and write nothing.
  for (std::uint32_t const size :
       {std::uint32_t{sizeof(Record) - 1}, std::uint32_t{sizeof(Record) + 1}}) {
    rows.push_back({name + " struct_size " + std::to_string(size), On::kLive,
                    [call, size](TessimorRuntime* h) {
                      Untouched<Record> out(size);
                      return call(h, &out.value);
                    },
                    code, size_text, recorded});
  }
}

/// `values` with entry `index` replaced.
Joints with(Joints values, std::size_t index, float value) {
  // `values` is taken by value, so the shared constants such as `kTargets` are never changed.
  values[index] = value;
  return values;
}

// Each row is built fresh for every run. Rows capture small structs and values by copy, so no row
// depends on a local that has already gone out of scope.
std::vector<Row> sweep_rows() {
  std::vector<Row> rows;
  auto add = [&rows](Row row) { rows.push_back(std::move(row)); };

  // Lifecycle.
  for (On const on : {On::kNull, On::kDisconnected}) {
    // For these lifecycle calls, a disconnected handle is expected to fail exactly like a null
    // one: -1 and "runtime is null".
    add({"enable", on, tessimor_runtime_enable, -1, "runtime is null"});
    add({"disable", on, tessimor_runtime_disable, -1, "runtime is null"});
    add({"estop", on, tessimor_runtime_estop, -1, "runtime is null"});
  }
  for (On const on : {On::kNull, On::kDisconnected}) {
    add({"connect", on, tessimor_runtime_connect, -1, "runtime is null"});
    add({"recover", on, tessimor_runtime_recover, -1, "runtime is null"});
    // The lifecycle calls do not share one failure code. Configure, clear faults and set zero
    // return 1 for a bad handle, while connect and recover return -1.
    add({"configure mode", on,
         [](TessimorRuntime* h) { return tessimor_runtime_configure_mode(h, 1); }, 1,
         "runtime is null"});
    add({"clear faults", on, tessimor_runtime_clear_faults, 1, "runtime is null"});
    add({"set zero", on, tessimor_runtime_set_zero, 1, "runtime is null"});
    add({"health", on,
         [](TessimorRuntime* h) {
           Untouched<TessimorRuntimeHealth> out(sizeof(TessimorRuntimeHealth));
           return tessimor_runtime_get_health(h, &out.value);
         },
         -1, "runtime is null"});
  }
  // Mode 3 is refused on the live handle with code 1, and this refusal is recorded as
  // CONFIGURE_MODE. The null-handle rows above record nothing.
  add({"configure mode 3", On::kLive,
       [](TessimorRuntime* h) { return tessimor_runtime_configure_mode(h, 3); }, 1,
       "unsupported control mode", TESSIMOR_OPERATION_CONFIGURE_MODE});
  // For health, a null output and a wrong `struct_size` share one text and code -1. Nothing is
  // recorded.
  add_record_rows<TessimorRuntimeHealth>(rows, "health", tessimor_runtime_get_health, -1,
                                         "health output is null or too small",
                                         "health output is null or too small");
  using PowerBatch =
      int (*)(TessimorRuntime*, char const* const*, std::uint32_t, TessimorMotorPowerReport*);
  struct Batch {
    char const* name;
    PowerBatch call;
    std::uint32_t operation;
  };
  // The enable and disable motor batches share a signature. Each batch's row set differs only in
  // its name and in the operation recorded when the roles array is null.
  for (Batch const b :
       {Batch{"enable motors", tessimor_runtime_enable_motors, TESSIMOR_OPERATION_ENABLE},
        Batch{"disable motors", tessimor_runtime_disable_motors, TESSIMOR_OPERATION_DISABLE}}) {
    // A single role is enough, because every row here fails before any motor is touched.
    static char const* const kRoles[] = {"l-joint1"};
    add_record_rows<TessimorMotorPowerReport>(
        rows, b.name,
        [b](TessimorRuntime* h, TessimorMotorPowerReport* r) { return b.call(h, kRoles, 1, r); }, 1,
        "motor power report is null", "motor power report struct_size does not match");
    add({std::string(b.name) + " roles null", On::kLive,
         [b](TessimorRuntime* h) {
           TessimorMotorPowerReport report{};
           report.struct_size = sizeof(report);
           // A null roles array with a count of 2 is refused before the report is used. The
           // failure is recorded as the batch's own operation.
           return b.call(h, nullptr, 2, &report);
         },
         1, "motor roles array is null", b.operation});
    for (On const on : {On::kNull, On::kDisconnected}) {
      add({b.name, on,
           [b](TessimorRuntime* h) {
             TessimorMotorPowerReport report{};
             report.struct_size = sizeof(report);
             int const code = b.call(h, kRoles, 1, &report);
             // Unlike the other outputs in this sweep, the power report is expected to be filled
             // even for a bad handle: its message says "runtime is null" and it still counts one
             // requested role.
             EXPECT_STREQ(report.message, "runtime is null");
             EXPECT_EQ(report.requested_count, 1u);
             return code;
           },
           1, "runtime is null"});
    }
  }
  add({"disconnect", On::kNull, tessimor_runtime_disconnect, -1, "runtime is null"});
  // Disconnecting a handle that is already disconnected succeeds with "ok". On a null handle, the
  // same call fails with -1.
  add({"disconnect again", On::kDisconnected, tessimor_runtime_disconnect, 0, "ok"});

  // Queries.
  add({"control mode null output", On::kLive,
       [](TessimorRuntime* h) { return tessimor_runtime_get_control_mode(h, nullptr); }, -1,
       "control mode output is null"});
  using SpeedGetter = int (*)(TessimorRuntime*, float*);
  struct Getter {
    char const* name;
    SpeedGetter call;
    char const* null_text;
  };
  for (Getter const g :
       {Getter{"speed percent", tessimor_runtime_get_speed_percent, "speed_percent output is null"},
        Getter{"max speed", tessimor_runtime_get_max_speed, "max_speed_rad_s output is null"},
        Getter{"max acceleration", tessimor_runtime_get_max_acceleration,
               "max_acceleration_rad_s2 output is null"}}) {
    // These rows use a null handle and a null output together. The expected text names the output,
    // which shows the output pointer is checked before the handle.
    add({std::string(g.name) + " null output", On::kNull,
         [g](TessimorRuntime* h) { return g.call(h, nullptr); }, 1, g.null_text});
    add({std::string(g.name) + " disconnected", On::kDisconnected,
         [g](TessimorRuntime* h) {
           // 7.0 is a sentinel. A failed getter must leave the caller's float as it was.
           float out = 7.0F;
           int const code = g.call(h, &out);
           EXPECT_EQ(out, 7.0F);
           return code;
         },
         1, "runtime is null"});
  }
  // Motion status uses one text for a null output, a wrong size and (in the next row) a zero id.
  add_record_rows<TessimorMotionStatus>(
      rows, "motion status",
      [](TessimorRuntime* h, TessimorMotionStatus* s) {
        return tessimor_runtime_get_motion_status(h, 1, s);
      },
      1, "motion status requires a non-zero id and exact output",
      "motion status requires a non-zero id and exact output");
  // Id 0 with a correctly sized record still fails, and the record stays untouched.
  add({"motion status id 0", On::kLive,
       [](TessimorRuntime* h) {
         Untouched<TessimorMotionStatus> out(sizeof(TessimorMotionStatus));
         return tessimor_runtime_get_motion_status(h, 0, &out.value);
       },
       1, "motion status requires a non-zero id and exact output"});
  add({"motion status disconnected", On::kDisconnected,
       [](TessimorRuntime* h) {
         Untouched<TessimorMotionStatus> out(sizeof(TessimorMotionStatus));
         return tessimor_runtime_get_motion_status(h, 1, &out.value);
       },
       1, "runtime is null"});
  add_record_rows<TessimorProductState>(rows, "state", tessimor_runtime_get_state, -1,
                                        "product state output is null or too small",
                                        "product state output is null or too small");
  for (On const on : {On::kNull, On::kDisconnected}) {
    add({"state", on,
         [](TessimorRuntime* h) {
           Untouched<TessimorProductState> out(sizeof(TessimorProductState));
           return tessimor_runtime_get_state(h, &out.value);
         },
         -1, "runtime is null"});
  }
  add_record_rows<TessimorJointLimits>(rows, "joint limits",
                                       tessimor_runtime_get_joint_angle_vel_limits, -1,
                                       "joint angle/velocity limits output is null or too small",
                                       "joint angle/velocity limits output is null or too small");
  // For the TCP offset query, bad output records fail with code 1, while the disconnected handle
  // below fails with code 2. The code for this function depends on which check fails.
  add_record_rows<TessimorTcpOffset>(
      rows, "TCP offset query",
      [](TessimorRuntime* h, TessimorTcpOffset* o) {
        return tessimor_runtime_get_tcp_offset(h, 0, o);
      },
      1, "TCP offset output is null or too small", "TCP offset output is null or too small");
  // Side 2 is the first value past RIGHT(1) and is refused even though the output is valid.
  add({"TCP offset query side 2", On::kLive,
       [](TessimorRuntime* h) {
         Untouched<TessimorTcpOffset> out(sizeof(TessimorTcpOffset));
         return tessimor_runtime_get_tcp_offset(h, 2, &out.value);
       },
       1, "TCP offset side must be LEFT(0) or RIGHT(1)"});
  add({"TCP offset query disconnected", On::kDisconnected,
       [](TessimorRuntime* h) {
         Untouched<TessimorTcpOffset> out(sizeof(TessimorTcpOffset));
         return tessimor_runtime_get_tcp_offset(h, 0, &out.value);
       },
       2, "runtime is null"});
  add({"has grippers null output", On::kLive,
       [](TessimorRuntime* h) { return tessimor_runtime_has_grippers(h, nullptr); }, -1,
       "has_grippers is null"});
  add_record_rows<TessimorMitTorqueLimitStats>(
      rows, "MIT torque limit stats", tessimor_runtime_get_mit_torque_limit_stats, -1,
      "MIT torque limit stats are null", "MIT torque limit stats struct_size does not match");
  // Pose uses -1 for a bad output record and for a bad side, unlike the TCP offset query, which
  // uses 1.
  add_record_rows<TessimorProductPose>(
      rows, "pose",
      [](TessimorRuntime* h, TessimorProductPose* p) { return tessimor_runtime_get_pose(h, 0, p); },
      -1, "product pose output is null or too small", "product pose output is null or too small");
  // Both an index past RIGHT(1) and a negative side are refused. The side is passed as a signed
  // value.
  for (int32_t const side : {2, -1}) {
    add({"pose side " + std::to_string(side), On::kLive,
         [side](TessimorRuntime* h) {
           Untouched<TessimorProductPose> out(sizeof(TessimorProductPose));
           return tessimor_runtime_get_pose(h, side, &out.value);
         },
         -1, "product pose side must be LEFT(0) or RIGHT(1)"});
  }
  for (On const on : {On::kNull, On::kDisconnected}) {
    add({"pose", on,
         [](TessimorRuntime* h) {
           Untouched<TessimorProductPose> out(sizeof(TessimorProductPose));
           return tessimor_runtime_get_pose(h, 0, &out.value);
         },
         -1, "runtime is null"});
    add({"joint limits", on,
         [](TessimorRuntime* h) {
           Untouched<TessimorJointLimits> out(sizeof(TessimorJointLimits));
           return tessimor_runtime_get_joint_angle_vel_limits(h, &out.value);
         },
         -1, "runtime is null"});
    add({"control mode", on,
         [](TessimorRuntime* h) {
           // Like the 7.0 above, 9 is a sentinel that a failed mode or presence query must not
           // overwrite.
           int32_t mode = 9;
           int const code = tessimor_runtime_get_control_mode(h, &mode);
           EXPECT_EQ(mode, 9);
           return code;
         },
         -1, "runtime is null"});
    add({"has grippers", on,
         [](TessimorRuntime* h) {
           int32_t present = 9;
           return tessimor_runtime_has_grippers(h, &present);
         },
         -1, "runtime is null"});
  }

  // Joint commands: every array null or holding NaN or Inf, counts, speeds.
  static Joints const kZeros{};
  // `index` is the argument position in `tessimor_runtime_set_joint_mit`: positions, velocities,
  // kp, kd, then feedforward torques.
  struct MitArray {
    char const* name;
    int index;
  };
  // Each of the five arrays is tested with a null row and with NaN, +Inf and -Inf rows, giving
  // four rows per array. All of them record COMMAND with a text that names the array.
  for (MitArray const a : {MitArray{"positions", 0}, MitArray{"velocities", 1}, MitArray{"kp", 2},
                           MitArray{"kd", 3}, MitArray{"feedforward_torques", 4}}) {
    // The array under test replaced by `replaced`, or null when it is empty.
    auto mit_call = [a](std::optional<Joints> replaced) {
      // `replaced` is captured by value. The pointer taken from it therefore stays valid for the
      // whole call, unlike a pointer into a temporary.
      return [a, replaced](TessimorRuntime* h) {
        // The arrays not under test keep valid contents: targets for the positions and zeros for
        // the gains and torques. This way, only the array under test can cause the failure.
        std::array<float const*, 5> arrays = {kTargets.data(), kZeros.data(), kZeros.data(),
                                              kZeros.data(), kZeros.data()};
        arrays[a.index] = replaced ? replaced->data() : nullptr;
        return tessimor_runtime_set_joint_mit(h, arrays[0], arrays[1], arrays[2], arrays[3],
                                              arrays[4], 14);
      };
    };
    std::string const prefix = "standard MIT joint command: ";
    add({std::string("MIT ") + a.name + " null", On::kLive, mit_call(std::nullopt), 1,
         prefix + a.name + " is null", TESSIMOR_OPERATION_COMMAND});
    // The bad value goes into joint 13, the last entry, so the check must scan all 14 joints, not
    // just the first.
    for (float const bad : {kNaN, kInf, -kInf}) {
      add({std::string("MIT ") + a.name + " " + std::to_string(bad), On::kLive,
           mit_call(with(a.index == 0 ? kTargets : kZeros, 13, bad)), 1,
           prefix + a.name + " contains NaN or Inf", TESSIMOR_OPERATION_COMMAND});
    }
  }
  // A non-finite speed and a non-finite position fail with different texts. Both carry the "PV
  // joint command: " prefix.
  for (float const bad : {kNaN, kInf}) {
    add({"PV speed " + std::to_string(bad), On::kLive,
         [bad](TessimorRuntime* h) {
           return tessimor_runtime_set_joint_pv(h, kTargets.data(), 14, bad);
         },
         1, "PV joint command: PV command speed must be finite and within 1..100",
         TESSIMOR_OPERATION_COMMAND});
    // The bad value is placed at joint 6, the last joint of the first seven.
    add({"PV position " + std::to_string(bad), On::kLive,
         [bad](TessimorRuntime* h) {
           Joints const positions = with(kTargets, 6, bad);
           return tessimor_runtime_set_joint_pv(h, positions.data(), 14, 50.0F);
         },
         1, "PV joint command: positions contains NaN or Inf", TESSIMOR_OPERATION_COMMAND});
  }
  // 0.5 and 100.5 lie just outside 1..100. Each is refused with the same text as NaN.
  for (float const speed : {0.5F, 100.5F}) {
    add({"PV speed " + std::to_string(speed), On::kLive,
         [speed](TessimorRuntime* h) {
           return tessimor_runtime_set_joint_pv(h, kTargets.data(), 14, speed);
         },
         1, "PV joint command: PV command speed must be finite and within 1..100",
         TESSIMOR_OPERATION_COMMAND});
  }
  // Both 15 joints and a null array are refused. Each refusal is recorded as COMMAND.
  add({"PV count 15", On::kLive,
       [](TessimorRuntime* h) {
         return tessimor_runtime_set_joint_pv(h, kTargets.data(), 15, 50.0F);
       },
       1, "PV joint command: vesko_v1_0 command must contain exactly 14 joints",
       TESSIMOR_OPERATION_COMMAND});
  add({"PV positions null", On::kLive,
       [](TessimorRuntime* h) { return tessimor_runtime_set_joint_pv(h, nullptr, 14, 50.0F); }, 1,
       "PV joint command: positions is null", TESSIMOR_OPERATION_COMMAND});
  // On a bad handle, the joint command texts keep their command prefix ahead of "runtime is null".
  // None of these rows records anything.
  for (On const on : {On::kNull, On::kDisconnected}) {
    add({"PV", on,
         [](TessimorRuntime* h) {
           return tessimor_runtime_set_joint_pv(h, kTargets.data(), 14, 50.0F);
         },
         1, "PV joint command: runtime is null"});
    add({"fast MIT", on,
         [](TessimorRuntime* h) {
           return tessimor_runtime_set_joint_mit_fast(h, kTargets.data(), 14);
         },
         1, "fast MIT joint command: runtime is null"});
    add({"standard MIT", on,
         [](TessimorRuntime* h) {
           return tessimor_runtime_set_joint_mit(h, kTargets.data(), kZeros.data(), kZeros.data(),
                                                 kZeros.data(), kZeros.data(), 14);
         },
         1, "standard MIT joint command: runtime is null"});
  }

  // Speed settings: the value is checked before the handle.
  struct Setter {
    char const* name;
    int (*call)(TessimorRuntime*, float);
    float bad;
    char const* text;
  };
  // Each setter gets its own just-out-of-range value: 0.5 below 1, 3.15 above 3.141593, and 7.86
  // above 7.853981. Each also gets NaN and Inf.
  for (Setter const s :
       {Setter{"speed percent", tessimor_runtime_set_speed_percent, 0.5F,
               "speed_percent must be finite and within 1..100"},
        Setter{"max speed", tessimor_runtime_set_max_speed, 3.15F,
               "ordinary PV maximum speed in rad/s must be 0 to use product defaults or within "
               "0.010000..3.141593"},
        Setter{"max acceleration", tessimor_runtime_set_max_acceleration, 7.86F,
               "ordinary PV maximum acceleration in rad/s^2 must be 0 to use product defaults or "
               "within 0.010000..7.853981"}}) {
    for (float const bad : {s.bad, kNaN, kInf}) {
      // Every bad value is tried on all three handles with the same text. This shows the value is
      // checked before the handle. Only the live handle records COMMAND, so the other two rows
      // expect nothing to be recorded.
      for (On const on : {On::kLive, On::kNull, On::kDisconnected}) {
        add({std::string(s.name) + " " + std::to_string(bad), on,
             [s, bad](TessimorRuntime* h) { return s.call(h, bad); }, 1, s.text,
             on == On::kLive ? std::uint32_t{TESSIMOR_OPERATION_COMMAND} : 0u});
      }
    }
  }

  // Grippers, gravity compensation and bimanual follow.
  struct Grip {
    float left, right;
    int32_t strength, mode;
    char const* text;
  };
  // Each row breaks one gripper argument while keeping the rest valid: an opening of 0, strength 5
  // and mode 0. Strength 11 and -1 bracket 0..10, and mode 2 and -1 bracket the two accepted
  // modes.
  for (Grip const g : {Grip{kNaN, 0, 5, 0, "gripper opening contains NaN or Inf"},
                       Grip{0, kInf, 5, 0, "gripper opening contains NaN or Inf"},
                       Grip{0, -kInf, 5, 0, "gripper opening contains NaN or Inf"},
                       Grip{0, 0, 11, 0, "gripper strength must be in the range 0..10"},
                       Grip{0, 0, -1, 0, "gripper strength must be in the range 0..10"},
                       Grip{0, 0, 5, 2, "gripper mode must be PROTECTED or DIRECT"},
                       Grip{0, 0, 5, -1, "gripper mode must be PROTECTED or DIRECT"}}) {
    add({std::string("grippers ") + g.text, On::kLive,
         [g](TessimorRuntime* h) {
           return tessimor_runtime_set_grippers(h, g.left, g.right, g.strength, g.mode);
         },
         1, g.text, TESSIMOR_OPERATION_COMMAND});
  }
  add_record_rows<TessimorGravityCompensationStatus>(
      rows, "gravity status", tessimor_runtime_get_gravity_compensation_status, -1,
      "gravity compensation status is null or too small",
      "gravity compensation status is null or too small");
  add_record_rows<TessimorBimanualFollowStatus>(
      rows, "follow status", tessimor_runtime_get_bimanual_follow_status, -1,
      "bimanual follow status is null or too small", "bimanual follow status is null or too small");
  // A gravity config whose size field is 9 is refused with -1 and is not recorded. The leader side
  // 2 below, by contrast, is recorded.
  add({"gravity config struct_size 9", On::kLive,
       [](TessimorRuntime* h) {
         TessimorGravityCompensationConfig const config = {9, 0};
         return tessimor_runtime_start_gravity_compensation(h, &config);
       },
       -1, "gravity compensation config struct_size does not match"});
  add({"follow leader side 2", On::kLive,
       [](TessimorRuntime* h) { return tessimor_runtime_start_bimanual_follow(h, 2); }, 1,
       "bimanual leader side must be left or right", TESSIMOR_OPERATION_START_BIMANUAL_FOLLOW});
  // Among these bad-handle rows, grippers, start follow and stop follow return 1, while the
  // gravity calls and both status queries return -1.
  for (On const on : {On::kNull, On::kDisconnected}) {
    add({"grippers", on,
         [](TessimorRuntime* h) { return tessimor_runtime_set_grippers(h, 0, 0, 5, 0); }, 1,
         "runtime is null"});
    // A null config together with a bad handle still reports the handle, so the handle is checked
    // before the config here.
    add({"start gravity", on,
         [](TessimorRuntime* h) { return tessimor_runtime_start_gravity_compensation(h, nullptr); },
         -1, "runtime is null"});
    add({"stop gravity", on, tessimor_runtime_stop_gravity_compensation, -1, "runtime is null"});
    add({"start follow", on,
         [](TessimorRuntime* h) { return tessimor_runtime_start_bimanual_follow(h, 0); }, 1,
         "runtime is null"});
    add({"stop follow", on, tessimor_runtime_stop_bimanual_follow, 1, "runtime is null"});
    add({"gravity status", on,
         [](TessimorRuntime* h) {
           Untouched<TessimorGravityCompensationStatus> out(
               sizeof(TessimorGravityCompensationStatus));
           return tessimor_runtime_get_gravity_compensation_status(h, &out.value);
         },
         -1, "runtime is null"});
    add({"follow status", on,
         [](TessimorRuntime* h) {
           Untouched<TessimorBimanualFollowStatus> out(sizeof(TessimorBimanualFollowStatus));
           return tessimor_runtime_get_bimanual_follow_status(h, &out.value);
         },
         -1, "runtime is null"});
  }

  // Cartesian moves and inverse kinematics: every pose argument null or holding NaN or Inf.
  static std::array<float, 6> const kPose = {0.3F, 0.2F, 0.1F, 0, 0, 0};
  // Move pose is tried only on the null handle. Its live-handle row appears further down.
  add({"move pose motion id", On::kNull,
       [](TessimorRuntime* h) { return tessimor_runtime_move_pose(h, 0, kPose.data()); }, 1,
       "runtime is null"});
  for (On const on : {On::kNull, On::kDisconnected}) {
    add({"move linear", on,
         [](TessimorRuntime* h) {
           std::uint64_t id = 0;
           return tessimor_runtime_move_linear_trajectory(h, 0, nullptr, kPose.data(), &id);
         },
         1, "runtime is null"});
    add({"move circular", on,
         [](TessimorRuntime* h) {
           return tessimor_runtime_move_circular(h, 0, kPose.data(), kPose.data(), kPose.data());
         },
         1, "runtime is null"});
    add({"move linear path", on,
         [](TessimorRuntime* h) {
           return tessimor_runtime_move_linear_path(h, 0, kPose.data(), 1);
         },
         1, "runtime is null"});
    add({"solve ik", on,
         [](TessimorRuntime* h) {
           std::array<float, 14> out{};
           return tessimor_runtime_solve_ik(h, kPose.data(), kPose.data(), out.data(), 14);
         },
         1, "runtime is null"});
  }
  // Each queued move form fails on a null motion-id output. The linear path form records
  // MOVE_LINEAR, the same as the plain linear form.
  struct QueuedMove {
    char const* name;
    std::uint32_t operation;
    std::function<int(TessimorRuntime*, std::uint64_t*)> call;
  };
  for (QueuedMove const &m : {QueuedMove{"linear", TESSIMOR_OPERATION_MOVE_LINEAR,
                                         [](TessimorRuntime*h, std::uint64_t*id) {
                                           return tessimor_runtime_move_linear_trajectory(
                                               h, 0, nullptr, kPose.data(), id);
                                         }},
                              QueuedMove{"linear path", TESSIMOR_OPERATION_MOVE_LINEAR,
                                         [](TessimorRuntime*h, std::uint64_t*id) {
                                           return tessimor_runtime_move_linear_path_trajectory(
                                               h, 0, kPose.data(), 1, id);
                                         }},
                              QueuedMove{"circular", TESSIMOR_OPERATION_MOVE_CIRCULAR,
                                         [](TessimorRuntime*h, std::uint64_t*id) {
                                           return tessimor_runtime_move_circular_trajectory(
                                               h, 0, kPose.data(), kPose.data(), kPose.data(), id);
                                         }}}) {
    add({std::string(m.name) + " motion id null", On::kLive,
         [m](TessimorRuntime* h) { return m.call(h, nullptr); }, 1, "motion_id output is null",
         m.operation});
  }
  std::string const not_accepting = "Tessimor runtime is not accepting motion commands";
  // The live handle is never enabled during the sweep, and the final check expects it to still be
  // DISCONNECTED. A valid pose is therefore refused with 2 and recorded as MOVE_POSE.
  add({"move pose while disconnected", On::kLive,
       [](TessimorRuntime* h) { return tessimor_runtime_move_pose(h, 0, kPose.data()); }, 2,
       not_accepting, TESSIMOR_OPERATION_MOVE_POSE});
  struct IkCase {
    char const* name;
    bool left, right, out;
    std::uint32_t count;
    float bad_left, bad_right;
    char const* text;
  };
  // Each case breaks one input: a null pose, a null output, a count of 7, or a non-finite pose
  // value. It keeps the rest valid.
  for (IkCase const c :
       {IkCase{"left null", false, true, true, 14, 0, 0,
               "solve_ik requires both left and right target poses"},
        IkCase{"right null", true, false, true, 14, 0, 0,
               "solve_ik requires both left and right target poses"},
        IkCase{"output null", true, true, false, 14, 0, 0, "solve_ik joint output is null"},
        IkCase{"count 7", true, true, true, 7, 0, 0, "solve_ik joint output count must be 14"},
        IkCase{"left NaN", true, true, true, 14, kNaN, 0, "left target pose contains NaN or Inf"},
        IkCase{"right Inf", true, true, true, 14, 0, kInf,
               "right target pose contains NaN or Inf"}}) {
    // Every case gives the same text on the live handle and on a null one, so all these argument
    // checks come before the handle check. Nothing is recorded.
    for (On const on : {On::kLive, On::kNull}) {
      add({std::string("solve ik ") + c.name, on,
           [c](TessimorRuntime* h) {
             std::array<float, 6> left = kPose, right = kPose;
             // Adding 0 leaves `kPose` unchanged. Only the NaN case changes the left yaw, and only
             // the Inf case changes the right z.
             left[5] += c.bad_left;
             right[2] += c.bad_right;
             std::array<float, 14> out;
             out.fill(7.0F);
             int const code = tessimor_runtime_solve_ik(h, c.left ? left.data() : nullptr,
                                                        c.right ? right.data() : nullptr,
                                                        c.out ? out.data() : nullptr, c.count);
             // Every output slot must still hold 7.0. This also covers the null-output case, where
             // the local array was never passed in.
             for (float const value : out) EXPECT_EQ(value, 7.0F);
             return code;
           },
           1, c.text});
    }
  }

  // Motions and the tool offset.
  add({"cancel motion", On::kNull,
       [](TessimorRuntime* h) { return tessimor_runtime_cancel_motion(h, 1); }, 1,
       "runtime is null"});
  add({"cancel motion", On::kDisconnected,
       [](TessimorRuntime* h) { return tessimor_runtime_cancel_motion(h, 1); }, 1,
       "runtime is null"});
  // Cancel with id 0 fails with 1 and records CANCEL_MOTION. On a bad handle, cancel-all and stop
  // return 2 instead.
  add({"cancel motion id 0", On::kLive,
       [](TessimorRuntime* h) { return tessimor_runtime_cancel_motion(h, 0); }, 1,
       "motion id must be non-zero", TESSIMOR_OPERATION_CANCEL_MOTION});
  for (On const on : {On::kNull, On::kDisconnected}) {
    add({"cancel all", on, tessimor_runtime_cancel_all_motions, 2, "runtime is null"});
    add({"stop motion", on, tessimor_runtime_stop_motion, 2, "runtime is null"});
    add({"reset TCP offset", on,
         [](TessimorRuntime* h) { return tessimor_runtime_reset_tcp_offset(h, 0); }, 2,
         "runtime is null"});
    add({"set TCP offset", on,
         [](TessimorRuntime* h) {
           // This offset has a correct size and side 0, so only the bad handle can cause the
           // failure.
           TessimorTcpOffset const offset = {sizeof(TessimorTcpOffset), 0, 0, 0, 0, 0, 0, 0};
           return tessimor_runtime_set_tcp_offset(h, &offset);
         },
         1, "runtime is null"});
  }
  add({"set TCP offset null", On::kLive,
       [](TessimorRuntime* h) { return tessimor_runtime_set_tcp_offset(h, nullptr); }, 1,
       "TCP offset input is null or too small", TESSIMOR_OPERATION_SET_TCP_OFFSET});
  // These sizes are fixed literals rather than values derived from `sizeof`. A null input and a
  // wrong size share one text and are recorded as SET_TCP_OFFSET.
  for (std::uint32_t const size : {31u, 33u}) {
    add({"set TCP offset struct_size " + std::to_string(size), On::kLive,
         [size](TessimorRuntime* h) {
           TessimorTcpOffset const offset = {size, 0, 0, 0, 0, 0, 0, 0};
           return tessimor_runtime_set_tcp_offset(h, &offset);
         },
         1, "TCP offset input is null or too small", TESSIMOR_OPERATION_SET_TCP_OFFSET});
  }
  add({"set TCP offset side 2", On::kLive,
       [](TessimorRuntime* h) {
         TessimorTcpOffset const offset = {sizeof(TessimorTcpOffset), 2, 0, 0, 0, 0, 0, 0};
         return tessimor_runtime_set_tcp_offset(h, &offset);
       },
       1, "TCP offset side must be LEFT(0) or RIGHT(1)", TESSIMOR_OPERATION_SET_TCP_OFFSET});
  // Each of the six pose fields is set, in turn, to NaN and then to Inf on a record that is
  // otherwise valid, with side 1.
  for (std::size_t field = 0; field < 6; ++field) {
    for (float const bad : {kNaN, kInf}) {
      add({"set TCP offset field " + std::to_string(field) + " " + std::to_string(bad), On::kLive,
           [field, bad](TessimorRuntime* h) {
             TessimorTcpOffset offset = {sizeof(TessimorTcpOffset), 1, 0, 0, 0, 0, 0, 0};
             (&offset.x)[field] = bad;
             return tessimor_runtime_set_tcp_offset(h, &offset);
           },
           1, "TCP offset contains NaN or Inf", TESSIMOR_OPERATION_SET_TCP_OFFSET});
    }
  }
  // Resetting an unknown side is recorded as SET_TCP_OFFSET, with the same text as setting it.
  add({"reset TCP offset side 5", On::kLive,
       [](TessimorRuntime* h) { return tessimor_runtime_reset_tcp_offset(h, 5); }, 1,
       "TCP offset side must be LEFT(0) or RIGHT(1)", TESSIMOR_OPERATION_SET_TCP_OFFSET});
  return rows;
}

TEST(RuntimeBadInput, EveryRowGivesItsCodeAndTextAndRecordsOnlyWhatItShould) {
  // One live handle and one disconnected handle serve every row, so rows run in sequence on shared
  // handles. Each row must therefore leave the live handle as it found it.
  SimulatedRuntimeHandle live;
  SimulatedRuntimeHandle disconnected;
  // The disconnected handle is disconnected once up front. If that fails, the disconnected rows
  // would test the wrong thing, so the test stops.
  ASSERT_EQ(tessimor_runtime_disconnect(disconnected.get()), 0);

  for (Row const& row : sweep_rows()) {
    SCOPED_TRACE(row.name);
    TessimorRuntime* const handle = row.on == On::kNull           ? nullptr
                                    : row.on == On::kDisconnected ? disconnected.get()
                                                                  : live.get();
    // The live handle is marked before every row. What `last_operation` then returns reflects only
    // this row's call.
    live.mark_last_operation();
    EXPECT_EQ(row.call(handle), row.code);
    // `last_error()` is read right after the call with no other runtime call in between, so it
    // holds this call's text.
    EXPECT_EQ(last_error(), row.text);
    OperationResult const recorded = live.last_operation();
    // If the row expects something to be recorded, the live handle's last operation must match it
    // in operation, code and text.
    if (row.recorded != 0) {
      EXPECT_EQ(recorded.operation, row.recorded);
      EXPECT_EQ(recorded.code, row.code);
      EXPECT_EQ(recorded.message, row.text);
    } else {
      // If the row expects nothing to be recorded, the operation must read 99 after the mark. Even
      // rows run on the null or disconnected handle are checked this way.
      EXPECT_EQ(recorded.operation, 99u) << "recorded " << recorded.message;
    }
  }
  // Nothing the sweep did disturbed the live runtime.
  EXPECT_EQ(live.runtime().state(), TESSIMOR_RUNTIME_STATE_DISCONNECTED);
  // The live handle must still be DISCONNECTED and still in PV mode. This shows that none of the
  // refused calls changed its state or mode.
  int32_t mode = 0;
  EXPECT_EQ(tessimor_runtime_get_control_mode(live.get(), &mode), 0);
  EXPECT_EQ(mode, TESSIMOR_CONTROL_MODE_PV);
}

}  // namespace
}  // namespace tessimor::test
