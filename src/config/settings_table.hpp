#pragma once
// The on/off settings of a port, each described once: its YAML key, where the
// file may set it, its default, whether it changes the ruleset, and how the
// in-force record and `status` carry it. Reading the file, resolution, the
// in-force record, the pending diff, the daemon's word on what a reload
// changed, the checker's summary and `status` walk this table; beyond it only
// the translation into a plan (install/port_plans.cpp) and what the setting
// does name one.
//
// Every setting here is a boolean, unset unless the file says so. period,
// tolerance, reject and psk shape the windows, the keys and the verdict, and
// are members of their own in PortConfig and PortSettings.

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

namespace wicketry::config {

// One value per setting: `bool` once resolved, `std::optional<bool>` as the
// file has it (unset stays distinct from false). A new setting is a member
// here, last, and a row of settings_table.
template <class T>
struct SwitchValues {
    T log_knocks{};
    T guard_forwarded{};
    T reuse_from_source{};

    bool operator==(const SwitchValues&) const = default;
};

using Switches = SwitchValues<bool>;
using WrittenSwitches = SwitchValues<std::optional<bool>>;

// Where the file may set it.
enum class Scope {
    table,  // the document's top level only: one value that every port follows
    port,   // `global` and each port section; the port's own value first
};

// Where a port's line of the in-force record carries it.
enum class InForceWord {
    // Always, in its place before the keys ("name false"), as the first
    // records had them: a daemon of an earlier version still writes them so.
    fixed,
    // After the fingerprints, only when on, so that the lines of ports
    // without it read as before. Every new setting is carried so.
    when_on,
};

// How `status` shows it on a port.
enum class StatusShows {
    own,   // in words of its own, from the port's plan
    flag,  // "  name: on" in the port's block, "name": true in its object; only when on
};

struct Switch {
    std::string_view name;  // the YAML key, and the setting's word in every output
    Scope scope;
    bool fallback;  // the default
    // The in-force record and the plan `status` judges by carry every setting;
    // one that changes the ruleset must also change the port's plan.
    bool changes_ruleset;
    InForceWord in_force;
    StatusShows status;
    std::optional<bool> WrittenSwitches::*written;
    bool Switches::*resolved;
};

// In the order every output lists them. The checker's summary names each
// (", name true") and the pending diff each change ("name false → true").
inline constexpr std::array settings_table{
    // The port chains also count and log their decisions to the knock log's
    // nflog group, which the daemon reads. `status` says so once, above the ports.
    Switch{.name = "log_knocks",
           .scope = Scope::table,
           .fallback = false,
           .changes_ruleset = true,
           .in_force = InForceWord::fixed,
           .status = StatusShows::own,
           .written = &WrittenSwitches::log_knocks,
           .resolved = &Switches::log_knocks},
    // The port is guarded on prerouting, before destination NAT, so that
    // connections this host forwards (published container ports, VMs) meet
    // the knock too. `status` shows the path.
    Switch{.name = "guard_forwarded",
           .scope = Scope::port,
           .fallback = false,
           .changes_ruleset = true,
           .in_force = InForceWord::fixed,
           .status = StatusShows::own,
           .written = &WrittenSwitches::guard_forwarded,
           .resolved = &Switches::guard_forwarded},
    // Once a valid code from an address opens a connection, later SYNs from
    // that address with the same code get in until the spent code expires.
    // `status` shows the pairs held and the knocks admitted again.
    Switch{.name = "reuse_from_source",
           .scope = Scope::port,
           .fallback = false,
           .changes_ruleset = true,
           .in_force = InForceWord::when_on,
           .status = StatusShows::own,
           .written = &WrittenSwitches::reuse_from_source,
           .resolved = &Switches::reuse_from_source},
};

// A member without a row would be read, kept and shown nowhere.
static_assert(sizeof(Switches) == settings_table.size() * sizeof(bool), "every setting needs its row");
static_assert(std::ranges::all_of(settings_table, [](const Switch& s) { return Switches{}.*s.resolved == s.fallback; }),
              "a default-made Switches holds the defaults");

}  // namespace wicketry::config
