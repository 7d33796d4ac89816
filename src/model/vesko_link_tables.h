/*
 * Holds fixed joint geometry, mass properties and position limits for the two seven-joint Vesko
 * arms as compile-time tables, with the left arm as side 0 and the right as side 1. Each
 * LinkRecord describes one joint and the link it moves, in order from joint 1 to joint 7. The
 * right arm mirrors the left: its y offsets change sign, the two 15° tilts swap, and joint 2's
 * range is reflected. The mass properties of the two arms are measured separately and do not
 * mirror each other.
 */
#pragma once

#include <array>

namespace tessimor::vesko_arm {

/// One link of a Vesko arm: its joint, where the joint sits on its parent, the link's mass
/// properties and the joint's position range. Lengths m, angles rad, mass kg, inertia kg·m².
struct LinkRecord {
  // Every table entry uses a signed coordinate axis here, such as {0, 0, -1}, so the joint turns
  // about one axis of its frame.
  std::array<double, 3> axis;                ///< unit joint axis in the joint frame
  // Joint 7 has the zero vector and the identity rotation, so its frame starts at joint 6's
  // origin.
  std::array<double, 3> origin_translation;  ///< joint frame origin in the parent joint's frame
  // Element (r, c) sits at index 3r + c, so for kRxPlus index 5 holds -kS.
  std::array<double, 9> origin_rotation;     ///< joint frame axes in the parent's, row-major 3 × 3
  // Used with center_of_mass and inertia to give the link's full rigid-body inertia.
  double mass;
  std::array<double, 3> center_of_mass;  ///< in the joint frame
  // Built with symmetric_inertia in every table entry, so the off-diagonal pairs always match.
  std::array<double, 9> inertia;         ///< about the centre of mass, row-major 3 × 3, symmetric
  // In every table entry lower is less than upper. The right arm's joint 2 range [-2.2678, 0.3489]
  // is the left arm's [-0.3489, 2.2678] negated.
  double lower;                          ///< lower position limit
  double upper;                          ///< upper position limit
};

using LinkTable = std::array<LinkRecord, 7>;

namespace rotations {

// kC² + kS² = 1 to double precision, so the two matrices below stay orthonormal.
inline constexpr double kC = 0.9659258262890676;  // cos 15°
inline constexpr double kS = 0.2588190451025233;  // sin 15°
inline constexpr std::array<double, 9> kIdentity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
// Rotates +15° about x. The left arm uses it to tilt joint 1 and the right arm uses it to tilt
// joint 2.
inline constexpr std::array<double, 9> kRxPlus = {1, 0, 0, 0, kC, -kS, 0, kS, kC};
// The transpose of kRxPlus, a -15° turn about x, so a tilt in one joint is undone by the next.
inline constexpr std::array<double, 9> kRxMinus = {1, 0, 0, 0, kC, kS, 0, -kS, kC};

}  // namespace rotations

/// Builds the symmetric inertia matrix from its six distinct entries.
constexpr std::array<double, 9> symmetric_inertia(double ixx, double iyy, double izz, double ixy,
                                                  double ixz, double iyz) {
  // The arguments give the diagonal first, then the products, but the result is row-major: row 0
  // is {ixx, ixy, ixz}. So ixy lands at indices 1 and 3, ixz at 2 and 6, and iyz at 5 and 7.
  return {ixx, ixy, ixz, ixy, iyy, iyz, ixz, iyz, izz};
}

/// Links of the left arm (side 0), joint 1 first.
inline constexpr LinkTable kLeft = {{
    {{0, 1, 0},
     {4.99999999996615e-05, 0.166992997382172, 0.6337095589940774},
     rotations::kRxPlus,
     0.612628872562558,
     {0.00274747462925445, 0.0322526731703391, -0.00124058111370681},
     symmetric_inertia(0.000675991629583124, 0.000443464013577626, 0.000393481626554317,
                       8.42180561013196e-09, -4.33749178612517e-07, -3.75589885873176e-08),
     -2.745,
     2.745},
    {{1, 0, 0},
     {-5.0000000000329e-05, 0.0579999999999999, 0},
     rotations::kRxMinus,
     0.791808015126076,
     {0.0151683415787723, -0.0118084664996551, -0.0646524014617347},
     symmetric_inertia(0.000365729757645324, 0.000320126103367448, 0.000323002055254654,
                       3.4401550972432e-07, -3.6334893034197e-08, 3.29450787874754e-07),
     -0.3489,
     2.2678},
    {{0, 0, -1},
     {0.00434139983447429, 0.00799999999863457, -0.11925},
     rotations::kIdentity,
     0.842434356423893,
     {0.00373447329073571, -0.0242302055769374, -0.0898395650759556},
     symmetric_inertia(0.00075945085050508, 0.000873620695617603, 0.000336273525464224,
                       -4.55331742412528e-08, -2.37479824083893e-05, 1.72938628404127e-07),
     -2.5294,
     2.5294},
    {{0, -1, 0},
     {0.00719572519347152, 0.000125000001366032, -0.134000000000001},
     rotations::kIdentity,
     0.117703346646349,
     {-0.00681977687417615, 0.000291370140096558, -0.0324571817459631},
     symmetric_inertia(4.34039412925388e-05, 5.15367325195561e-05, 2.60949506604642e-05,
                       1.09777265113083e-07, 6.21718414428949e-06, 4.330056213507e-07),
     -0.1744,
     2.2678},
    {{0, 0, 1},
     {-0.00983268534763712, 0.000750000000000084, -0.059},
     rotations::kIdentity,
     0.818152596601028,
     {3.09329397326042e-05, 0.00840471837158996, -0.0632387515751979},
     symmetric_inertia(0.000387196493000292, 0.000444266598402289, 0.000267197591088817,
                       -1.57672112846699e-07, -9.40447660695902e-07, -3.56195175154644e-08),
     -2.0933,
     2.0933},
    {{0, -1, 0},
     {0, 0, -0.155},
     rotations::kIdentity,
     0.320964692532981,
     {-0.00124686281535716, -9.45680002003568e-05, 1.01546292083365e-05},
     symmetric_inertia(0.00013839024539347, 9.30413058648934e-05, 0.000106857256018368,
                       -4.91126777188069e-09, -9.55552374602084e-09, -8.11389854588129e-08),
     -0.785,
     0.785},
    {{1, 0, 0},
     {0, 0, 0},
     rotations::kIdentity,
     0.5252461094149239,
     {0.006174139281545251, 6.6839032963270095e-06, -0.08065576737435959},
     symmetric_inertia(0.0006194779907355286, 0.0003337154126119054, 0.0004867067624532618,
                       -4.116832552228634e-07, -3.5862947680295854e-05, -2.0686029272035328e-08),
     -1.3956,
     1.3956},
}};

/// Links of the right arm (side 1), joint 1 first. Its kinematics mirror the left arm's.
inline constexpr LinkTable kRight = {{
    {{0, 1, 0},
     {5e-05, -0.16699, 0.63371},
     rotations::kRxMinus,
     0.48001,
     {0.0023086, -0.047309, -0.00070626},
     symmetric_inertia(0.00052943, 0.00035158, 0.00031895, -9.5749e-08, 1.5354e-07, -5.477e-06),
     -2.745,
     2.745},
    {{1, 0, 0},
     {-5e-05, -0.058, 0},
     rotations::kRxPlus,
     0.58736,
     {0.011672, -0.0081585, -0.073683},
     symmetric_inertia(0.00025571, 0.00023221, 0.00024057, -1.2484e-06, -2.2208e-09, 3.4222e-06),
     -2.2678,
     0.3489},
    {{0, 0, -1},
     {0.0043414, -0.008, -0.11925},
     rotations::kIdentity,
     0.611557224869322,
     {0.00475653763931137, 0.000909331136429409, -0.103630304411},
     symmetric_inertia(0.000451307360064067, 0.00051510133238372, 0.000240668338849631,
                       1.65228566697274e-07, -1.16041204000365e-05, 9.43935847327683e-08),
     -2.5294,
     2.5294},
    {{0, -1, 0},
     {0.0071957, 0, -0.134},
     rotations::kIdentity,
     0.195867906346611,
     {-0.00621157811955259, 0.038997859836709, -0.0284254443400442},
     symmetric_inertia(7.84741501398083e-05, 9.48662248078727e-05, 3.62455472671027e-05,
                       2.89748318044577e-13, 1.24343661647735e-05, 3.01451928731592e-08),
     -0.1744,
     2.2678},
    {{0, 0, 1},
     {-0.00983268534763703, -0.000874999999999626, -0.059},
     rotations::kIdentity,
     0.699252923462321,
     {-4.054896968108458e-05, -0.00023143739073341893, -0.05927540371626118},
     symmetric_inertia(0.000279517457503872, 0.000323432935036869, 0.000234928631330703,
                       -6.75250011359066e-09, -3.90058392089654e-07, -4.41063467050085e-07),
     -2.0933,
     2.0933},
    {{0, -1, 0},
     {0, 0, -0.155},
     rotations::kIdentity,
     0.320964693534996,
     {-0.00124686275519197, 9.49678438605384e-05, 2.53694008134353e-07},
     symmetric_inertia(0.000138390245498164, 9.30327520955922e-05, 0.000106865810438436,
                       4.57886915220354e-09, -1.37148669611488e-09, -2.58789838486845e-08),
     -0.785,
     0.785},
    {{1, 0, 0},
     {0, 0, 0},
     rotations::kIdentity,
     0.23506944299988497,
     {0.01891088880205441, 1.4637138359972421e-05, -0.0917595702750599},
     symmetric_inertia(0.00048561345166645204, 0.00023295121727036605, 0.00040455032567747733,
                       -4.587719953503175e-07, -7.42820904606914e-05, -4.6004475662129356e-08),
     -1.3956,
     1.3956},
}};

}  // namespace tessimor::vesko_arm
