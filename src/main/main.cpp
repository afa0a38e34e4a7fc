// Process entry: start-up in a fixed order, then the daemon's life.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>

#include <wicketry/version.hpp>

#include "base/entry.hpp"
#include "base/log.hpp"
#include "main/capabilities.hpp"
#include "main/command_line.hpp"
#include "main/daemon.hpp"
#include "main/logging.hpp"
#include "main/signals.hpp"
#include "sys/error_text.hpp"
#include "sys/no_core_dump.hpp"

namespace {

// A standard stream that the parent left closed would be the next descriptor
// anything opens: libnftables' netlink socket as fd 1 would receive the log.
void point_closed_standard_streams_at_dev_null() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened < 0) return;  // nowhere better to point them
        if (opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

int start(int argc, char** argv) {
    using namespace wicketry;

    // A log reader that goes away must not end the daemon without its
    // clean-up: failed writes are dropped instead.
    std::signal(SIGPIPE, SIG_IGN);

    // Before any key is read: a core dump would hold the keys.
    if (const int code = sys::keep_out_of_core_dumps(); code != 0) {
        std::cerr << "Failed to keep the keys out of core dumps: " << sys::error_text(code) << std::endl;
        return 1;
    }

    // Before anything else, so that even --help runs with the reduced sets.
    if (auto dropped = drop_capabilities(); !dropped) {
        std::cerr << "Failed to drop caps, re-run as root?\n"
                  << DaemonError(DaemonError::Caps{dropped.error()}).display() << std::endl;
        return 1;
    }

    const auto options = parse_command_line(argc, argv);
    if (!options) return options.error();

    if (auto logging = set_up_logging(options->debug); !logging) {
        std::cerr << "Failed to set up logging: " << logging.error().debug() << "\n"
                  << "Fatal error, exiting" << std::endl;
        return 1;
    }
    log::core().info("wicketry for nftables starting");
    // Which build reads which file: the first question when a fleet misbehaves.
    log::core().info("wicketry-nftables {}, configuration '{}'", project_version, options->config);

    if (auto registered = signals::register_signal_flags(); !registered) {
        log::core().error("Failed to register signal handlers: {}", registered.error().debug());
        log::core().error("Fatal error, exiting");
        return 1;
    }

    return run_daemon(*options);
}

}  // namespace

int main(int argc, char** argv) {
    point_closed_standard_streams_at_dev_null();
    return wicketry::run_entry([&] { return start(argc, argv); });
}
