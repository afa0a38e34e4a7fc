#pragma once
// What the command line asks for, one struct per subcommand.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "knock/knock_window.hpp"

namespace wicketry::knock {

// Exactly one of the two is set (the parser enforces it).
struct KeyChoice {
    std::string file;
    std::string env;
};

struct CodeOptions {
    std::uint16_t port = 0;
    std::uint64_t period = default_period_seconds;
    std::uint64_t lag = default_lag_seconds;
    std::optional<std::uint64_t> time;  // epoch seconds; the clock when absent
    bool verbose = false;
    KeyChoice key;
};

struct ConnectOptions {
    std::string host;
    std::uint16_t port = 0;
    std::uint64_t period = default_period_seconds;
    std::uint64_t lag = default_lag_seconds;
    std::chrono::milliseconds timeout{10'000};
    int family = 0;  // AF_UNSPEC
    bool verbose = false;
    bool reuse = false;  // the port has reuse_from_source: a used code may go to the same address again
    KeyChoice key;
};

// What one user of a forward (any user who can reach it) can hold of it.
struct ForwardLimits {
    std::size_t max_waiting = 32;  // local connections accepted and not yet knocked for
    std::size_t max_relayed = 64;  // connections being knocked for and connected, or relayed
    // A local connection that has sent nothing this long after it was
    // accepted is closed, waiting or relayed.
    std::chrono::milliseconds silent_limit{10'000};
};

// forward [BIND_ADDRESS:]LOCAL_PORT HOST PORT: every accepted connection is
// knocked and connected as `connect` would.
struct ForwardOptions {
    std::string bind_address = "127.0.0.1";  // numeric
    std::uint16_t local_port = 0;
    ConnectOptions connect;
    ForwardLimits limits;
};

struct GenkeyOptions {};

using Command = std::variant<CodeOptions, ConnectOptions, ForwardOptions, GenkeyOptions>;

}  // namespace wicketry::knock
