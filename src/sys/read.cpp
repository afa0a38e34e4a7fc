// Reading until a buffer is full or the file ends, through signals.
#include "sys/read.hpp"

#include <unistd.h>

#include <cerrno>

namespace wicketry::sys {

std::expected<std::size_t, int> read_up_to(int fd, std::span<char> buffer) {
    std::size_t filled = 0;
    while (filled < buffer.size()) {
        const ::ssize_t got = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::unexpected(errno);
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    return filled;
}

}  // namespace wicketry::sys
