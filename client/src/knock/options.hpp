#pragma once
// What the command line asks for, one struct per subcommand.

#include <chrono>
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
    KeyChoice key;
};

struct GenkeyOptions {};

using Command = std::variant<CodeOptions, ConnectOptions, GenkeyOptions>;

}  // namespace wicketry::knock
