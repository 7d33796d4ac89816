/*
 * tessimor_runtime.h - the C interface of libtessimor_runtime.
 *
 * The library runs the Vesko dual-arm robot (two 7-joint arms on Damiao motors over two CAN FD
 * buses) under a safety runtime, and computes the kinematics and dynamics of its arm model with no
 * hardware. Only the plain C records, enums, opaque handles and functions below cross this
 * boundary.
 *
 * Failures: every function returns a code and sets the calling thread's last-error text, read with
 * tessimor_runtime_last_error(). Records that start with a uint32_t struct_size are accepted only
 * when the caller has set it to exactly sizeof the record.
 */
#ifndef TESSIMOR_RUNTIME_H
#define TESSIMOR_RUNTIME_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define TESSIMOR_API __attribute__((visibility("default")))
#else
#define TESSIMOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------------------------
 * Shared enumerations
 * ------------------------------------------------------------------------------------------- */

/** Arm side; an arm's joints occupy entries 7*side ... 7*side+6 of every 14-entry joint vector. */
typedef enum TessimorRobotSide { TESSIMOR_ROBOT_SIDE_LEFT = 0, TESSIMOR_ROBOT_SIDE_RIGHT = 1 } TessimorRobotSide;

/* ---------------------------------------------------------------------------------------------
 * Robot model records
 * ------------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------------
 * Safety runtime records
 * ------------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------------
 * Motion records
 * ------------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------------
 * Product records
 * ------------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------------
 * Last error and interface version
 * ------------------------------------------------------------------------------------------- */

/**
 * The calling thread's last-error text: "ok" after a successful call, else the failure message.
 * Valid until the same thread calls the library again; other threads never change it.
 */
TESSIMOR_API const char* tessimor_runtime_last_error(void);

/** Version of this interface: 0xF0000. */
TESSIMOR_API uint32_t tessimor_runtime_abi_version(void);

/* ---------------------------------------------------------------------------------------------
 * Robot-model family
 * ------------------------------------------------------------------------------------------- */

/* ---------------------------------------------------------------------------------------------
 * Runtime family
 * ------------------------------------------------------------------------------------------- */

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TESSIMOR_RUNTIME_H */
