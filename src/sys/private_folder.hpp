#pragma once
// Whether the files of a folder are the daemon's alone, judged as strictly as
// an SSH server judges a user's key folder. The lock and the spent codes live
// in folders an administrator may point anywhere; one that another user can
// write, swap or redirect lets that user plant or replace those files.

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "sys/unique_fd.hpp"

namespace wicketry::sys {

// Why `folder` is not private to this process's user: it is a symbolic link
// or no folder, it belongs to another user (root's folders are fine), its
// group or other users may write it, or a folder above it may be written by
// another user without the sticky bit (which would let that user swap it).
// Nothing when it is private, or when it is not there (the caller creates it
// or fails with the reason).
std::optional<std::string> why_not_private(const std::string& folder);

// The same judgement of an opened folder's own status, without its path's
// folders above: for a descriptor opened with O_NOFOLLOW, free of races.
std::optional<std::string> why_not_private(const std::string& folder, const struct stat& status);

// `folder` opened for work relative to it, no final symbolic link followed,
// and judged by both its path and what was opened; made with `mode` first
// when it is missing. On failure, the sentence that says why.
std::expected<UniqueFd, std::string> open_private_folder(const std::string& folder, mode_t mode);

}  // namespace wicketry::sys
