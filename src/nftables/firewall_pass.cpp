// A pass's codes into the valid sets (netlink; libnftables to find failing codes), known spent codes into theirs.
#include "nftables/firewall.hpp"

#include "nftables/commands.hpp"
#include "nftables/firewall_shared.hpp"
#include "nftables/ruleset.hpp"

namespace wicketry::nft {
namespace {

// The codes to admit, in groups of consecutive codes of one port; codes of
// timeout 0 are in none.
struct Groups {
    std::vector<std::uint16_t> ports;
    std::vector<std::vector<std::size_t>> indices;  // maps each group back to its codes
};

Groups group_codes(std::span<const Code> codes) {
    Groups groups;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].timeout == 0) continue;
        if (groups.ports.empty() || groups.ports.back() != codes[i].port) {
            groups.ports.push_back(codes[i].port);
            groups.indices.emplace_back();
        }
        groups.indices.back().push_back(i);
    }
    return groups;
}

bool write_elements(const ElementWriter& elements, std::span<const Code> codes, const Groups& groups) {
    std::vector<SetElements> sets;
    sets.reserve(groups.ports.size());
    for (std::size_t g = 0; g < groups.ports.size(); ++g) {
        auto& set = sets.emplace_back(SetElements{ruleset::valid_set_name(groups.ports[g]), {}});
        set.elements.reserve(groups.indices[g].size());
        for (const auto i : groups.indices[g]) set.elements.emplace_back(codes[i].seq, codes[i].timeout);
    }
    return static_cast<bool>(elements(sets));
}

// The command texts are needed only to find the failing codes.
std::vector<PortCommands> element_commands(std::span<const Code> codes, const Groups& groups) {
    std::vector<PortCommands> ports;
    ports.reserve(groups.ports.size());
    for (std::size_t g = 0; g < groups.ports.size(); ++g) {
        auto& port = ports.emplace_back(PortCommands{groups.ports[g], {}, {}});
        port.first.reserve(groups.indices[g].size());
        for (const auto i : groups.indices[g])
            port.first.push_back(commands::add_element(codes[i].port, codes[i].seq, codes[i].timeout));
    }
    return ports;
}

}  // namespace

PassOutcome Firewall::allow_all(std::span<const Code> codes, const StopRequest& stop) {
    PassOutcome result;
    const auto groups = group_codes(codes);
    if (groups.ports.empty() || (elements_ && write_elements(elements_, codes, groups))) {
        result.codes_done = codes.size();
        return result;
    }
    const auto ports = element_commands(codes, groups);
    auto made = contexts_();
    if (!made) {
        for (const auto& group : groups.indices)
            for (const auto i : group) result.failures.push_back({codes[i], made.error()});
        result.codes_done = codes.size();
        return result;
    }

    BatchPolicy policy;
    policy.within_port = AfterFailure::go_on;
    policy.across_ports = AfterFailure::go_on;
    policy.first_chunk = 4096;  // a pass is cheap per code; one transaction when it fits
    auto outcome = run_port_batches(**made, ports, policy, stop);

    // Failures come back in group order; report them in code order.
    std::size_t group = 0;
    for (auto& failure : outcome.failures) {
        while (ports[group].port != failure.port) ++group;
        result.failures.push_back({codes[groups.indices[group][failure.command]], std::move(failure.error)});
    }
    result.codes_done = outcome.ports_done == ports.size() ? codes.size() : groups.indices[outcome.ports_done].front();
    return result;
}

Result<void> Firewall::add_spent_codes(std::span<const PortSpentCodes> codes) {
    std::string text;
    for (const auto& port : codes) {
        std::vector<TimedCode> pairs;
        for (const auto& code : port.codes)
            if (code.remaining > 0) pairs.emplace_back(code.seq, code.remaining);
        if (pairs.empty()) continue;
        if (!text.empty()) text += '\n';
        text += commands::add_spent_elements(port.port, pairs);
    }
    if (text.empty()) return {};
    auto made = contexts_();
    if (!made) return fail(std::move(made.error()));
    return detail::run(**made, text);
}

}  // namespace wicketry::nft
