#pragma once
// Giving up every capability once the knock is done. Installed with file
// capabilities the client holds CAP_NET_ADMIN, which only the socket set-up
// before connect() needs; the relay that follows needs none, so it runs
// without any.

#include "knock/error.hpp"

namespace wicketry::knock {

// Empties the effective, permitted and inheritable sets; the kernel empties
// the ambient set with them. Lowering one's own sets needs no privilege.
Outcome<void> drop_capabilities();

// Keeps CAP_NET_ADMIN alone, effective and permitted, for a process that
// knocks again and again (forward); empties the inheritable set. Fails when
// CAP_NET_ADMIN was not held. Capabilities belong to a thread: call it before
// starting any, so that every later thread inherits the reduced sets.
Outcome<void> keep_only_net_admin();

}  // namespace wicketry::knock
