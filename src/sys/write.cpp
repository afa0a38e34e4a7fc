// Writing a whole buffer through short writes and signals.
#include "sys/write.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace wicketry::sys {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ::ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace wicketry::sys
