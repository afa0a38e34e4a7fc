// Keeping the process out of core dumps and from being attached to (PR_SET_DUMPABLE).
#include "sys/no_core_dump.hpp"

#include <sys/prctl.h>

#include <cerrno>

namespace wicketry::sys {

// LeakSanitizer attaches to the process at exit, but it makes a non-dumpable
// process dumpable for that itself, so the sanitizer builds need no exception.
int keep_out_of_core_dumps() { return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : errno; }

}  // namespace wicketry::sys
