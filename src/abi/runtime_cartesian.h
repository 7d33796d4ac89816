#pragma once

// The check that lets a Cartesian move start: the planned reference it was planned from must
// still be the one the safety runtime hands out.

#include "runtime/native_trajectory.h"

namespace tessimor::abi {

/// True when two reads of the planned reference agree: the same from-motion flag, motion and
/// operation, the same joint count and every position within 1e-4 rad. Velocities and
/// accelerations are not compared.
bool same_reference(NativeTrajectorySample const& first, NativeTrajectorySample const& second);

}  // namespace tessimor::abi
