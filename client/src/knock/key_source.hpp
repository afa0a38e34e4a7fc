#pragma once
// Where the client takes its pre-shared key from. Never the command line:
// other users can read it there. The key is the exact byte string the daemon
// is configured with, so nothing is decoded or trimmed beyond one line end.

#include <cstddef>
#include <string>
#include <string_view>

#include "knock/error.hpp"
#include "knock/secret.hpp"

namespace wicketry::knock {

// Larger files are certainly not a key (and /dev/zero must not hang us).
inline constexpr std::size_t max_key_file_size = 64 * 1024;

struct KeyFile {
    Secret key;
    // Set when group or others may read or write the file: worth a warning.
    bool loosely_protected = false;
    unsigned mode = 0;  // permission bits of the file
};

// Drops one trailing "\n" or "\r\n", nothing else: editors add one, and
// every other byte may be key material.
std::string_view strip_line_end(std::string_view text);

Outcome<KeyFile> read_key_file(const std::string& path);
Outcome<Secret> read_key_env(const std::string& name);

// The warning printed for a loosely protected key file.
std::string permission_warning(const std::string& path, unsigned mode);

}  // namespace wicketry::knock
