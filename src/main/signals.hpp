#pragma once
// Signals raise flags and wake the main loop's wait; the loop acts on the
// flags between passes.

#include "base/error.hpp"

namespace wicketry::signals {

// SIGTERM, SIGQUIT, SIGINT raise the exit flag, SIGHUP the reload flag.
Result<void> register_signal_flags();

bool exit_requested();
bool reload_requested();
void clear_reload_request();

// Readable once a signal arrived since the last take_wake_ups(): a wait adds
// it to what it waits on. -1 when no pipe could be made (the flags are then
// seen at the end of the wait).
int wake_fd();
// Empties the wake-up pipe; true when an exit or reload flag is up, which the
// loop must act on now.
bool take_wake_ups();

}  // namespace wicketry::signals
