#pragma once
// Replacing a small file whole, the one way the daemon writes its state files:
// a reader sees the old text or the new, never a mix, and a crash or a power
// loss leaves one of the two behind.

#include <expected>
#include <string>
#include <string_view>

#include "sys/unique_fd.hpp"

namespace wicketry::sys {

enum class ReplaceStep { create, restrict, write, sync, close, replace, sync_folder };

struct ReplaceFailure {
    ReplaceStep step;
    std::string path;  // the temporary file, the file, or (sync_folder) the folder
    int error = 0;     // errno
};

struct ReplaceOptions {
    // Hand back the new file, open for writing at its end (a journal goes on
    // appending to it); otherwise it is closed before the rename.
    bool keep_open = false;
};

// Writes `text` to a temporary file of this process's own name beside `name`
// in the folder `folder` (a descriptor, or AT_FDCWD with a path as `name`),
// mode 0600 even when a stale temporary file of that name was left, fsyncs it,
// renames it over `name` and fsyncs the folder, so that the new text, not an
// empty file, is what a power loss leaves; the temporary file is removed on
// failure.
// `folder_path` names the folder in failures (empty with AT_FDCWD).
std::expected<UniqueFd, ReplaceFailure> replace_file(int folder, std::string_view folder_path, std::string_view name,
                                                     std::string_view text, ReplaceOptions options = {});

// The verb of a step, for "cannot <verb> '<path>'"; sync_folder is "sync".
std::string_view step_verb(ReplaceStep step);

}  // namespace wicketry::sys
