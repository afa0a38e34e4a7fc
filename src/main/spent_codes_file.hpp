#pragma once
// The spent knock codes kept on disk while their sets are gone (the daemon is
// stopped, or the table was deleted on exit), so that a recorded knock stays
// worthless across a restart. The codes are secrets while they could be valid:
// the folder is made 0700, the file 0600, and no code is ever logged.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace wicketry {

struct SavedCode {
    std::uint16_t port = 0;
    std::uint32_t code = 0;
    std::uint64_t expires = 0;  // epoch seconds after which the code could no longer be valid
    bool operator==(const SavedCode&) const = default;
};

// The file inside the state folder.
std::string spent_codes_path(const std::string& state_dir);

// Replaces the file atomically (temporary file, fsync, rename, fsync of the
// folder), creating the folder with mode 0700 when it is missing. The error
// text says what failed.
std::expected<void, std::string> save_spent_codes(const std::string& state_dir, const std::vector<SavedCode>& codes);

// The codes of the file that expire after `now`. A missing file is an empty
// list; an unreadable or malformed one is an error text (the caller starts
// empty after a warning).
std::expected<std::vector<SavedCode>, std::string> load_spent_codes(const std::string& state_dir, std::uint64_t now);

// The file's text and its reading, apart from the file system.
std::string format_spent_codes(const std::vector<SavedCode>& codes);
std::expected<std::vector<SavedCode>, std::string> parse_spent_codes(std::string_view text);

}  // namespace wicketry
