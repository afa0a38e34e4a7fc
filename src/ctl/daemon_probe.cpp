// Finding a running daemon through its locks in /proc/locks, and reading what it published.
#include "ctl/daemon_probe.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "base/error_sources.hpp"
#include "base/instance_paths.hpp"

namespace wicketry::ctl {
namespace {

// Who runs the daemon is worked out without touching its lock: a lock file's device and inode are
// looked up in the text of /proc/locks, and the matching FLOCK line gives the PID. When the lock
// folder is unknown, running_daemon_lock_dir reads its name from the namespace lock file;
// probe_daemon then examines the lock file under that folder and the two files whose paths derive
// from it. What those files say counts only when the PID in them is the lock holder's. Finding no
// daemon is an ordinary answer, while an unreadable /proc/locks is an error.
bool parse_number(std::string_view text, std::uint64_t& value, int base) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "MAJOR:MINOR:INODE", the device numbers in hex.
bool parse_file_id(std::string_view text, FileId& id) {
    const auto first = text.find(':');
    // With no first colon the search starts at npos and finds nothing, so the one check below
    // covers either colon missing; npos + 1 would wrap to 0 and find the start again.
    const auto second = text.find(':', first == std::string_view::npos ? first : first + 1);
    if (second == std::string_view::npos) return false;
    return parse_number(text.substr(0, first), id.major, 16) &&
           parse_number(text.substr(first + 1, second - first - 1), id.minor, 16) &&
           parse_number(text.substr(second + 1), id.inode, 10);
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return std::move(text).str();
}

}  // namespace

std::optional<std::uint64_t> flock_holder(std::string_view proc_locks, const FileId& file) {
    while (!proc_locks.empty()) {
        const auto end = proc_locks.find('\n');
        std::istringstream line(std::string(proc_locks.substr(0, end)));
        proc_locks.remove_prefix(end == std::string_view::npos ? proc_locks.size() : end + 1);
        // "1: FLOCK  ADVISORY  WRITE 4321 00:19:1234 0 EOF"
        std::vector<std::string> words;
        for (std::string word; line >> word;) words.push_back(std::move(word));
        // A waiter's line has "->" as its second word, which moves FLOCK to the third, so this
        // test drops it together with the POSIX locks.
        if (words.size() < 6 || words[1] != "FLOCK") continue;
        std::uint64_t pid = 0;
        FileId id;
        // "00:19:1234" becomes major 0, minor 25, inode 1234. A line whose PID or file id does not
        // parse, such as one with a negative PID, is passed over and the search goes on.
        if (!parse_number(words[4], pid, 10) || !parse_file_id(words[5], id)) continue;
        if (id.major == file.major && id.minor == file.minor && id.inode == file.inode) return pid;
    }
    return std::nullopt;
}

static std::optional<std::uint64_t> held_by(const std::string& file, const std::string& locks) {
    struct stat status {};
    // A lock file that does not exist gives none, the same answer as one nobody holds.
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    return flock_holder(locks, {major(status.st_dev), minor(status.st_dev), status.st_ino});
}

std::expected<std::optional<std::string>, std::string> running_daemon_lock_dir() {
    auto lock_file = namespace_lock_path();
    if (!lock_file) return std::unexpected(std::move(lock_file.error()));
    const auto locks = read_file("/proc/locks");
    if (!locks) return std::unexpected("cannot read /proc/locks");
    if (!held_by(*lock_file, *locks)) return std::nullopt;
    // Only root writes in that folder; the daemon wrote its lock folder there once it held the lock.
    auto text = read_file(*lock_file);
    // The closing newline marks a name written to its end; a text without one may be cut short, so
    // no folder is taken from it.
    if (!text || text->empty() || text->back() != '\n') return std::nullopt;
    text->pop_back();
    return std::move(*text);
}

std::expected<DaemonProbe, std::string> probe_daemon(const std::string& lock_dir) {
    auto lock_file = lock_file_path(lock_dir);
    if (!lock_file) return std::unexpected(std::move(lock_file.error()));
    struct stat status {};
    if (::stat(lock_file->c_str(), &status) != 0) {
        // No lock file: no daemon has run here since the folder was made.
        if (errno == ENOENT) return DaemonProbe{};
        return std::unexpected(fmt::format("cannot examine '{}': {}", *lock_file, OsError::last().display()));
    }
    const auto locks = read_file("/proc/locks");
    if (!locks) return std::unexpected("cannot read /proc/locks");
    const auto holder = flock_holder(*locks, {major(status.st_dev), minor(status.st_dev), status.st_ino});
    // The file outlives the lock, so its presence alone does not mean that a daemon runs.
    if (!holder) return DaemonProbe{};

    DaemonProbe probe{true, holder, std::nullopt, std::nullopt};
    // A killed daemon's file stays behind; only the holder's own counts.
    if (const auto text = read_file(in_force_path(*lock_file)))
        if (auto published = install::parse_in_force(*text); published && published->pid == *holder)
            probe.in_force = std::move(*published);
    if (const auto text = read_file(not_learning_path(*lock_file)))
        if (auto said = parse_not_learning(*text); said && said->pid == *holder) probe.not_learning = said->reason;
    return probe;
}

}  // namespace wicketry::ctl
