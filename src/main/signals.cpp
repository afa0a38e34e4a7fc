// Signal handlers that only raise flags and write to the wake-up pipe.
#include "main/signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace wicketry::signals {
namespace {

std::atomic<bool> exit_flag{false};
std::atomic<bool> reload_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "signal handlers need lock-free flags");
// The self-pipe: made before the handlers are installed, never closed.
int wake_pipe[2] = {-1, -1};

void wake() {
    const int saved = errno;
    // Full means a wake-up is already waiting.
    if (wake_pipe[1] >= 0) {
        [[maybe_unused]] const auto written = ::write(wake_pipe[1], "!", 1);
    }
    errno = saved;
}

extern "C" void on_exit_signal(int) {
    exit_flag.store(true);
    wake();
}
extern "C" void on_reload_signal(int) {
    reload_flag.store(true);
    wake();
}

Result<void> install(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(signal, &action, nullptr) != 0) return fail(DaemonError::RegisterSignal{signal, OsError::last()});
    return {};
}

}  // namespace

Result<void> register_signal_flags() {
    // Without the pipe the loop still sees each flag, at the end of its wait.
    if (wake_pipe[0] < 0 && ::pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe[0] = wake_pipe[1] = -1;
    for (int signal : {SIGTERM, SIGQUIT, SIGINT})
        if (auto installed = install(signal, on_exit_signal); !installed) return installed;
    return install(SIGHUP, on_reload_signal);
}

bool exit_requested() { return exit_flag.load(); }
bool reload_requested() { return reload_flag.load(); }
void clear_reload_request() { reload_flag.store(false); }

int wake_fd() { return wake_pipe[0]; }

bool take_wake_ups() {
    char buffer[64];
    if (wake_pipe[0] >= 0)
        while (::read(wake_pipe[0], buffer, sizeof buffer) > 0) {}
    return exit_requested() || reload_requested();
}

}  // namespace wicketry::signals
