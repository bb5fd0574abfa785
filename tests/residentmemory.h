#pragma once

#include <QtGlobal>

// The test process's own memory, as the kernel counts it.
namespace ResidentMemory {

// A size field of /proc/self/status ("VmRSS:", "VmHWM:") in KiB; -1 when it cannot be read.
qint64 statusKiB(const char *field);

// Starts a new peak (VmHWM) and gives the resident memory now, in KiB.
qint64 startPeak();

} // namespace ResidentMemory
