#include "main/spent_codes_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include <wicketry/fatal.hpp>

#include "base/error_sources.hpp"
#include "base/instance_paths.hpp"
#include "base/text.hpp"
#include "sys/private_folder.hpp"
#include "sys/unique_fd.hpp"
#include "sys/write.hpp"

namespace wicketry {
namespace {

constexpr std::string_view header = "wicketry-nftables spent codes 1\n";
// The one file of the versions that kept a single file for every namespace.
constexpr const char* shared_file_name = "spent-codes";
constexpr std::size_t max_file_size = 64 * 1024 * 1024;

using Step = SpentCodesFileError::Os::Step;
using Problem = SpentCodesFileError::Malformed::Problem;

// Called right after the failing call, before anything else may set errno.
std::unexpected<SpentCodesFileError> os_failure(Step step, const std::string& path) {
    const auto source = OsError::last();
    return std::unexpected(SpentCodesFileError{SpentCodesFileError::Os{step, path, source}});
}

std::unexpected<SpentCodesFileError> malformed(Problem problem, std::size_t line = 0) {
    return std::unexpected(SpentCodesFileError{SpentCodesFileError::Malformed{problem, line, {}}});
}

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

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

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

// The folder opened without following a final symbolic link, and judged by
// what was opened; with `create`, made 0700 when missing. Not there and not
// to be created: an empty descriptor.
SpentCodesResult<sys::UniqueFd> open_state_folder(const std::string& state_dir, bool create) {
    if (create && ::mkdir(state_dir.c_str(), 0700) != 0 && errno != EEXIST) return os_failure(Step::create, state_dir);
    if (auto why = sys::why_not_private(state_dir)) return not_private(std::move(*why));
    sys::UniqueFd folder(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        if (errno == ENOENT && !create) return folder;
        if (errno == ELOOP || errno == ENOTDIR)
            return not_private(sys::why_not_private(state_dir).value_or("'" + state_dir + "' is not a folder"));
        return os_failure(Step::open, state_dir);
    }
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

SpentCodesResult<sys::UniqueFd> lock_spent_codes(const std::string& state_dir) {
    auto folder = open_state_folder(state_dir, true);
    if (!folder) return folder;
    while (::flock(folder->get(), LOCK_EX) != 0)
        if (errno != EINTR) return os_failure(Step::lock, state_dir);
    return folder;
}

std::string format_spent_codes(const std::vector<SavedCode>& codes) {
    std::string text(header);
    for (const auto& c : codes) text += fmt::format("{} {} {}\n", c.port, c.code, c.expires);
    // The count at the end tells a complete file from a cut one.
    text += fmt::format("end {}\n", codes.size());
    return text;
}

SpentCodesResult<std::vector<SavedCode>> parse_spent_codes(std::string_view text) {
    if (!text.starts_with(header)) return malformed(Problem::unknown_format);
    text.remove_prefix(header.size());
    std::vector<SavedCode> codes;
    std::size_t line_number = 1;
    while (!text.empty()) {
        ++line_number;
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return malformed(Problem::line_cut_short, line_number);
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (line.starts_with("end ")) {
            line.remove_prefix(4);
            std::size_t count = 0;
            if (!text::consume_number(line, count) || !line.empty() || count != codes.size() || !text.empty())
                return malformed(Problem::count_mismatch, line_number);
            return codes;
        }
        SavedCode code;
        if (!text::consume_number(line, code.port) || !skip(line, ' ') || !text::consume_number(line, code.code) ||
            !skip(line, ' ') || !text::consume_number(line, code.expires) || !line.empty())
            return malformed(Problem::line_malformed, line_number);
        codes.push_back(code);
    }
    return malformed(Problem::file_cut_short);
}

SpentCodesResult<> save_spent_codes(const std::string& state_dir, const std::vector<SavedCode>& codes) {
    auto folder = open_state_folder(state_dir, true);
    if (!folder) return std::unexpected(std::move(folder.error()));
    const auto name = file_name();
    const auto path = fmt::format("{}/{}", state_dir, name);
    // A name of this process's own: a stop elsewhere never writes into it.
    const auto temporary_name = fmt::format("{}.new-{}", name, ::getpid());
    const auto temporary = fmt::format("{}/{}", state_dir, temporary_name);
    sys::UniqueFd file(::openat(folder->get(), temporary_name.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (file.get() < 0) return os_failure(Step::create, temporary);
    const auto written = [&]() -> SpentCodesResult<> {
        // An existing temporary file keeps its mode through O_CREAT; make sure.
        if (::fchmod(file.get(), 0600) != 0) return os_failure(Step::restrict, temporary);
        if (!sys::write_all(file.get(), format_spent_codes(codes))) return os_failure(Step::write, temporary);
        if (::fsync(file.get()) != 0) return os_failure(Step::sync, temporary);
        if (!file.close()) return os_failure(Step::close, temporary);
        if (::renameat(folder->get(), temporary_name.c_str(), folder->get(), name.c_str()) != 0)
            return os_failure(Step::replace, path);
        return {};
    }();
    if (!written) {
        ::unlinkat(folder->get(), temporary_name.c_str(), 0);
        return written;
    }
    // The rename itself must reach the disk too.
    if (::fsync(folder->get()) != 0) return os_failure(Step::sync, state_dir);
    return {};
}

SpentCodesResult<std::vector<SavedCode>> load_spent_codes(const std::string& state_dir, std::uint64_t now) {
    auto folder = open_state_folder(state_dir, false);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!*folder) return std::vector<SavedCode>{};
    const auto name = file_name();
    const auto path = fmt::format("{}/{}", state_dir, name);
    constexpr int read_only = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    sys::UniqueFd file(::openat(folder->get(), name.c_str(), read_only));
    // The file of the versions before one per namespace cannot say whose its
    // codes are: restored into the first namespace that takes it, a code of
    // another refuses one rightful knock at worst; dropped, a code spent here
    // could be replayed. The rename is atomic, so it is taken once.
    if (file.get() < 0 && errno == ENOENT) {
        ::renameat2(folder->get(), shared_file_name, folder->get(), name.c_str(), RENAME_NOREPLACE);
        file.reset(::openat(folder->get(), name.c_str(), read_only));
    }
    if (file.get() < 0) {
        if (errno == ENOENT) return std::vector<SavedCode>{};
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
    auto codes = parse_spent_codes(text);
    if (!codes) {
        if (auto* text_error = std::get_if<SpentCodesFileError::Malformed>(&codes.error().kind))
            text_error->path = path;
        return codes;
    }
    std::erase_if(*codes, [now](const SavedCode& code) { return code.expires <= now; });
    return codes;
}

}  // namespace wicketry
