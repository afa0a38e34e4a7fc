#pragma once
// Kernel tests change nftables state. Each test process moves itself into a
// brand-new network namespace first, so the host's ruleset is never seen or
// touched; the namespace disappears with the process.

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace wicketry::test_support {

inline void enter_fresh_netns() {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "unshare(CLONE_NEWNET) failed: %s; refusing to touch the host firewall\n",
                     std::strerror(errno));
        std::abort();
    }
}

}  // namespace wicketry::test_support
