// Loading a configuration file: read, parse, map onto the model, validate.
#include "config/load.hpp"

#include <fcntl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include <fmt/format.h>

#include "config/read.hpp"
#include "config/validate.hpp"
#include "sys/read.hpp"
#include "sys/unique_fd.hpp"

namespace wicketry::config {
namespace {

// The whole file, or the OS error of the failed read; stops one byte past
// max_file_size so that an oversized file is noticed without reading it all.
std::expected<std::string, OsError> read_all(int fd) {
    std::string content;
    std::size_t used = 0;
    // The buffer grows as the file turns out larger, so a small file costs little.
    while (used == content.size() && used <= max_file_size) {
        content.resize(std::min(max_file_size + 1, std::max<std::size_t>(used * 2, 64 * 1024)));
        const auto got = sys::read_up_to(fd, std::span(content).subspan(used));
        if (!got) return std::unexpected(OsError{got.error()});
        used += *got;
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

wicketry::Result<Config> parse_config(std::string_view bytes, const std::string& path,
                                      std::vector<UnknownField>* unknown, std::vector<RepeatedPort>* repeated) {
    auto config = read_config(bytes, unknown, repeated);
    if (!config) return wicketry::fail(DaemonError::ConfigParse{path, std::move(config.error())});
    if (auto checked = validate(*config); !checked)
        return wicketry::fail(DaemonError::ConfigValidation{path, std::move(checked.error())});
    return std::move(*config);
}

wicketry::Result<Config> load_config(const std::string& path, std::vector<UnknownField>* unknown,
                                     std::vector<RepeatedPort>* repeated) {
    // A path with a zero byte cannot name a file; open() would see a shorter one.
    if (path.find('\0') != std::string::npos) return wicketry::fail(DaemonError::ConfigIO{path, OsError{EINVAL}});
    // Non-blocking, so that a FIFO (or a device) at the path cannot stall the
    // daemon in open(); it is refused below without being read.
    const sys::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (file.get() < 0) return wicketry::fail(DaemonError::ConfigIO{path, OsError::last()});
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return wicketry::fail(DaemonError::ConfigIO{path, OsError::last()});
    // A directory gets the read error it has always had.
    if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode))
        return wicketry::fail(DaemonError::ConfigParse{
            path, YamlError{fmt::format("not a regular file but {}; the configuration must be a regular file",
                                        file_kind(status.st_mode)),
                            std::nullopt, std::nullopt}});

    const auto content = read_all(file.get());
    if (!content)
        return wicketry::fail(
            DaemonError::ConfigParse{path, YamlError{content.error().display(), std::nullopt, std::nullopt}});
    const std::string& bytes = *content;
    if (bytes.size() > max_file_size)
        return wicketry::fail(DaemonError::ConfigParse{
            path,
            YamlError{fmt::format("the file is larger than {} bytes", max_file_size), std::nullopt, std::nullopt}});
    return parse_config(bytes, path, unknown, repeated);
}

}  // namespace wicketry::config
