#pragma once
// Signals only raise flags; the main loop acts on them after its sleep.

#include "base/error.hpp"

namespace wicketry::signals {

// SIGTERM, SIGQUIT, SIGINT raise the exit flag, SIGHUP the reload flag.
Result<void> register_signal_flags();

bool exit_requested();
bool reload_requested();
void clear_reload_request();

}  // namespace wicketry::signals
