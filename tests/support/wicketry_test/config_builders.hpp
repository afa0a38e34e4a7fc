/*
 * Builds config values for tests by setting just the fields a case cares about and leaving the
 * others at their defaults. PSK helpers feed Port, whose chained setters fill one PortConfig, and
 * the results go into the map that config() takes. with_log_knocks() then adjusts a finished
 * Config.
 */
#pragma once
// Short ways to write expected configurations in tests.

#include <string>
#include <utility>
#include <vector>

#include "config/config.hpp"

namespace wicketry::test_support {

using namespace wicketry::config;

inline PskPortConfig single(std::string psk) { return PskPortConfig{PskPortConfig::Single{std::move(psk)}}; }
inline PskPortConfig list(std::vector<std::string> psks) { return PskPortConfig{PskPortConfig::List{std::move(psks)}}; }

// Port().psk("a").period(60) and so on; converts to PortConfig.
struct Port {
    PortConfig value;
    Port& psk(PskPortConfig p) {
        value.psk = std::move(p);
        return *this;
    }
    // Wraps a lone string as the Single form; several keys go through list() and the other
    // overload.
    Port& psk(std::string p) { return psk(single(std::move(p))); }
    Port& period(std::uint64_t p) {
        value.period = p;
        return *this;
    }
    Port& tolerance(std::uint64_t t) {
        value.tolerance = t;
        return *this;
    }
    Port& reject(bool r) {
        value.reject = r;
        return *this;
    }
    Port& guard_forwarded(bool g) {
        value.switches.guard_forwarded = g;
        return *this;
    }
    Port& reuse_from_source(bool r) {
        value.switches.reuse_from_source = r;
        return *this;
    }
    // Returns a copy, so a chain begun on a temporary Port leaves no dangling reference.
    operator PortConfig() const { return value; }  // NOLINT: implicit on purpose
};

// Omitted arguments stay nullopt, which is distinct from an explicit false for leave.
inline Config config(std::map<std::uint16_t, PortConfig> ports, std::optional<PortConfig> global = std::nullopt,
                     std::optional<bool> leave = std::nullopt) {
    Config c;
    c.ports = std::move(ports);
    c.global = std::move(global);
    c.leave_policy = leave;
    return c;
}

inline Config with_log_knocks(Config c, std::optional<bool> log) {
    c.switches.log_knocks = log;
    return c;
}

}  // namespace wicketry::test_support
