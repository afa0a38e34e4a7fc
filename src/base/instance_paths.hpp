#pragma once
// How one daemon per network namespace names its files: the namespace's tag,
// the namespace lock, the lock in the lock folder and, beside it, what that
// daemon has in force and whether it learns spent codes. The daemon and the
// administration tool both need the names.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wicketry {

// The lock file of the caller's network namespace under `directory`; on
// failure, why the namespace could not be identified.
std::expected<std::string, std::string> lock_file_path(const std::string& directory);

// The caller's network namespace as a file name part, "net-<device>-<inode>"
// of its handle: what the daemon keeps per namespace in a shared folder is
// named with it. On failure, why the namespace could not be identified.
std::expected<std::string, std::string> network_namespace_tag();

// The lock of the caller's network namespace in namespace_lock_dir, held by
// its daemon whatever its lock folder; it names that folder. On failure, why
// the namespace could not be identified.
std::expected<std::string, std::string> namespace_lock_path();

// The file beside the lock that says what the lock's holder has in force.
std::string in_force_path(const std::string& lock_file);

// The file beside the lock that says why its holder does not learn spent
// codes as they are spent; there only while it does not.
std::string not_learning_path(const std::string& lock_file);

// Its text: "pid <pid>", then the reason, a line each.
struct NotLearning {
    std::uint64_t pid = 0;
    std::string reason;
};
std::string not_learning_text(const NotLearning& said);
std::optional<NotLearning> parse_not_learning(std::string_view text);

}  // namespace wicketry
