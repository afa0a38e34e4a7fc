// Replacing a file whole: temporary file, mode, fsync, rename, fsync of the folder.
#include "sys/replace_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "sys/write.hpp"

namespace wicketry::sys {
namespace {

std::string joined(std::string_view folder_path, std::string_view name) {
    if (folder_path.empty()) return std::string(name);
    std::string path(folder_path);
    path += '/';
    path += name;
    return path;
}

// The folder that holds the file, for its fsync: `folder` itself, or with
// AT_FDCWD the folder `name` names, opened here.
std::expected<void, ReplaceFailure> sync_folder(int folder, std::string_view folder_path, std::string_view name) {
    UniqueFd opened;
    std::string path(folder_path);
    if (folder == AT_FDCWD) {
        const auto slash = name.rfind('/');
        path = slash == std::string_view::npos ? "." : slash == 0 ? "/" : std::string(name.substr(0, slash));
        opened.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened) return std::unexpected(ReplaceFailure{ReplaceStep::sync_folder, path, errno});
        folder = opened.get();
    }
    if (::fsync(folder) != 0) return std::unexpected(ReplaceFailure{ReplaceStep::sync_folder, path, errno});
    return {};
}

}  // namespace

std::expected<UniqueFd, ReplaceFailure> replace_file(int folder, std::string_view folder_path, std::string_view name,
                                                     std::string_view text, ReplaceOptions options) {
    const std::string target(name);
    // A name of this process's own: another writer never writes into it.
    const auto temporary = target + ".new-" + std::to_string(::getpid());
    const auto failure = [&](ReplaceStep step, std::string_view at) {
        return std::unexpected(ReplaceFailure{step, joined(folder_path, at), errno});
    };
    UniqueFd file(
        ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!file) return failure(ReplaceStep::create, temporary);
    auto written = [&]() -> std::expected<void, ReplaceFailure> {
        // An existing temporary file keeps its mode through O_CREAT.
        if (::fchmod(file.get(), 0600) != 0) return failure(ReplaceStep::restrict, temporary);
        if (!write_all(file.get(), text)) return failure(ReplaceStep::write, temporary);
        if (::fsync(file.get()) != 0) return failure(ReplaceStep::sync, temporary);
        if (!options.keep_open && !file.close()) return failure(ReplaceStep::close, temporary);
        if (::renameat(folder, temporary.c_str(), folder, target.c_str()) != 0)
            return failure(ReplaceStep::replace, target);
        return {};
    }();
    if (!written) {
        const int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        errno = error;
        return std::unexpected(std::move(written.error()));
    }
    // The rename itself must reach the disk too.
    if (auto synced = sync_folder(folder, folder_path, name); !synced) return std::unexpected(synced.error());
    return file;
}

std::string_view step_verb(ReplaceStep step) {
    switch (step) {
        case ReplaceStep::create:
            return "create";
        case ReplaceStep::restrict:
            return "restrict";
        case ReplaceStep::write:
            return "write";
        case ReplaceStep::sync:
        case ReplaceStep::sync_folder:
            return "sync";
        case ReplaceStep::close:
            return "close";
        case ReplaceStep::replace:
            return "replace";
    }
    return "replace";
}

}  // namespace wicketry::sys
