// The newest windows issued, in their text form and in the state folder.
#include "main/issued_windows_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "base/error_sources.hpp"
#include "base/instance_paths.hpp"
#include "base/text.hpp"
#include "sys/private_folder.hpp"
#include "sys/read.hpp"
#include "sys/replace_file.hpp"
#include "sys/unique_fd.hpp"

namespace wicketry {
namespace {

// Turns the newest windows and the clock reading into lines of text and back, and keeps that text
// in one file per network namespace. Saving formats the state and replaces the file through a
// private folder's descriptor; loading checks the folder, reads a bounded amount and parses it.
// The parser expects the header, clock line, port lines and end line that the formatter writes, so
// the two must change together.
constexpr std::string_view header = "wicketry-nftables issued windows 1\n";
// One line per port at most: far below this.
constexpr std::size_t max_file_size = 4 * 1024 * 1024;

// Reports the current errno, so call it before anything else can change that.
std::unexpected<std::string> failed(std::string_view step, const std::string& path) {
    return std::unexpected(fmt::format("cannot {} '{}': {}", step, path, OsError::last().display()));
}

// On a mismatch the line is left untouched, so the caller can try another reading of it.
bool read_word(std::string_view& line, std::string_view word) {
    if (!line.starts_with(word)) return false;
    line.remove_prefix(word.size());
    return true;
}

}  // namespace

std::expected<std::string, std::string> issued_windows_path(const std::string& state_dir) {
    auto tag = network_namespace_tag();
    if (!tag) return std::unexpected(std::move(tag.error()));
    return fmt::format("{}/{}.issued-windows", state_dir, *tag);
}

// With clock 90 and port 22 at 60, the lines after the header are "clock 90", "22 60" and "end 1".
std::string format_issued_windows(const KeptWindows& kept) {
    std::string text(header);
    text += fmt::format("clock {}\n", kept.clock);
    for (const auto& [port, start] : kept.newest) text += fmt::format("{} {}\n", port, start);
    // The count at the end tells a complete file from a cut one.
    text += fmt::format("end {}\n", kept.newest.size());
    return text;
}

std::expected<KeptWindows, std::string> parse_issued_windows(std::string_view text) {
    if (!text.starts_with(header)) return std::unexpected("unknown format");
    text.remove_prefix(header.size());
    KeptWindows kept;
    for (std::size_t number = 2; !text.empty(); ++number) {
        const auto end = text.find('\n');
        // The newline is required on the last line too: "end 12" cut to "end 1" is caught here.
        if (end == std::string_view::npos) return std::unexpected(fmt::format("line {} is cut short", number));
        auto line = text.substr(0, end);
        text.remove_prefix(end + 1);
        const auto bad = std::unexpected(fmt::format("line {} is malformed", number));
        if (number == 2) {
            if (!read_word(line, "clock ") || !text::consume_number(line, kept.clock) || !line.empty()) return bad;
            continue;
        }
        if (read_word(line, "end ")) {
            std::size_t count = 0;
            // Nothing may follow the end line, and its count must equal the ports read.
            if (!text::consume_number(line, count) || !line.empty() || count != kept.newest.size() || !text.empty())
                return std::unexpected(fmt::format("line {}: the count does not match", number));
            return kept;
        }
        std::uint16_t port = 0;
        std::uint64_t start = 0;
        // A port listed twice fails at emplace, so neither start silently wins.
        if (!text::consume_number(line, port) || !read_word(line, " ") || !text::consume_number(line, start) ||
            !line.empty() || !kept.newest.emplace(port, start).second)
            return bad;
    }
    return std::unexpected("the file is cut short");
}

std::expected<void, std::string> save_issued_windows(const std::string& state_dir, const KeptWindows& kept) {
    auto path = issued_windows_path(state_dir);
    if (!path) return std::unexpected(std::move(path.error()));
    auto folder = sys::open_private_folder(state_dir, 0700);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Drops the folder and the slash that issued_windows_path put before the name: for "/a/b" the
    // name starts at index 5.
    const auto name = path->substr(state_dir.size() + 1);
    auto replaced = sys::replace_file(folder->get(), state_dir, name, format_issued_windows(kept));
    if (!replaced)
        return std::unexpected(fmt::format("cannot {} '{}': {}", sys::step_verb(replaced.error().step),
                                           replaced.error().path, OsError{replaced.error().error}.display()));
    return {};
}

std::expected<KeptWindows, std::string> load_issued_windows(const std::string& state_dir) {
    auto path = issued_windows_path(state_dir);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto why = sys::why_not_private(state_dir)) return std::unexpected(std::move(*why));
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer, which the file type check
    // then refuses; O_NOFOLLOW makes a symbolic link an error.
    sys::UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
    if (!file) {
        if (errno == ENOENT) return KeptWindows{};
        return failed("open", *path);
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return failed("examine", *path);
    if (!S_ISREG(status.st_mode)) return std::unexpected(fmt::format("'{}' is not a regular file", *path));
    // The extra byte tells a file of exactly 4194304 bytes, which is accepted, from a longer one.
    std::string text(max_file_size + 1, '\0');
    const auto got = sys::read_up_to(file.get(), text);
    if (!got) {
        // The read error arrives as a value, and failed() looks at errno.
        errno = got.error();
        return failed("read", *path);
    }
    if (*got > max_file_size) return std::unexpected(fmt::format("'{}' is too large", *path));
    text.resize(*got);
    auto kept = parse_issued_windows(text);
    if (!kept) return std::unexpected(fmt::format("'{}': {}", *path, kept.error()));
    return kept;
}

}  // namespace wicketry
