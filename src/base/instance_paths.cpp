// The names of the files of one daemon per network namespace, and the marker of not learning spent codes.
#include "base/instance_paths.hpp"

#include <sys/stat.h>

#include <charconv>

#include <fmt/format.h>

#include "base/error_sources.hpp"
#include "base/paths.hpp"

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

std::expected<std::string, std::string> namespace_lock_path() {
    auto tag = network_namespace_tag();
    if (!tag) return std::unexpected(std::move(tag.error()));
    return fmt::format("{}/{}.daemon", namespace_lock_dir, *tag);
}

std::string in_force_path(const std::string& lock_file) { return lock_file + ".in-force"; }

std::string not_learning_path(const std::string& lock_file) { return lock_file + ".not-learning"; }

std::string not_learning_text(const NotLearning& said) { return fmt::format("pid {}\n{}\n", said.pid, said.reason); }

std::optional<NotLearning> parse_not_learning(std::string_view text) {
    constexpr std::string_view mark = "pid ";
    const auto first_end = text.find('\n');
    if (!text.starts_with(mark) || first_end == std::string_view::npos || !text.ends_with('\n')) return std::nullopt;
    NotLearning said;
    const auto digits = text.substr(mark.size(), first_end - mark.size());
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), said.pid);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    said.reason = std::string(text.substr(first_end + 1, text.size() - first_end - 2));
    return said;
}

}  // namespace wicketry
