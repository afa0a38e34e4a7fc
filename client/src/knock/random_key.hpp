#pragma once
// A fresh pre-shared key for `wicketry-knock genkey`.

#include <cstddef>

#include "knock/error.hpp"
#include "knock/secret.hpp"

namespace wicketry::knock {

inline constexpr std::size_t random_key_bytes = 32;

// random_key_bytes from the kernel's random source, base64-encoded: printable
// text on one line, usable as is in the daemon's configuration and a key file.
Outcome<Secret> random_key();

}  // namespace wicketry::knock
