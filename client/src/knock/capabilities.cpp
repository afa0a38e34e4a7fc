#include "knock/capabilities.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace wicketry::knock {

Outcome<void> drop_capabilities() {
    // The raw call: libcap would be a whole library for one system call.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, none) == 0) return {};
    return fail(ExitStatus::failure, "cannot drop capabilities: " + os_error_text(errno));
}

}  // namespace wicketry::knock
