// The MIT and FORCE_POS field arithmetic and the feedback decoding, cross-checked over sweeps of
// values against the single-precision, truncating formulas. Each sweep also counts the values at
// which double precision or rounding would have given another field, so that it cannot pass on
// values that are exact in float alone.
#include "motor_drive_layer/damiao_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace damiao {
namespace {

// One MIT field's float range and bit width, from which the sweep derives its top count and span.
// For example, position has 16 bits, so 65535 counts over a span of 25.
struct Field {
  const char* name;
  float min;
  float max;
  unsigned bits;
};

// The MIT fields of a "4310": position, velocity, torque, kp and kd.
constexpr Field kMitFields[] = {{"position", -12.5f, 12.5f, 16},
                                {"velocity", -30.0f, 30.0f, 12},
                                {"torque", -10.0f, 10.0f, 12},
                                {"kp", 0.0f, 500.0f, 12},
                                {"kd", 0.0f, 5.0f, 12}};

// The five fields out of an MIT payload, in kMitFields order.
std::uint32_t mit_field(const Payload& b, std::size_t field) {
  // Unpacks by kMitFields index, so case 2 is torque, 3 is kp and the default is kd. Torque is the
  // low nibble of byte 6 plus byte 7, and kp is the low nibble of byte 3 plus byte 4.
  switch (field) {
    case 0:
      return (std::uint32_t{b[0]} << 8) | b[1];
    case 1:
      return (std::uint32_t{b[2]} << 4) | (b[3] >> 4);
    case 2:
      return (std::uint32_t{b[6] & 0x0Fu} << 8) | b[7];
    case 3:
      return (std::uint32_t{b[3] & 0x0Fu} << 8) | b[4];
    default:
      return (std::uint32_t{b[5]} << 4) | (b[6] >> 4);
  }
}

TEST(DamiaoFrames, MitFieldsTruncateSinglePrecisionProducts) {
  const MotorRanges ranges = *motor_model_ranges("4310");
  for (std::size_t f = 0; f < std::size(kMitFields); ++f) {
    const Field& field = kMitFields[f];
    SCOPED_TRACE(field.name);
    const std::uint32_t full = (1u << field.bits) - 1u;
    const float full_scale = static_cast<float>(full);
    const float span = field.max - field.min;
    int double_differs = 0;
    int rounding_differs = 0;
    // Every field boundary and the floats on either side of it, where the arithmetic decides.
    for (std::uint32_t k = 0; k <= full; ++k) {
      // The float value that should scale to exactly k counts; k = 0 gives the minimum itself.
      const float boundary = field.min + static_cast<float>(k) * span / full_scale;
      for (float value : {std::nextafter(boundary, field.min - 1.0f), boundary,
                          std::nextafter(boundary, field.max + 1.0f)}) {
        // The neighbours beyond the two end boundaries are skipped, so every value tested lies
        // inside the field's range.
        if (value < field.min || value > field.max) continue;
        // Only the field under test is set; the others stay at 0.0f, which lies inside every
        // range.
        float values[5] = {0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
        values[f] = value;
        // pack_mit takes position, velocity, kp, kd, torque in that order, hence the reordered
        // indices.
        const Payload payload =
            pack_mit(ranges, values[0], values[1], values[3], values[4], values[2]);
        // The expected count is the float difference times the full scale, then divided by the
        // span, truncated by the cast.
        const float scaled = (value - field.min) * full_scale / span;
        const auto expected = static_cast<std::uint32_t>(scaled);
        ASSERT_EQ(mit_field(payload, f), expected) << value;
        const double wide =
            (static_cast<double>(value) - field.min) * full / (double{field.max} - field.min);
        if (static_cast<std::uint32_t>(wide) != expected) ++double_differs;
        if (static_cast<std::uint32_t>(std::lround(scaled)) != expected) ++rounding_differs;
      }
    }
    // Each field needs at least one value that separates the float formula from double and from
    // rounding, or the sweep proves nothing.
    EXPECT_GT(double_differs, 0);
    EXPECT_GT(rounding_differs, 0);
  }
}

// Uses 10008 evenly spaced inputs, velocity from 0 to 100 and current from 0 to 1. The last one, i
// = 10007, gives exactly 10000 for both.
TEST(DamiaoFrames, ForcePosFieldsTruncateSinglePrecisionProducts) {
  int rounding_differs = 0;
  for (int i = 0; i <= 10007; ++i) {
    const float velocity = 100.0f * static_cast<float>(i) / 10007.0f;
    const float current = static_cast<float>(i) / 10007.0f;
    const Payload payload = pack_force_pos(0.0f, velocity, current);
    const auto v = static_cast<std::uint32_t>(velocity * 100.0f);
    const auto c = static_cast<std::uint32_t>(current * 10000.0f);
    // Each field is little-endian, low byte first, and capped at 10000.
    ASSERT_EQ(payload[4] | (payload[5] << 8), std::min(v, 10000u)) << velocity;
    ASSERT_EQ(payload[6] | (payload[7] << 8), std::min(c, 10000u)) << current;
    if (std::lround(current * 10000.0f) != static_cast<long>(c)) ++rounding_differs;
  }
  EXPECT_GT(rounding_differs, 0);
}

TEST(DamiaoFrames, FeedbackDecodesInSinglePrecision) {
  const MotorRanges ranges = *motor_model_ranges("4310");
  int double_differs = 0;
  for (std::uint32_t p = 0; p <= 65535; ++p) {
    // The velocity and torque counts cycle through every 12-bit value, and each one is also tested
    // against its complement.
    for (std::uint32_t v : {p % 4096, 4095 - p % 4096}) {
      // Byte 0 is fixed and bytes 1-2 carry the position big-endian. Bytes 3-4 split v as velocity
      // and bytes 4-5 as torque, so both decode to v.
      const std::uint8_t data[8] = {0x11,
                                    static_cast<std::uint8_t>(p >> 8),
                                    static_cast<std::uint8_t>(p & 0xFF),
                                    static_cast<std::uint8_t>(v >> 4),
                                    static_cast<std::uint8_t>(((v & 0xF) << 4) | (v >> 8)),
                                    static_cast<std::uint8_t>(v & 0xFF),
                                    0,
                                    0};
      const FeedbackFields fields = decode_feedback(ranges, data);
      // Expected values multiply by the span before dividing by the full count, all in float; p =
      // 65535 gives 12.5.
      const float position = static_cast<float>(p) * 25.0f / 65535.0f + -12.5f;
      const float velocity = static_cast<float>(v) * 60.0f / 4095.0f + -30.0f;
      const float torque = static_cast<float>(v) * 20.0f / 4095.0f + -10.0f;
      ASSERT_EQ(fields.position, position) << p;
      ASSERT_EQ(fields.velocity, velocity) << v;
      ASSERT_EQ(fields.torque, torque) << v;
      const double wide = static_cast<double>(p) * 25.0 / 65535.0 - 12.5;
      if (static_cast<float>(wide) != position) ++double_differs;
    }
  }
  EXPECT_GT(double_differs, 0);
}

}  // namespace
}  // namespace damiao
