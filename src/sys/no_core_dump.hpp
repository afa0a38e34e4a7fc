#pragma once
// Both programs hold keys in memory: a core dump or a debugger attached by
// another process of the same user would read them.

namespace wicketry::sys {

// Marks the process not dumpable: no core file, no ptrace by the same user,
// /proc/PID/mem and friends owned by root. 0 on success, else the errno value.
int keep_out_of_core_dumps();

}  // namespace wicketry::sys
