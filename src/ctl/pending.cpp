// Comparing the configuration file with what the running daemon has in force.
#include "ctl/pending.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "nftables/ruleset.hpp"

namespace wicketry::ctl {
namespace {

// The running daemon's settings and those of the file arrive in the same InForce form, so like is
// compared with like. pending_changes gathers the port numbers of both and looks each one up on
// either side; where it is found decides between added, removed and changed, and differences words
// the settings for the last case. A port that is equal on both sides gives no entry.
std::string_view bool_word(bool value) { return value ? "true" : "false"; }

std::vector<std::string> differences(const install::InForcePort& now, const install::InForcePort& file) {
    std::vector<std::string> out;
    if (now.period != file.period) out.push_back(fmt::format("period {}s → {}s", now.period, file.period));
    if (now.tolerance != file.tolerance)
        out.push_back(fmt::format("tolerance {}s → {}s", now.tolerance, file.tolerance));
    if (now.verdict != file.verdict)
        out.push_back(fmt::format("verdict {} → {}", nft::ruleset::verdict_word(now.verdict),
                                  nft::ruleset::verdict_word(file.verdict)));
    // The table's member pointers reach each switch, so a setting added to settings_table is
    // compared here without further code.
    for (const auto& setting : config::settings_table)
        if (now.switches.*setting.resolved != file.switches.*setting.resolved)
            out.push_back(fmt::format("{} {} → {}", setting.name, bool_word(now.switches.*setting.resolved),
                                      bool_word(file.switches.*setting.resolved)));
    // Says only that the keys differ, not which or how many.
    if (now.fingerprints != file.fingerprints) out.emplace_back("keys changed");
    return out;
}

}  // namespace

std::string_view change_name(Change change) {
    switch (change) {
        case Change::added:
            return "added";
        case Change::removed:
            return "removed";
        case Change::changed:
            return "changed";
    }
    // Only a value outside the enumerators gets here; without a default in the switch, the
    // compiler can warn about an enumerator left out.
    return "";
}

std::vector<PendingChange> pending_changes(const install::InForce& in_force, const install::InForce& file) {
    std::vector<PendingChange> out;
    // The pointer reaches into the caller's own list and is null when the port is not in it.
    const auto find = [](const install::InForce& in, std::uint16_t port) {
        const auto at = std::ranges::find(in.ports, port, &install::InForcePort::port);
        return at == in.ports.end() ? nullptr : &*at;
    };
    std::vector<std::uint16_t> ports;
    for (const auto& port : in_force.ports) ports.push_back(port.port);
    for (const auto& port : file.ports) ports.push_back(port.port);
    // unique drops equal neighbours only, so the sort must come first: ports {22, 80} and {22,
    // 443} become 22, 22, 80, 443 and then 22, 80, 443. It also puts the result in port order.
    std::ranges::sort(ports);
    const auto [first, last] = std::ranges::unique(ports);
    ports.erase(first, last);

    for (const auto port : ports) {
        const auto* now = find(in_force, port);
        const auto* then = find(file, port);
        if (now == nullptr)
            out.push_back({port, Change::added, {}});
        else if (then == nullptr)
            out.push_back({port, Change::removed, {}});
        else if (auto settings = differences(*now, *then); !settings.empty())
            out.push_back({port, Change::changed, std::move(settings)});
    }
    if (in_force.leave_policy != file.leave_policy)
        out.push_back(
            {std::nullopt,
             Change::changed,
             {fmt::format("leave_policy {} → {}", bool_word(in_force.leave_policy), bool_word(file.leave_policy))}});
    return out;
}

}  // namespace wicketry::ctl
