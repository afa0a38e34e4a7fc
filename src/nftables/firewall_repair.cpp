// Repair: base chains first, then intact ports' contents mended and damaged ports set up again.
#include "nftables/firewall.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "nftables/commands.hpp"
#include "nftables/comparison.hpp"
#include "nftables/firewall_shared.hpp"
#include "nftables/port_set_up.hpp"
#include "nftables/ruleset.hpp"

namespace wicketry::nft {
namespace {

using namespace detail;

// An intact port whose sets' contents were mended: which codes came back.
struct Mended {
    std::uint16_t port;
    bool valid;
    bool spent;
};

struct PutBack {
    std::vector<PortCommands> ports;
    std::vector<Mended> mended;
};

// An intact port's sets keep their declaration; what they hold is mended:
// a spent set that lost codes (flushed, or elements deleted) gets them
// back, and with `issued` every set is held against what the daemon knows.
PutBack mend_intact_ports(const Comparison& found, std::span<const Contents> contents, RepairReport& report) {
    PutBack result;
    for (std::size_t i = 0; i < found.ports.size(); ++i) {
        const auto& port = found.ports[i];
        if (!port.intact()) continue;
        const auto& plan = port.wanted->plan;
        const auto* spent = port.set(SetRole::spent)->listed;
        const auto held = listed_spent(spent);
        std::vector<TimedCode> lost;
        for (const auto& code : contents[i].known)
            if (code.remaining > 0 && !held.contains(code.seq))
                lost.emplace_back(code.seq, std::min(code.remaining, plan.sets.timeout));
        std::vector<std::string> cmds;
        SetUpFacts facts;
        std::vector<ListedReuse> reuse;
        for (const auto& set : port.sets)
            if (set.wanted.role == SetRole::reuse) reuse.push_back({{set.wanted.name, set.wanted.key}, set.listed});
        mend_contents(plan, contents[i], port.set(SetRole::valid)->listed, spent, reuse, cmds, facts);
        if (!lost.empty()) cmds.push_back(commands::add_spent_elements(plan.port, lost));
        if (facts.foreign > 0) report.foreign.push_back({plan.port, facts.foreign});
        if (cmds.empty()) continue;
        result.ports.push_back({plan.port, std::move(cmds), {}});
        result.mended.push_back({plan.port, facts.valid_restored, !lost.empty()});
    }
    return result;
}

// Table-wide mends go first, for each base chain a port needs: one declared
// otherwise is made anew (its jumps with it), rules that are no jump of
// ours leave it. The listing is mended alike, so that the ports' commands
// see the chains as they will be.
std::vector<std::string> mend_base_chains(Comparison& found) {
    std::vector<std::string> table_mends;
    for (const auto& base : found.base_chains) {
        if (base.listed == nullptr || !found.wanted.needs(base.chain)) continue;
        const auto& name = base.chain->name;
        if (base.found == Found::different) {
            table_mends.push_back(commands::flush_chain(name));
            table_mends.push_back(commands::delete_chain(name));
            table_mends.push_back(commands::add_base_chain(*base.chain));
            found.renew(*base.chain);
        } else if (base.found == Found::foreign_content) {
            for (const auto& rule : base.listed->rules)
                if (!found.layout->jump_owner(rule.text) && rule.handle)
                    table_mends.push_back(commands::delete_rule(name, *rule.handle));
        }
    }
    return table_mends;
}

// A damaged port is set up again. Of its jump rules in its base chain one
// exact one stays; the others go in the transaction that adds the missing
// one, so the port is never unguarded.
PortCommands repair_port(const Layout& layout, const PortFound& port, const Contents& contents, SetUpFacts& facts) {
    const auto& base = *port.wanted->base;
    std::vector<std::string> jump_mends;
    bool exact_kept = false;
    for (const auto* rule : port.jump.in(base)) {
        if (!rule->handle) continue;
        if (!exact_kept && rule->text == port.wanted->jump)
            exact_kept = true;
        else
            jump_mends.push_back(layout.delete_jump(base, *rule->handle));
    }
    auto cmds = set_up_commands(layout, port, Purpose::repair, contents, facts);
    const auto jump = layout.add_jump(*port.wanted);
    std::erase(cmds.second, jump);
    cmds.second.insert(cmds.second.end(), jump_mends.begin(), jump_mends.end());
    if (!exact_kept) cmds.second.push_back(jump);
    return cmds;
}

void log_repair(RepairReport& report, std::span<const Mended> mended) {
    std::ranges::sort(report.foreign, {}, &ForeignElements::port);
    // Ports and counts only: an element of a valid set may be a code that opens the port.
    if (!report.foreign.empty()) {
        std::vector<std::string> counts;
        for (const auto& [port, count] : report.foreign) counts.push_back(fmt::format("port {} ({})", port, count));
        log::nftables().warn("Removed set elements the daemon did not add: {}", fmt::join(counts, ", "));
    }
    for (const auto& port : report.ports)
        log::nftables().warn("Restored port {}: {}", port.port, fmt::join(port.restored, ", "));
    // Not in the report: nothing of the port's set-up was missing.
    for (const auto& port : mended) {
        std::vector<std::string_view> words;
        if (port.valid) words.push_back("valid codes");
        if (port.spent) words.push_back("spent codes");
        if (!words.empty()) log::nftables().warn("Restored port {}: {}", port.port, fmt::join(words, ", "));
    }
}

}  // namespace

Result<RepairReport> Firewall::repair(std::span<const PortPlan> plans, std::span<const PortSpentCodes> known,
                                      std::optional<std::span<const PortValidCodes>> issued) {
    RepairReport report;
    if (plans.empty()) return report;
    auto made = contexts_();
    if (!made) return fail(std::move(made.error()));
    Context& context = **made;
    auto table = read_table(context);
    if (!table) return fail(std::move(table.error()));
    auto found = compare(*table ? &**table : nullptr, plans);
    std::vector<Contents> contents;
    contents.reserve(plans.size());
    for (const auto& plan : plans) contents.push_back(contents_of(plan, known, issued));
    const auto put_back = mend_intact_ports(found, contents, report);
    if (put_back.ports.empty() && std::ranges::all_of(found.ports, &PortFound::intact)) return report;

    const auto table_mends = mend_base_chains(found);
    std::vector<PortCommands> ports;
    for (std::size_t i = 0; i < found.ports.size(); ++i) {
        const auto& port = found.ports[i];
        if (port.intact()) continue;
        SetUpFacts facts;
        auto cmds = repair_port(*found.layout, port, contents[i], facts);
        if (facts.foreign > 0) report.foreign.push_back({plans[i].port, facts.foreign});
        if (ports.empty()) cmds.second.insert(cmds.second.begin(), table_mends.begin(), table_mends.end());
        ports.push_back(std::move(cmds));
        report.ports.push_back({plans[i].port, port.what, facts.valid_set_new});
    }
    ports.insert(ports.end(), put_back.ports.begin(), put_back.ports.end());
    // A renewed base chain is reported for each of its ports, so each port's jump is added again.
    auto outcome = run_port_batches(context, ports, set_up_policy(), {});
    if (!outcome.failures.empty()) return fail(std::move(outcome.failures.front().error));
    log_repair(report, put_back.mended);
    return report;
}

}  // namespace wicketry::nft
