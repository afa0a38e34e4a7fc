#pragma once
// Whether the files of a folder are the daemon's alone. The lock and the
// spent codes live in folders an administrator may point anywhere; one that
// another user can write lets that user plant or replace those files.

#include <optional>
#include <string>

namespace wicketry::sys {

// Why `folder` is not private to this process's user: it belongs to another
// user (root's folders are fine), or its group or other users may write it.
// Nothing when it is private, or when it cannot be examined (the caller's
// own use of it then fails with the reason).
std::optional<std::string> why_not_private(const std::string& folder);

}  // namespace wicketry::sys
