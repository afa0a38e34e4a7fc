// Making and judging a folder, and every folder above it, by owner, mode and type.
#include "sys/private_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "sys/error_text.hpp"

namespace wicketry::sys {
namespace {

// Goes by the effective user id, since that is the one file access is normally checked against.
// Both the folder and the folders above it are held to this test.
bool trusted_owner(uid_t owner) { return owner == ::geteuid() || owner == 0; }

// The folders that hold `folder`, nearest first, as absolute paths.
std::vector<std::string> folders_above(const std::string& folder) {
    std::string path = folder;
    if (!path.starts_with('/')) {
        std::vector<char> here(4096);
        if (::getcwd(here.data(), here.size()) == nullptr) return {};
        path = std::string(here.data()) + "/" + path;
    }
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    std::vector<std::string> above;
    // Each round cuts at the last slash: "/var/lib/x" gives "/var/lib", "/var", then "/". A slash
    // at index 0 keeps one character so that the root is listed too; the size test then ends the
    // loop, which would otherwise find that same slash forever.
    for (auto slash = path.rfind('/'); slash != std::string::npos && path.size() > 1; slash = path.rfind('/')) {
        path.resize(slash == 0 ? 1 : slash);
        above.push_back(path);
    }
    return above;
}

// A folder above may be shared (/tmp) when its sticky bit keeps others from
// renaming what they do not own.
std::optional<std::string> why_not_safe_above(const std::string& folder, const std::string& above) {
    struct stat status {};
    if (::stat(above.c_str(), &status) != 0) return std::nullopt;
    const auto quoted = "'" + above + "', a folder above '" + folder + "',";
    if (!trusted_owner(status.st_uid)) return quoted + " belongs to user " + std::to_string(status.st_uid);
    // Must come after the owner test and before the write bits: a root-owned /tmp of mode 1777
    // passes here, while a sticky folder of another user is already refused, as its owner may
    // rename entries despite the bit.
    if ((status.st_mode & S_ISVTX) != 0) return std::nullopt;
    if ((status.st_mode & S_IWOTH) != 0) return quoted + " can be written by every user";
    if ((status.st_mode & S_IWGRP) != 0) return quoted + " can be written by its group";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> why_not_private(const std::string& folder, const struct stat& status) {
    const auto quoted = "'" + folder + "'";
    // Tested first because Linux shows a link's mode as 0777, which would otherwise be reported as
    // writable by every user. Only a status from lstat can match; fstat on an opened folder never
    // shows a link.
    if (S_ISLNK(status.st_mode)) return quoted + " is a symbolic link";
    if (!S_ISDIR(status.st_mode)) return quoted + " is not a folder";
    if (!trusted_owner(status.st_uid)) return quoted + " belongs to user " + std::to_string(status.st_uid);
    if ((status.st_mode & S_IWOTH) != 0) return quoted + " can be written by every user";
    if ((status.st_mode & S_IWGRP) != 0) return quoted + " can be written by its group";
    return std::nullopt;
}

std::optional<std::string> why_not_private(const std::string& folder) {
    struct stat status {};
    // With stat the link would be followed and the symbolic link answer could never be given.
    if (::lstat(folder.c_str(), &status) != 0) return std::nullopt;
    if (auto why = why_not_private(folder, status)) return why;
    for (const auto& above : folders_above(folder))
        if (auto why = why_not_safe_above(folder, above)) return why;
    return std::nullopt;
}

std::expected<UniqueFd, std::string> open_private_folder(const std::string& folder, mode_t mode) {
    const auto failed = [&folder](const char* step) {
        return std::unexpected("cannot " + std::string(step) + " '" + folder + "': " + error_text(errno));
    };
    // EEXIST also comes back for a file or a link of that name, which the judgement below then
    // refuses. The mode applies to a new folder only, narrowed by the umask; a missing parent is
    // not made and fails here.
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return failed("create");
    if (auto why = why_not_private(folder)) return std::unexpected(std::move(*why));
    UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!opened) return failed("open");
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0) return failed("examine");
    // Swapped for something else since the path was judged.
    if (auto why = why_not_private(folder, status)) return std::unexpected(std::move(*why));
    return opened;
}

}  // namespace wicketry::sys
