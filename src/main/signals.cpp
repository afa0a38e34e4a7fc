#include "main/signals.hpp"

#include <atomic>
#include <csignal>

namespace wicketry::signals {
namespace {

std::atomic<bool> exit_flag{false};
std::atomic<bool> reload_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "signal handlers need lock-free flags");

extern "C" void on_exit_signal(int) { exit_flag.store(true); }
extern "C" void on_reload_signal(int) { reload_flag.store(true); }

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
    for (int signal : {SIGTERM, SIGQUIT, SIGINT})
        if (auto installed = install(signal, on_exit_signal); !installed) return installed;
    return install(SIGHUP, on_reload_signal);
}

bool exit_requested() { return exit_flag.load(); }
bool reload_requested() { return reload_flag.load(); }
void clear_reload_request() { reload_flag.store(false); }

}  // namespace wicketry::signals
