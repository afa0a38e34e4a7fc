#pragma once
// The newest windows issued (main/issued_windows.hpp), kept in the state
// folder across restarts, one file per network namespace like the spent codes.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "main/issued_windows.hpp"

namespace wicketry {

struct KeptWindows {
    NewestWindows newest;
    std::uint64_t clock = 0;  // the newest clock reading when they were kept
    bool operator==(const KeptWindows&) const = default;
};

// The file of the caller's network namespace in the state folder; on failure,
// why the namespace could not be identified.
std::expected<std::string, std::string> issued_windows_path(const std::string& state_dir);

// Replaces the file atomically, in a private folder (sys::open_private_folder);
// on failure, why.
std::expected<void, std::string> save_issued_windows(const std::string& state_dir, const KeptWindows& kept);

// A missing file is nothing kept; an unreadable or malformed one is an error.
std::expected<KeptWindows, std::string> load_issued_windows(const std::string& state_dir);

// The file's text and its reading, apart from the file system.
std::string format_issued_windows(const KeptWindows& kept);
std::expected<KeptWindows, std::string> parse_issued_windows(std::string_view text);

}  // namespace wicketry
