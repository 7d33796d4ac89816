#pragma once

// The control trace's CSV format, kept apart from the runtime so that it can be tested directly.

#include <string>

#include "runtime/runtime_types.h"

namespace tessimor {

/// A sample with every joint entry NaN (quiet, positive sign) and every mask 0.
ControlTraceSample empty_control_trace_sample();

/// The header line of the trace file, newline included.
std::string control_trace_header();

/// One row of the trace file in the header's column order, newline included.
std::string control_trace_row(const ControlTraceSample& sample);

/// A value as C's "%.9g" writes it, except that every NaN is written "nan".
std::string trace_number(float value);

}  // namespace tessimor
