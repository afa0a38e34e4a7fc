// wicketry-knock: the client side of wicketry-nftables.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <iostream>
#include <span>

#include "knock/commands.hpp"
#include "sys/error_text.hpp"
#include "sys/no_core_dump.hpp"

namespace {

// With standard input, output or error closed, the knock socket would take
// their number and the relay would talk to the server on the wrong channel.
void occupy_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd) std::_Exit(1);  // nowhere left to say so
    }
}

}  // namespace

int main(int argc, char** argv) {
    occupy_closed_standard_streams();
    // The key lives in this process: no core file or same-user ptrace may show it.
    if (const int code = wicketry::sys::keep_out_of_core_dumps(); code != 0) {
        std::cerr << "wicketry-knock: cannot keep the key out of core dumps: " << wicketry::sys::error_text(code)
                  << std::endl;
        return 1;
    }
    // A vanished reader must show up as a write error, not kill the relay silently.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return wicketry::knock::run_knock(std::span<const char* const>(argv, static_cast<std::size_t>(argc)), std::cout,
                                          std::cerr);
    } catch (const std::exception& error) {
        std::cerr << "wicketry-knock: internal error: " << error.what() << std::endl;
    } catch (...) {
        std::cerr << "wicketry-knock: internal error" << std::endl;
    }
    return 1;
}
