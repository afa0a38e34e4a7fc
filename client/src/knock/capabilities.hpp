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

}  // namespace wicketry::knock
