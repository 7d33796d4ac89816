#pragma once

// The joint-space approach put in front of a plan that starts from a start branch rather than
// from the planned reference. Internal to src/product.

#include "product/product_cartesian.h"

namespace tessimor::cartesian {

/// Puts in front of `plan` (built from a start branch) an approach from `reference`'s 14
/// positions to the plan's first waypoint, timed under the plan's PV velocity and acceleration;
/// shifts the plan's times, makes its first waypoint a resting junction, and sets the approach
/// segment count, approach time, total duration and an approach arrival check at `start_pose`
/// ("Cartesian approach start"). Changes nothing when it throws.
/// @throw std::runtime_error "Cartesian approach requires a complete preplanned path";
/// std::invalid_argument "Cartesian approach and path require more than the native point
/// capacity", "Cartesian approach requires an unsafe duration" (beyond 60 s), and the timing's
/// refusals.
void prepend_cartesian_approach(NativeCartesianTrajectoryPlan& plan,
                                VeskoRuntimeResources& resources, std::uint32_t side,
                                NativeTrajectorySample const& reference,
                                TessimorRobotPose const& start_pose);

}  // namespace tessimor::cartesian
