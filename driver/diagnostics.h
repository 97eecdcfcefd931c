// Where the plug-in's own "tavrel: ..." lines go: standard error, as a host
// expects. Their formats are plugin_lines.h's. A fuzz harness that feeds the code millions of
// inputs in one process drops them here, at their source.
#pragma once

#include <cstdio>

#include "plugin_lines.h"

namespace diagnostics {

// The stream the lines are written to; null drops them.
[[nodiscard]] std::FILE* stream();
// Points the lines at `to` (null: dropped) for the rest of the process. Set
// it before any device runs.
void set_stream(std::FILE* to);

// One formatted line (the format ends with its new line) on stream().
void line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace diagnostics
