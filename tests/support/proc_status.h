// Test support: memory figures of a running process, read from its /proc status.
#pragma once

#include <sys/types.h>

namespace maelstrand::test {

// Peak resident set size (VmHWM) of process `pid` in KiB, or -1 when it cannot be read.
long peak_resident_kib(pid_t pid);

// Starts the peak of process `pid` again from its present size, so that a figure measured after
// another one in the same process does not carry that one's peak; false when the kernel refused.
bool reset_peak_resident(pid_t pid);

}  // namespace maelstrand::test
