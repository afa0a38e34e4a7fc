#pragma once
// Where one daemon per network namespace keeps its files in the lock folder:
// the lock itself and, beside it, what that daemon has in force. The daemon
// and the administration tool both need the names.

#include <expected>
#include <string>

namespace wicketry {

// The lock file of the caller's network namespace under `directory`; on
// failure, why the namespace could not be identified.
std::expected<std::string, std::string> lock_file_path(const std::string& directory);

// The caller's network namespace as a file name part, "net-<device>-<inode>"
// of its handle: what the daemon keeps per namespace in a shared folder is
// named with it. On failure, why the namespace could not be identified.
std::expected<std::string, std::string> network_namespace_tag();

// The file beside the lock that says what the lock's holder has in force.
std::string in_force_path(const std::string& lock_file);

}  // namespace wicketry
