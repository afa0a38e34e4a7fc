// Dropping every capability once the knocking socket is set up.
#include "knock/capabilities.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "knock/knock_socket.hpp"

namespace wicketry::knock {

// Narrows the calling thread's capabilities with raw system calls; pid 0 in the header means the
// caller. drop_capabilities writes all-zero sets, while keep_only_net_admin reads the current sets
// first, because capset cannot add a capability that is not permitted.
Outcome<void> drop_capabilities() {
    // The raw call: libcap would be a whole library for one system call.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capset, &header, none) == 0) return {};
    return fail(ExitStatus::failure, "cannot drop capabilities: " + os_error_text(errno));
}

Outcome<void> keep_only_net_admin() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, sets) != 0)
        return fail(ExitStatus::failure, "cannot read capabilities: " + os_error_text(errno));
    // CAP_NET_ADMIN is number 12, so its bit is 1 << 12 in word 0; word 1 holds numbers from 32
    // up.
    const __u32 net_admin = CAP_TO_MASK(CAP_NET_ADMIN);
    if ((sets[CAP_TO_INDEX(CAP_NET_ADMIN)].permitted & net_admin) == 0)
        return fail(ExitStatus::no_privilege, no_privilege_message());
    // Starting from zeros, not from the sets read, leaves inheritable empty.
    __user_cap_data_struct kept[_LINUX_CAPABILITY_U32S_3]{};
    kept[CAP_TO_INDEX(CAP_NET_ADMIN)].effective = net_admin;
    kept[CAP_TO_INDEX(CAP_NET_ADMIN)].permitted = net_admin;
    if (::syscall(SYS_capset, &header, kept) == 0) return {};
    return fail(ExitStatus::failure, "cannot drop capabilities: " + os_error_text(errno));
}

}  // namespace wicketry::knock
