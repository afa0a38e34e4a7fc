#pragma once
// The spent knock codes kept on disk while their sets are gone (the daemon is
// stopped, or the table was deleted on exit), so that a recorded knock stays
// worthless across a restart. The codes are secrets while they could be valid:
// the folder is made 0700, the file 0600, and no code is ever logged.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <wicketry/mac.hpp>

#include "base/error_sources.hpp"
#include "sys/unique_fd.hpp"

namespace wicketry {

struct SavedCode {
    std::uint16_t port = 0;
    KnockCode code = 0;
    std::uint64_t expires = 0;  // epoch seconds after which the code could no longer be valid
    bool operator==(const SavedCode&) const = default;
};

// Why the file could not be written or read.
struct SpentCodesFileError {
    // A file-system step failed: "cannot create '<path>': <os error>".
    struct Os {
        enum class Step { create, restrict, write, sync, close, replace, open, examine, read, lock };
        Step step;
        std::string path;
        OsError source;
        bool operator==(const Os&) const = default;
    };
    // "'<path>' is not a regular file".
    struct NotRegularFile {
        std::string path;
        bool operator==(const NotRegularFile&) const = default;
    };
    // The text is no complete file of this format: "'<path>': line 3 is malformed".
    struct Malformed {
        enum class Problem { unknown_format, line_cut_short, count_mismatch, line_malformed, file_cut_short };
        Problem problem;
        std::size_t line = 0;  // 1-based, for the problems of one line
        std::string path;      // empty for a text read apart from its file
        bool operator==(const Malformed&) const = default;
    };

    // Another user could plant or replace the file: "'<folder>' can be written by every user".
    struct NotPrivate {
        std::string reason;
        bool operator==(const NotPrivate&) const = default;
    };

    std::variant<Os, NotRegularFile, Malformed, NotPrivate> kind;

    std::string display() const;
    bool operator==(const SpentCodesFileError&) const = default;
};

template <class T = void>
using SpentCodesResult = std::expected<T, SpentCodesFileError>;

// The file of the caller's network namespace inside the state folder: a code
// spent through one namespace's firewall is no business of another's, and
// daemons of several namespaces may share the folder.
std::string spent_codes_path(const std::string& state_dir);

// The state folder opened (no symbolic link followed) and locked against the
// merge of another process, created with mode 0700 when it is missing; held
// while the caller reads, merges and replaces the file.
SpentCodesResult<sys::UniqueFd> lock_spent_codes(const std::string& state_dir);

// Replaces the file atomically (sys::replace_file: fsync, rename, fsync of
// the folder), creating the folder with mode 0700 when it is missing. A folder
// that is not private (sys::why_not_private) is refused (NotPrivate), for
// saving and loading.
SpentCodesResult<> save_spent_codes(const std::string& state_dir, const std::vector<SavedCode>& codes);

// What a file held: every well-formed entry, and what was skipped. A line the
// daemon was appending when it stopped (power loss) is expected, and is one of
// the problems named; none of them costs another entry.
struct SpentCodesReading {
    std::vector<SavedCode> codes;
    std::vector<SpentCodesFileError::Malformed> skipped;
    bool operator==(const SpentCodesReading&) const = default;
};

// The codes of the file that expire after `now`, with what was skipped. A
// missing file is an empty list; an unreadable one, or one of an unknown
// format, is an error (the caller starts empty after a warning). Where the
// namespace has no file yet, the one file that earlier versions kept for every
// namespace becomes its file: the first daemon to look takes it, so each code
// is restored into one namespace only.
SpentCodesResult<SpentCodesReading> read_spent_codes(const std::string& state_dir, std::uint64_t now);
// "'<path>': line 4 is malformed, line 9 is cut short".
std::string describe_skipped(const std::vector<SpentCodesFileError::Malformed>& skipped);
// The same, without what was skipped.
SpentCodesResult<std::vector<SavedCode>> load_spent_codes(const std::string& state_dir, std::uint64_t now);

// The file's text and its reading, apart from the file system. The text is a
// journal: a header, then one line per code, appended as codes are spent and
// compacted by a whole replacement. The snapshots of earlier versions (header
// version 1, closed by a count) are read as well.
std::string format_spent_codes(const std::vector<SavedCode>& codes);
std::string format_spent_code(const SavedCode& code);
SpentCodesResult<SpentCodesReading> parse_spent_codes(std::string_view text);

// The file of the running daemon, appended to as codes are spent: each line
// is on disk (fdatasync) before append returns, at a cost that does not grow
// with the codes already kept. A fresh start or a compaction replaces the file
// whole (which also drops a line a power loss cut short) and appends to that.
class SpentCodesJournal {
public:
    // Replaces the file with `codes` and keeps it open for appending.
    SpentCodesResult<> rewrite(const std::string& state_dir, const std::vector<SavedCode>& codes);
    // Appends `codes` as one write and one fdatasync; needs an open journal.
    SpentCodesResult<> append(std::span<const SavedCode> codes);
    bool is_open() const { return file_.get() >= 0; }
    // Lines appended since the last rewrite.
    std::size_t appended() const { return appended_; }
    void close() { file_.reset(); }

private:
    sys::UniqueFd file_;
    std::string path_;
    std::size_t appended_ = 0;
};

}  // namespace wicketry
