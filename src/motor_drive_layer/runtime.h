#pragma once

// The motor drive layer as the product uses it: controllers with their motor handles, the
// controller group for batches over several channels, and the SocketCAN FD transport.

#include "motor_drive_layer/can_bus.h"           // IWYU pragma: export
#include "motor_drive_layer/controller.h"        // IWYU pragma: export
#include "motor_drive_layer/controller_group.h"  // IWYU pragma: export
#include "motor_drive_layer/motor_handle.h"      // IWYU pragma: export
#include "motor_drive_layer/socketcan_fd_bus.h"  // IWYU pragma: export
