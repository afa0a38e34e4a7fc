// Ending the process for a bug, through nothing but write(2) and _Exit.
#include <wicketry/fatal.hpp>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace wicketry {
namespace {

// write(2) directly: no locks or buffers of a process that is already unsound.
void write_all(std::string_view text) noexcept {
    while (!text.empty()) {
        const ::ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

void fatal(std::string_view message) noexcept {
    write_all(message);
    write_all("\n");
    std::_Exit(EXIT_FAILURE);
}

}  // namespace wicketry
