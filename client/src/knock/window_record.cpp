// The locked per-user file of used windows, and the memory that stands in for it when it cannot be used.
#include "knock/window_record.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "knock/error.hpp"
#include "knock/unique_fd.hpp"
#include "sys/read.hpp"
#include "sys/write.hpp"

namespace wicketry::knock {

namespace {

constexpr const char* record_name = "used-windows";
// Far beyond any real record (a few lines per recent connect): a file larger
// than this is not one.
constexpr std::size_t max_record_size = 1024 * 1024;

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr && entry->pw_dir != nullptr)
        return entry->pw_dir;
    return {};
}

// mkdir -p for the last one or two components, private to the user.
bool make_folder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST) return true;
    if (errno != ENOENT) return false;
    const auto slash = folder.rfind('/');
    if (slash == 0 || slash == std::string::npos || !make_folder(folder.substr(0, slash))) return false;
    return ::mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

}  // namespace

std::string default_record_path() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/')
        return std::string{runtime} + "/wicketry-knock/" + record_name;
    const std::string home = home_folder();
    if (home.empty()) return {};
    return home + "/.cache/wicketry-knock/" + record_name;
}

WindowRecord::WindowRecord(std::string path, std::ostream& report)
    : path_(std::move(path)), report_(report), file_usable_(!path_.empty()) {}

void WindowRecord::report(const std::string& line) { report_ << "wicketry-knock: " << line << std::endl; }

// The folder that holds the record, opened without following a final
// symbolic link, or the line that says why it is not used. It must be the
// user's own: another user's folder (one made 0777 before this user's first
// knock, say) or a link to one would let that user read, plant or swap the
// record.
std::expected<UniqueFd, std::string> WindowRecord::open_folder(const std::string& folder) {
    make_folder(folder);
    const auto refused = [&folder](const std::string& why) {
        return std::unexpected("the folder of the record of used windows " + folder + " is not a folder of yours (" +
                               why + "), so it is left alone; knocking without it");
    };
    UniqueFd fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
    if (!fd) {
        struct stat link {};
        if ((errno == ELOOP || errno == ENOTDIR) && ::lstat(folder.c_str(), &link) == 0)
            return refused(S_ISLNK(link.st_mode) ? "a symbolic link" : "not a folder");
        return std::unexpected("cannot open the folder of the record of used windows " + folder + ": " +
                               os_error_text(errno) + "; knocking without it");
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid())
        return refused("owner uid " + std::to_string(status.st_uid) + ", mode " + mode_text(status.st_mode));
    // Ours but open to others: they could remove the record or plant a link in its place.
    if ((status.st_mode & 077) != 0) ::fchmod(fd.get(), 0700);
    return fd;
}

UniqueFd WindowRecord::open_locked() {
    const auto slash = path_.rfind('/');
    const std::string folder_path = slash == std::string::npos ? "." : slash == 0 ? "/" : path_.substr(0, slash);
    const std::string name = slash == std::string::npos ? path_ : path_.substr(slash + 1);
    auto folder = open_folder(folder_path);
    UniqueFd fd;
    if (folder) fd.reset(::openat(folder->get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat status {};
    if (!folder) {
        report(folder.error());
    } else if (!fd && (errno == EISDIR || errno == ELOOP)) {
        report("the record of used windows " + path_ + " is not a file of yours (" +
               (errno == EISDIR ? "a folder" : "a symbolic link") + "), so it is left alone; knocking without it");
    } else if (!fd) {
        report("cannot open the record of used windows " + path_ + ": " + os_error_text(errno) +
               "; knocking without it");
    } else if (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        report("the record of used windows " + path_ + " is not a file of yours (owner uid " +
               std::to_string(status.st_uid) + ", mode " + mode_text(status.st_mode) +
               "), so it is left alone; knocking without it");
    } else if (::flock(fd.get(), LOCK_EX) != 0) {
        report("cannot lock the record of used windows " + path_ + ": " + os_error_text(errno) +
               "; knocking without it");
    } else {
        if ((status.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
        return fd;
    }
    return UniqueFd();
}

std::vector<UsedWindow> WindowRecord::read_entries(int fd) {
    // Sized from the file as the lock holds it (another client may have
    // written it before): a record holds a few lines, and a buffer of the
    // largest size allowed would cost more than the rest of a knock. One
    // byte more tells a file past the limit.
    struct stat locked {};
    const auto size =
        ::fstat(fd, &locked) == 0 ? static_cast<std::size_t>(std::max<off_t>(locked.st_size, 0)) : max_record_size;
    std::string text(std::min(size, max_record_size) + 1, '\0');
    const auto got = sys::read_up_to(fd, std::span<char>{text});
    if (!got) {
        report("cannot read the record of used windows " + path_ + ": " + os_error_text(got.error()) +
               "; starting it afresh");
        return {};
    }
    text.resize(*got);
    auto parsed = *got > max_record_size
                      ? std::expected<std::vector<UsedWindow>, std::string>{std::unexpected("it is too large")}
                      : parse_used_windows(text);
    if (parsed) return std::move(*parsed);
    report("the record of used windows " + path_ + " is corrupt (" + parsed.error() + "); starting it afresh");
    return {};
}

template <class Change>
void WindowRecord::update(std::uint64_t knock_time, Change change) {
    std::lock_guard hold{mutex_};
    if (file_usable_) {
        if (auto fd = open_locked()) {
            auto entries = read_entries(fd.get());
            // Windows this process took while the file was unusable still count.
            for (auto& entry : memory_)
                if (std::ranges::find(entries, entry) == entries.end()) entries.push_back(entry);
            forget_stale_windows(entries, knock_time);
            change(entries);
            memory_ = entries;
            const std::string rendered = render_used_windows(entries);
            if (::ftruncate(fd.get(), 0) != 0 || ::lseek(fd.get(), 0, SEEK_SET) != 0 ||
                !sys::write_all(fd.get(), rendered))
                report("cannot write the record of used windows " + path_ + ": " + os_error_text(errno));
            return;  // closing the descriptor releases the lock
        }
        file_usable_ = false;
    }
    forget_stale_windows(memory_, knock_time);
    change(memory_);
}

std::optional<WindowTaken> WindowRecord::take(const WindowWanted& wanted, std::uint64_t knock_time) {
    std::optional<WindowTaken> taken;
    update(knock_time, [&](std::vector<UsedWindow>& entries) { taken = take_window(entries, wanted); });
    return taken;
}

void WindowRecord::give_back(const UsedWindow& entry, std::uint64_t knock_time) {
    update(knock_time, [&](std::vector<UsedWindow>& entries) {
        if (const auto found = std::ranges::find(entries, entry); found != entries.end()) entries.erase(found);
    });
}

}  // namespace wicketry::knock
