// Facts about the machine and the process.
#pragma once
#include <cstdint>

namespace sorane {

// The number of logical processors this process may run on (its affinity, on Linux),
// at least 1.
int32_t ProcessorCount();

// The id of this process, used to keep temporary file names of two processes apart.
uint32_t ProcessId();

// Whether a process with this id runs now, so that files a dead process left behind can
// be told from those a live one still writes. True when it cannot be told.
bool ProcessIsRunning(uint32_t id);

}  // namespace sorane
