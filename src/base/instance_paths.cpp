#include "base/instance_paths.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/error_sources.hpp"

namespace wicketry {

std::expected<std::string, std::string> lock_file_path(const std::string& directory) {
    // The namespace's identity is the inode of its handle; every process in
    // the namespace sees the same one.
    struct stat namespace_handle {};
    if (::stat("/proc/self/ns/net", &namespace_handle) != 0)
        return std::unexpected(fmt::format("cannot identify the network namespace: {}", OsError::last().display()));
    return fmt::format("{}/net-{}.lock", directory, static_cast<unsigned long long>(namespace_handle.st_ino));
}

std::expected<std::string, std::string> network_namespace_tag() {
    // The device too: inode numbers are unique only within one file system.
    struct stat namespace_handle {};
    if (::stat("/proc/self/ns/net", &namespace_handle) != 0)
        return std::unexpected(fmt::format("cannot identify the network namespace: {}", OsError::last().display()));
    return fmt::format("net-{}-{}", static_cast<unsigned long long>(namespace_handle.st_dev),
                       static_cast<unsigned long long>(namespace_handle.st_ino));
}

std::string in_force_path(const std::string& lock_file) { return lock_file + ".in-force"; }

}  // namespace wicketry
