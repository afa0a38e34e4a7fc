// The spent codes' file: its text form, its journal of codes learned, and its reading.
#include "main/spent_codes_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <utility>

#include <fmt/format.h>

#include <wicketry/fatal.hpp>

#include "base/error_sources.hpp"
#include "base/instance_paths.hpp"
#include "base/text.hpp"
#include "sys/private_folder.hpp"
#include "sys/replace_file.hpp"
#include "sys/unique_fd.hpp"
#include "sys/write.hpp"

namespace wicketry {
namespace {

// Version 1 was a snapshot closed by its count; version 2 is a journal.
constexpr std::string_view snapshot_header = "wicketry-nftables spent codes 1\n";
// This must stay as long as the snapshot header, because the parser strips either one by this
// one's size.
constexpr std::string_view journal_header = "wicketry-nftables spent codes 2\n";
// The one file of the versions that kept a single file for every namespace.
constexpr const char* shared_file_name = "spent-codes";
// Reading stops once the text has grown past this many bytes, 67108864, which bounds the memory a
// huge file can take.
constexpr std::size_t max_file_size = 64 * 1024 * 1024;

using Step = SpentCodesFileError::Os::Step;
using Problem = SpentCodesFileError::Malformed::Problem;

// Called right after the failing call, before anything else may set errno.
std::unexpected<SpentCodesFileError> os_failure(Step step, const std::string& path) {
    // Read in a statement of its own, since copying the path below may allocate and so change
    // errno.
    const auto source = OsError::last();
    return std::unexpected(SpentCodesFileError{SpentCodesFileError::Os{step, path, source}});
}

std::unexpected<SpentCodesFileError> malformed(Problem problem, std::size_t line = 0) {
    return std::unexpected(SpentCodesFileError{SpentCodesFileError::Malformed{problem, line, {}}});
}

// The words complete "cannot … '<path>'" in display(), so each must be a bare verb.
std::string_view word(Step step) {
    switch (step) {
        case Step::create:
            return "create";
        case Step::restrict:
            return "restrict";
        case Step::write:
            return "write";
        case Step::sync:
            return "sync";
        case Step::close:
            return "close";
        case Step::replace:
            return "replace";
        case Step::open:
            return "open";
        case Step::examine:
            return "examine";
        case Step::read:
            return "read";
        case Step::lock:
            return "lock";
    }
    // Reached only by a value outside the enumerators; with no default case above, a compiler can
    // warn of a step left out.
    return "handle";
}

std::string problem_text(const SpentCodesFileError::Malformed& m) {
    switch (m.problem) {
        case Problem::unknown_format:
            return "unknown format";
        case Problem::line_cut_short:
            return fmt::format("line {} is cut short", m.line);
        case Problem::count_mismatch:
            return fmt::format("line {}: the count does not match", m.line);
        case Problem::line_malformed:
            return fmt::format("line {} is malformed", m.line);
        case Problem::file_cut_short:
            return "the file is cut short";
    }
    return "malformed";
}

// Gathers the call operators of several lambdas into one object, so that std::visit picks the
// lambda by the type of the alternative held.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Takes one `c` off the front, or leaves the line untouched and returns false.
bool skip(std::string_view& line, char c) {
    if (line.empty() || line.front() != c) return false;
    line.remove_prefix(1);
    return true;
}

std::string file_name() {
    // The daemon cannot start without knowing its namespace (its lock is
    // named after it), so this cannot fail later.
    const auto tag = network_namespace_tag();
    if (!tag) fatal(tag.error());
    return *tag + ".spent-codes";
}

std::unexpected<SpentCodesFileError> not_private(std::string why) {
    return std::unexpected(SpentCodesFileError{SpentCodesFileError::NotPrivate{std::move(why)}});
}

std::unexpected<SpentCodesFileError> replace_failure(const sys::ReplaceFailure& failure) {
    // Indexed by the numeric value of failure.step, so the order here must follow that enum's.
    // Sync stands twice: values 3 and 6 both read as "sync", one before the replace and one after
    // it.
    static constexpr Step steps[] = {Step::create, Step::restrict, Step::write, Step::sync,
                                     Step::close,  Step::replace,  Step::sync};
    return std::unexpected(SpentCodesFileError{
        SpentCodesFileError::Os{steps[static_cast<int>(failure.step)], failure.path, OsError{failure.error}}});
}

// The folder opened without following a final symbolic link, and judged by
// what was opened; with `create`, made 0700 when missing. Not there and not
// to be created: an empty descriptor.
SpentCodesResult<sys::UniqueFd> open_state_folder(const std::string& state_dir, bool create) {
    // A folder that is already there is no failure, but it gets the same checks below as a new
    // one.
    if (create && ::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(Step::create, state_dir);
    if (auto why = sys::why_not_private(state_dir)) return not_private(std::move(*why));
    sys::UniqueFd folder(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        // The caller must test the descriptor as well as the result: this is a success that holds
        // no folder.
        if (errno == ENOENT && !create) return folder;
        // The path was no real folder when opened, though the check above let it pass. Asking
        // again gives the exact reason; if the path has changed once more and no reason is found,
        // the plain text serves.
        if (errno == ELOOP || errno == ENOTDIR)
            return not_private(sys::why_not_private(state_dir).value_or("'" + state_dir + "' is not a folder"));
        return os_failure(Step::open, state_dir);
    }
    // The path may have come to name another folder since the first check, so the verdict that
    // counts is taken from the open descriptor.
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) return os_failure(Step::examine, state_dir);
    if (auto why = sys::why_not_private(state_dir, status)) return not_private(std::move(*why));
    return folder;
}

}  // namespace

std::string SpentCodesFileError::display() const {
    return std::visit(
        Overloaded{
            [](const Os& os) { return fmt::format("cannot {} '{}': {}", word(os.step), os.path, os.source.display()); },
            [](const NotRegularFile& file) { return fmt::format("'{}' is not a regular file", file.path); },
            [](const Malformed& m) {
                return m.path.empty() ? problem_text(m) : fmt::format("'{}': {}", m.path, problem_text(m));
            },
            [](const NotPrivate& folder) { return folder.reason; },
        },
        kind);
}

std::string spent_codes_path(const std::string& state_dir) { return fmt::format("{}/{}", state_dir, file_name()); }

// The lock lives as long as the returned descriptor, so the caller keeps it until its read, merge
// and replace are done. Taking it a second time in the same process while the first is held would
// wait forever, since flock treats each open of the folder as a separate holder.
SpentCodesResult<sys::UniqueFd> lock_spent_codes(const std::string& state_dir) {
    auto folder = open_state_folder(state_dir, true);
    if (!folder) return folder;
    // The call waits for another holder to let go; a signal that interrupts the wait only starts
    // it again.
    while (::flock(folder->get(), LOCK_EX) != 0)
        if (errno != EINTR) return os_failure(Step::lock, state_dir);
    return folder;
}

// Port 22, code 7 and expiry 1700000000 become "22 7 1700000000" and a newline. The parser takes
// exactly this form, with single spaces and nothing after the expiry.
std::string format_spent_code(const SavedCode& code) {
    return fmt::format("{} {} {}\n", code.port, code.code, code.expires);
}

// Always the journal form, so a snapshot that was read becomes a journal at the next save. No
// codes give the header alone, which reads back as an empty list.
std::string format_spent_codes(const std::vector<SavedCode>& codes) {
    std::string text(journal_header);
    for (const auto& code : codes) text += format_spent_code(code);
    return text;
}

// Fails only when neither header matches in full, as with an empty file. Any later damage is
// listed in `skipped` beside the codes that could be read.
SpentCodesResult<SpentCodesReading> parse_spent_codes(std::string_view text) {
    const bool snapshot = text.starts_with(snapshot_header);
    if (!snapshot && !text.starts_with(journal_header)) return malformed(Problem::unknown_format);
    static_assert(snapshot_header.size() == journal_header.size());
    text.remove_prefix(journal_header.size());
    SpentCodesReading reading;
    const auto skipped = [&reading](Problem problem, std::size_t line) {
        reading.skipped.push_back({problem, line, {}});
    };
    std::size_t line_number = 1;
    std::size_t entries = 0;  // lines that held a code, well-formed or not
    bool ended = false;
    bool torn = false;
    while (!text.empty()) {
        ++line_number;
        const auto end = text.find('\n');
        // A journal's last line may be one the stop cut short.
        if (end == std::string_view::npos) {
            // The fragment is dropped even if it looks whole: "22 7 1700" may be the start of a
            // longer expiry.
            skipped(Problem::line_cut_short, line_number);
            torn = true;
            break;
        }
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        // Only a snapshot's first such line is its close. In a journal, or after the close, it is
        // parsed as a code and reported as malformed.
        if (snapshot && !ended && line.starts_with("end ")) {
            line.remove_prefix(4);
            std::size_t count = 0;
            // The count covers malformed lines too: two good lines and one bad one match "end 3".
            // The close must also be the last line. A mismatch is reported, but the codes already
            // read stay.
            if (!text::consume_number(line, count) || !line.empty() || count != entries || !text.empty())
                skipped(Problem::count_mismatch, line_number);
            ended = true;
            continue;
        }
        // Counted before parsing, so that a damaged line does not upset the snapshot's count as
        // well.
        ++entries;
        SavedCode code;
        if (!text::consume_number(line, code.port) || !skip(line, ' ') || !text::consume_number(line, code.code) ||
            !skip(line, ' ') || !text::consume_number(line, code.expires) || !line.empty()) {
            skipped(Problem::line_malformed, line_number);
            continue;
        }
        reading.codes.push_back(code);
    }
    // A torn last line has already been reported, so the missing close is not reported a second
    // time.
    if (snapshot && !ended && !torn) skipped(Problem::file_cut_short, 0);
    return reading;
}

std::string describe_skipped(const std::vector<SpentCodesFileError::Malformed>& skipped) {
    std::string text;
    for (const auto& problem : skipped) {
        if (text.empty())
            text = SpentCodesFileError{problem}.display();
        else
            text += ", " + problem_text(problem);
    }
    return text;
}

// The file's whole content is replaced, so codes missing from `codes` are gone from it. This takes
// no lock itself: a caller that merges with the old content holds lock_spent_codes around both
// steps.
SpentCodesResult<> save_spent_codes(const std::string& state_dir, const std::vector<SavedCode>& codes) {
    auto folder = open_state_folder(state_dir, true);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto replaced = sys::replace_file(folder->get(), state_dir, file_name(), format_spent_codes(codes));
    if (!replaced) return replace_failure(replaced.error());
    return {};
}

SpentCodesResult<> SpentCodesJournal::rewrite(const std::string& state_dir, const std::vector<SavedCode>& codes) {
    // Closed first, so that a failure below leaves the journal closed rather than appending to the
    // earlier file.
    file_.reset();
    auto folder = open_state_folder(state_dir, true);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto replaced =
        sys::replace_file(folder->get(), state_dir, file_name(), format_spent_codes(codes), {.keep_open = true});
    if (!replaced) return replace_failure(replaced.error());
    // The descriptor of the new file is kept, and append() writes through it without opening the
    // path again.
    file_ = std::move(*replaced);
    path_ = spent_codes_path(state_dir);
    appended_ = 0;
    return {};
}

// The batch goes out as one text with one sync. Calling this on a closed journal is fatal, so
// after a failed rewrite or append a rewrite must succeed first.
SpentCodesResult<> SpentCodesJournal::append(std::span<const SavedCode> codes) {
    if (!is_open()) fatal("the spent-code journal is appended to before it is opened");
    std::string lines;
    for (const auto& code : codes) lines += format_spent_code(code);
    const auto failed = [this](Step step) {
        // Built before the reset, because closing the file may change errno.
        auto error = os_failure(step, path_);
        // What reached the file is unknown: the next rewrite starts afresh.
        file_.reset();
        return error;
    };
    if (!sys::write_all(file_.get(), lines)) return failed(Step::write);
    if (::fdatasync(file_.get()) != 0) return failed(Step::sync);
    // Counted only once the sync has succeeded; rewrite() sets the count back to zero.
    appended_ += codes.size();
    return {};
}

// Drops the list of skipped lines; a caller that wants to report them uses read_spent_codes.
SpentCodesResult<std::vector<SavedCode>> load_spent_codes(const std::string& state_dir, std::uint64_t now) {
    auto reading = read_spent_codes(state_dir, now);
    if (!reading) return std::unexpected(std::move(reading.error()));
    return std::move(reading->codes);
}

SpentCodesResult<SpentCodesReading> read_spent_codes(const std::string& state_dir, std::uint64_t now) {
    auto folder = open_state_folder(state_dir, false);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // No folder yet means nothing was ever kept here, which is an empty reading and not an error.
    if (!*folder) return SpentCodesReading{};
    const auto name = file_name();
    const auto path = fmt::format("{}/{}", state_dir, name);
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file check below then
    // refuses. O_NOFOLLOW makes a symbolic link fail to open.
    constexpr int read_only = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    sys::UniqueFd file(::openat(folder->get(), name.c_str(), read_only));
    // The file of the versions before one per namespace cannot say whose its
    // codes are: restored into the first namespace that takes it, a code of
    // another refuses one rightful knock at worst; dropped, a code spent here
    // could be replayed. The rename is atomic, so it is taken once.
    if (file.get() < 0 && errno == ENOENT) {
        ::renameat2(folder->get(), shared_file_name, folder->get(), name.c_str(), RENAME_NOREPLACE);
        // The rename's own result is not needed. Whether it worked, found no shared file, or met a
        // file made meanwhile, this second open tells what is there now.
        file.reset(::openat(folder->get(), name.c_str(), read_only));
    }
    if (file.get() < 0) {
        if (errno == ENOENT) return SpentCodesReading{};
        return os_failure(Step::open, path);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return os_failure(Step::examine, path);
    if (!S_ISREG(status.st_mode))
        return std::unexpected(SpentCodesFileError{SpentCodesFileError::NotRegularFile{path}});
    std::string text;
    char buffer[65536];
    while (text.size() <= max_file_size) {
        const ::ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_failure(Step::read, path);
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    auto reading = parse_spent_codes(text);
    if (!reading) {
        // Names the file in the error, which the parser could not do.
        if (auto* text_error = std::get_if<SpentCodesFileError::Malformed>(&reading.error().kind))
            text_error->path = path;
        return reading;
    }
    for (auto& skipped : reading->skipped) skipped.path = path;
    // A journal may hold a code more than once: its later expiry counts, in its first place.
    std::map<std::pair<std::uint16_t, KnockCode>, std::size_t> first;
    std::vector<SavedCode> codes;
    for (const auto& code : reading->codes) {
        // The map holds each code's index in `codes`. Entries (22, 7, 100), (22, 9, 120), (22, 7,
        // 150) become (22, 7, 150), (22, 9, 120).
        const auto [at, added] = first.try_emplace({code.port, code.code}, codes.size());
        if (added)
            codes.push_back(code);
        else
            codes[at->second].expires = std::max(codes[at->second].expires, code.expires);
    }
    // A code whose expiry equals `now` counts as expired.
    std::erase_if(codes, [now](const SavedCode& code) { return code.expires <= now; });
    reading->codes = std::move(codes);
    return reading;
}

}  // namespace wicketry
