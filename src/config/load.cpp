#include "config/load.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>

#include "config/read.hpp"
#include "config/validate.hpp"

namespace wicketry::config {
namespace {

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The whole file, or the OS error of the failed read; stops one byte past
// max_file_size so that an oversized file is noticed without reading it all.
std::variant<std::string, OsError> read_all(int fd) {
    std::string content;
    std::size_t used = 0;
    while (used <= max_file_size) {
        content.resize(std::min(max_file_size + 1, std::max<std::size_t>(used * 2, 64 * 1024)));
        const ::ssize_t got = ::read(fd, content.data() + used, content.size() - used);
        if (got < 0) {
            if (errno == EINTR) continue;
            return OsError::last();
        }
        if (got == 0) break;
        used += static_cast<std::size_t>(got);
    }
    content.resize(used);
    return content;
}

const char* file_kind(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a special file";
}

}  // namespace

wicketry::Result<Config> parse_config(std::string_view bytes, const std::string& path) {
    auto read = read_config(bytes);
    if (auto* error = std::get_if<YamlError>(&read))
        return wicketry::fail(DaemonError::ConfigParse{path, std::move(*error)});
    auto& config = std::get<Config>(read);
    if (auto report = validate(config)) return wicketry::fail(DaemonError::ConfigValidation{path, std::move(*report)});
    return std::move(config);
}

wicketry::Result<Config> load_config(const std::string& path) {
    // A path with a zero byte cannot name a file; open() would see a shorter one.
    if (path.find('\0') != std::string::npos) return wicketry::fail(DaemonError::ConfigIO{path, OsError{EINVAL}});
    // Non-blocking, so that a FIFO (or a device) at the path cannot stall the
    // daemon in open(); it is refused below without being read.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return wicketry::fail(DaemonError::ConfigIO{path, OsError::last()});
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return wicketry::fail(DaemonError::ConfigIO{path, OsError::last()});
    // A directory gets the read error it has always had.
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return wicketry::fail(DaemonError::ConfigParse{
            path, YamlError{fmt::format("not a regular file but {}; the configuration must be a regular file",
                                        file_kind(status.st_mode)),
                            std::nullopt, std::nullopt}});

    auto content = read_all(file.get());
    if (auto* error = std::get_if<OsError>(&content))
        return wicketry::fail(DaemonError::ConfigParse{path, YamlError{error->display(), std::nullopt, std::nullopt}});
    const auto& bytes = std::get<std::string>(content);
    if (bytes.size() > max_file_size)
        return wicketry::fail(DaemonError::ConfigParse{
            path,
            YamlError{fmt::format("the file is larger than {} bytes", max_file_size), std::nullopt, std::nullopt}});
    return parse_config(bytes, path);
}

}  // namespace wicketry::config
