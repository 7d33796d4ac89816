/*
 * A host session of the Vesko dual-arm product, written against the public header only.
 */
#ifndef TESSIMOR_VESKO_SESSION_H
#define TESSIMOR_VESKO_SESSION_H

#include "tessimor_runtime.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * Drives the product behind runtime (a PV-mode handle, DISCONNECTED) through one session and
 * prints each step: connect, enable, a joint move, Cartesian lines, a path and an arc, a queued
 * move that is cancelled, the grippers when installed, bimanual follow, gravity compensation in
 * MIT mode, recover and disconnect. Returns 0 when every step succeeded, else 1 after printing the
 * failing call and its text. Does not free the handle.
 */
int tessimor_vesko_session(TessimorRuntime* runtime);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* TESSIMOR_VESKO_SESSION_H */
