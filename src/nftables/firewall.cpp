// The firewall operations: set-up, the passes' codes, repair, withdrawal and the readings of the table.
#include "nftables/firewall.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "nftables/commands.hpp"
#include "nftables/ruleset.hpp"
#include "nftables/set_sizing.hpp"
#include "nftables/table_exists.hpp"
#include "nftables/table_listing.hpp"

namespace wicketry::nft {
namespace {

// Runs a command whose output does not matter.
Result<void> run(Context& context, const std::string& cmd) {
    auto output = run_command(context, cmd);
    if (!output) return fail(std::move(output.error()));
    return {};
}

// The table as it is now, or nothing when nft cannot list it (it is absent).
Result<std::optional<TableListing>> read_table(Context& context) {
    context.add_handle_output();
    context.add_numeric_time_output();
    auto listing = run_command(context, commands::list_table());
    if (!listing) {
        if (!listing.error().is<DaemonError::Nftables>()) return fail(std::move(listing.error()));
        // Missing only when the list of tables says so; else the listing's own error.
        auto exists = table_exists(context);
        if (!exists) return fail(std::move(exists.error()));
        if (*exists) return fail(std::move(listing.error()));
        log::nftables().debug("Could not list the table, it is missing");
        return std::optional<TableListing>();
    }
    auto table = parse_table_listing(*listing);
    for (const auto* base : ruleset::base_chains)
        if (const auto* chain = table.chain(base->name))
            for (const auto& rule : chain->rules)
                if (!ruleset::jump_rule_port(rule.text) && rule.row.find_first_of("{}") == std::string::npos)
                    log::nftables().warn("Rule in {} chain contained unexpected value: {}", base->name, rule.row);
    // Row numbers and names only: element rows hold valid codes.
    for (const auto& set : table.sets)
        if (!set.unexpected_rows.empty())
            log::nftables().warn("Unexpected row(s) ({}) in set listing: set {}", fmt::join(set.unexpected_rows, " ,"),
                                 set.name);
    return std::optional<TableListing>(std::move(table));
}

// The rules of a listed base chain that jump for `port`.
std::vector<const ListedRule*> jumps_of(const TableListing* table, const ruleset::BaseChain& base, std::uint16_t port) {
    std::vector<const ListedRule*> found;
    if (table == nullptr) return found;
    if (const auto* chain = table->chain(base.name))
        for (const auto& rule : chain->rules)
            if (ruleset::jump_rule_port(rule.text) == port) found.push_back(&rule);
    return found;
}

bool has_jump(const TableListing* table, const ruleset::BaseChain& base, std::uint16_t port) {
    return !jumps_of(table, base, port).empty();
}

// Deletes the port's jumps from every base chain but `kept`.
void delete_other_jumps(const TableListing* table, const ruleset::BaseChain& kept, std::uint16_t port,
                        std::vector<std::string>& out) {
    for (const auto* base : ruleset::base_chains) {
        if (base == &kept) continue;
        for (const auto* rule : jumps_of(table, *base, port))
            if (rule->handle) out.push_back(commands::delete_rule(base->name, *rule->handle));
    }
}

// The base chains to add for a port: input always (set-up has always made
// it), and the port's own when that is another.
void add_base_chains(const PortPlan& plan, std::vector<std::string>& out) {
    out.push_back(commands::add_input_chain());
    if (const auto& own = ruleset::base_chain(plan.hook); &own != &ruleset::input_chain)
        out.push_back(commands::add_base_chain(own));
}

// The codes a port's spent-code set holds, and how long each still lives.
std::map<KnockCode, std::uint64_t> listed_spent(const ListedSet* set) {
    std::map<KnockCode, std::uint64_t> codes;
    if (set == nullptr) return codes;
    for (const auto& element : set->elements)
        if (element.expires && *element.expires > 0) codes[element.value] = *element.expires;
    return codes;
}

// The unexpired entries of a reuse set, longest-lived first, at most `limit`.
std::vector<commands::TimedReuse> carried_reuse(const ListedSet& set, std::uint64_t limit) {
    std::vector<commands::TimedReuse> entries;
    for (const auto& element : set.elements)
        if (element.source && element.expires && *element.expires > 0)
            entries.push_back({*element.source, element.value, *element.expires});
    std::ranges::stable_sort(entries, std::ranges::greater{}, &commands::TimedReuse::timeout);
    if (entries.size() > limit) entries.resize(limit);
    return entries;
}

// The unexpired codes of each port's spent-code set, for the ports that have one.
std::vector<PortSpentCodes> spent_in(const TableListing* table, std::span<const std::uint16_t> ports) {
    std::vector<PortSpentCodes> result;
    if (table == nullptr) return result;
    for (const auto port : ports) {
        const auto* set = table->set(ruleset::spent_set_name(port));
        if (set == nullptr) continue;
        PortSpentCodes spent{port, {}};
        for (const auto& element : set->elements)
            if (element.expires && *element.expires > 0) spent.codes.push_back({element.value, *element.expires});
        result.push_back(std::move(spent));
    }
    return result;
}

// The codes `known` holds for `port`.
std::span<const SpentCode> codes_of(std::span<const PortSpentCodes> known, std::uint16_t port) {
    const auto found = std::ranges::find(known, port, &PortSpentCodes::port);
    return found == known.end() ? std::span<const SpentCode>() : std::span<const SpentCode>(found->codes);
}

struct SetUpFacts {
    bool valid_set_new = false;   // created or replaced: it holds no codes
    std::size_t foreign = 0;      // elements taken out, as nobody issued or spent them
    bool valid_restored = false;  // issued codes a kept valid set had lost, put back
};

// What the daemon knows one port's sets should hold, each code with its
// seconds left. Unjudged, the sets' contents are left as they are.
struct Contents {
    std::span<const SpentCode> known;          // spent, as given
    bool judged = false;                       // the daemon said what it issued
    std::map<KnockCode, std::uint64_t> valid;  // issued for windows still valid
    std::map<KnockCode, std::uint64_t> spent;  // the same as `known`, for look-ups

    // A valid code in a spent or reuse set may have been spent a moment ago,
    // ahead of the event that tells the daemon so: it is no stranger there.
    bool allowed(KnockCode code) const { return valid.contains(code) || spent.contains(code); }
};

Contents contents_of(const PortPlan& plan, std::span<const PortSpentCodes> known,
                     std::optional<std::span<const PortValidCodes>> issued) {
    Contents c;
    c.known = codes_of(known, plan.port);
    if (!issued) return c;
    c.judged = true;
    // No code lives longer than its set's timeout, whatever the clock did.
    for (const auto& code : codes_of(*issued, plan.port))
        if (code.remaining > 0) c.valid[code.seq] = std::min(code.remaining, plan.sets.timeout);
    for (const auto& code : c.known)
        if (code.remaining > 0) c.spent[code.seq] = std::min(code.remaining, plan.sets.timeout);
    return c;
}

// Seconds a listed element may outlive what the daemon knows of it: the
// daemon counts from the second of its pass, the kernel from the moment the
// element went in, and the listing rounds.
constexpr std::uint64_t life_slack = 2;

bool outlives(const ListedElement& element, std::uint64_t left) {
    return !element.expires || *element.expires > left + life_slack;
}

// Makes kept sets hold what the daemon knows (null: the set is new, or not
// wanted). A new valid set gets every issued code; a kept one loses what
// nobody issued or what would outlive its code, and gets back what it lacks.
// Spent and reuse sets lose elements of codes neither issued nor spent, and
// reuse pairs that would outlive their spent code.
void mend_contents(const PortPlan& plan, const Contents& c, const ListedSet* valid, const ListedSet* spent,
                   std::span<const std::pair<ruleset::ReuseSet, const ListedSet*>> reuse, std::vector<std::string>& out,
                   SetUpFacts& facts) {
    if (!c.judged) return;
    const auto port = plan.port;
    std::vector<KnockCode> gone;
    std::set<KnockCode> held;
    if (valid != nullptr)
        for (const auto& element : valid->elements) {
            if (element.expires && *element.expires == 0) continue;  // expired, for the collector
            const auto issued = c.valid.find(element.value);
            if (issued != c.valid.end() && !outlives(element, issued->second))
                held.insert(element.value);
            else
                gone.push_back(element.value);
        }
    std::vector<TimedCode> back;
    for (const auto& [code, left] : c.valid)
        if (!held.contains(code)) {
            back.emplace_back(code, left);
            // A code deleted for its life goes back with its own: it was there.
            if (valid != nullptr && std::ranges::find(gone, code) == gone.end()) facts.valid_restored = true;
        }
    facts.foreign += gone.size();
    if (!gone.empty()) out.push_back(commands::delete_elements(ruleset::valid_set_name(port), gone));
    if (!back.empty()) out.push_back(commands::add_valid_elements(port, back));

    if (spent != nullptr) {
        std::vector<KnockCode> strangers;
        for (const auto& element : spent->elements)
            if (!(element.expires && *element.expires == 0) && !c.allowed(element.value))
                strangers.push_back(element.value);
        facts.foreign += strangers.size();
        if (!strangers.empty()) out.push_back(commands::delete_elements(ruleset::spent_set_name(port), strangers));
    }
    for (const auto& [wanted, listed] : reuse) {
        if (listed == nullptr) continue;
        std::vector<std::pair<std::string, KnockCode>> strangers;
        for (const auto& element : listed->elements) {
            if (!element.source || (element.expires && *element.expires == 0)) continue;
            const auto learned = c.spent.find(element.value);
            const bool stranger =
                learned != c.spent.end() ? outlives(element, learned->second) : !c.valid.contains(element.value);
            if (stranger) strangers.emplace_back(*element.source, element.value);
        }
        facts.foreign += strangers.size();
        if (!strangers.empty()) out.push_back(commands::delete_reuse_elements(wanted.name, strangers));
    }
}

// What set-up runs for one port, decided from the listing (null: no table).
// Today's order of effects per port: chain, missing sets, closing, replaced
// sets, valid set emptied, body, jump.
enum class Purpose { set_up, repair };

// A repair also replaces a set whose flags or rows differ, and keeps the valid set's codes.
// `c.known`: the codes the daemon knows this port spent, which a flushed or
// replaced set no longer holds; judged contents are mended as well.
PortCommands set_up_commands(const TableListing* table, const PortPlan& plan, Purpose purpose, const Contents& c,
                             SetUpFacts& facts) {
    const bool repairing = purpose == Purpose::repair;
    const bool flush_valid = !repairing;
    const auto port = plan.port;
    const auto& p = plan.sets;
    const auto valid_name = ruleset::valid_set_name(port);
    const auto spent_name = ruleset::spent_set_name(port);
    const ListedSet* valid = table != nullptr ? table->set(valid_name) : nullptr;
    const ListedSet* spent = table != nullptr ? table->set(spent_name) : nullptr;
    const auto fits = [&](const ListedSet& set, Room room) {
        return repairing ? set.exactly_as(p, room) : set.declared_as(p, room);
    };
    const bool replace_valid = valid != nullptr && !fits(*valid, Room::exact);
    const bool replace_spent = spent != nullptr && !fits(*spent, Room::at_least);
    const auto reuse_fits = [&](const ListedSet& set, std::string_view key) {
        return repairing ? set.exactly_as(p, Room::exact, key) : set.declared_as(p, Room::exact, key);
    };
    // The reuse sets the plan wants, each with its listing (null: to create).
    std::vector<std::pair<ruleset::ReuseSet, const ListedSet*>> reuse;
    bool replace_reuse = false;
    for (auto& wanted : ruleset::wanted_reuse_sets(plan)) {
        const ListedSet* listed = table != nullptr ? table->set(wanted.name) : nullptr;
        replace_reuse = replace_reuse || (listed != nullptr && !reuse_fits(*listed, wanted.key));
        reuse.emplace_back(std::move(wanted), listed);
    }

    // A code spent before stays refused in a new set for the rest of its
    // life; one a kept set lost is put back.
    const auto held = listed_spent(spent);
    std::vector<TimedCode> spent_codes;
    const bool new_spent = spent == nullptr || replace_spent;
    if (new_spent)
        for (const auto& [code, left] : held) {
            if (c.judged && !c.allowed(code)) {
                ++facts.foreign;
                continue;
            }
            spent_codes.emplace_back(code, left);
        }
    for (const auto& code : c.known)
        if (code.remaining > 0 && !held.contains(code.seq))
            spent_codes.emplace_back(code.seq, std::min(code.remaining, p.timeout));
    // Each carried code counts against the set's size until the kernel's
    // garbage collector removes it, after it expired: the new set has room for
    // all of them besides what its own keys need.
    auto spent_sets = p;
    spent_sets.size =
        std::min<std::uint64_t>(detail::add_sat(p.size, spent_codes.size()), std::numeric_limits<std::uint32_t>::max());

    std::vector<std::string> cmds = {commands::add_table(), commands::add_port_chain(port)};
    std::vector<std::string> rules;
    if (valid == nullptr) cmds.push_back(commands::create_set(valid_name, p));
    if (spent == nullptr) cmds.push_back(commands::create_set(spent_name, spent_sets));
    for (const auto& [wanted, listed] : reuse)
        if (listed == nullptr) cmds.push_back(commands::create_set(wanted.name, wanted.key, p));
    // No rule may refer to a set while it is replaced; in one transaction the
    // port is never seen open.
    if (replace_valid || replace_spent || replace_reuse) cmds.push_back(commands::closing_buffer(port, plan.verdict));
    if (replace_valid) cmds.push_back(commands::replace_set(valid_name, p));
    if (replace_spent) cmds.push_back(commands::replace_set(spent_name, spent_sets));
    if (!spent_codes.empty()) cmds.push_back(commands::add_spent_elements(port, spent_codes));
    for (const auto& [wanted, listed] : reuse) {
        if (listed == nullptr || reuse_fits(*listed, wanted.key)) continue;
        cmds.push_back(commands::replace_set(wanted.name, wanted.key, p));
        // Admitted again for as long as the code stays spent, no longer.
        auto carried = carried_reuse(*listed, p.size);
        if (c.judged)
            facts.foreign += std::erase_if(carried, [&](const commands::TimedReuse& entry) {
                const auto learned = c.spent.find(entry.seq);
                return learned != c.spent.end() ? entry.timeout > learned->second + life_slack
                                                : !c.valid.contains(entry.seq);
            });
        if (!carried.empty()) cmds.push_back(commands::add_reuse_elements(wanted.name, carried));
    }
    if (repairing) {
        // What is kept is mended; what is new holds nothing yet.
        std::vector<std::pair<ruleset::ReuseSet, const ListedSet*>> kept_reuse;
        for (const auto& [wanted, listed] : reuse)
            kept_reuse.emplace_back(wanted, listed != nullptr && reuse_fits(*listed, wanted.key) ? listed : nullptr);
        mend_contents(plan, c, replace_valid ? nullptr : valid, new_spent ? nullptr : spent, kept_reuse, cmds, facts);
    }
    // Codes of an earlier run are stale; the main loop loads the current ones.
    // A set made in this transaction is empty already, and every flush costs
    // the kernel a walk over all of the table's sets.
    if (flush_valid && valid != nullptr && !replace_valid) cmds.push_back(commands::flush_set(valid_name));
    // Created here, so that chains are listed in the order they always were.
    add_base_chains(plan, cmds);
    rules.push_back(commands::body_buffer(plan));
    // Reuse turned off: the new body no longer names these sets.
    if (plan.reuse == Reuse::off && table != nullptr)
        for (const auto& set : ruleset::reuse_sets(port))
            if (table->set(set.name) != nullptr) rules.push_back(commands::delete_set(set.name));
    const auto& base = ruleset::base_chain(plan.hook);
    if (!has_jump(table, base, port)) rules.push_back(commands::add_jump_rule(base, port));
    // A port that changed base chains leaves the other in the same
    // transaction that jumps to it from its own: it is never unguarded.
    delete_other_jumps(table, base, port, rules);
    facts.valid_set_new = valid == nullptr || replace_valid;
    return {port, std::move(cmds), std::move(rules)};
}

// Whether a port of `plans` is jumped to from `base`.
bool needed(const ruleset::BaseChain* base, std::span<const PortPlan> plans) {
    return std::ranges::any_of(plans, [base](const PortPlan& plan) { return &ruleset::base_chain(plan.hook) == base; });
}

// Base chains other than input that no plan needs and that jump for no other
// port: set-up deletes them once the jumps that left them are gone, so that a
// ruleset without a port on them is what it always was.
std::vector<std::string_view> unused_base_chains(const TableListing* table, std::span<const PortPlan> plans) {
    std::vector<std::string_view> unused;
    if (table == nullptr) return unused;
    for (const auto* base : ruleset::base_chains) {
        if (base == &ruleset::input_chain) continue;
        const auto* chain = table->chain(base->name);
        if (chain == nullptr) continue;
        if (needed(base, plans)) continue;
        const auto planned = [&](std::uint16_t port) {
            return std::ranges::any_of(plans, [port](const PortPlan& plan) { return plan.port == port; });
        };
        const auto keeps_it = [&](const ListedRule& rule) {
            const auto port = ruleset::jump_rule_port(rule.text);
            return port && !planned(*port);
        };
        if (std::ranges::none_of(chain->rules, keeps_it)) unused.push_back(base->name);
    }
    return unused;
}

// The ports the listing names by a chain, a set or a jump that no plan names.
std::vector<std::uint16_t> ports_beyond(const TableListing* table, std::span<const PortPlan> plans) {
    std::set<std::uint16_t> found;
    if (table != nullptr) {
        for (const auto& chain : table->chains)
            if (const auto port = ruleset::object_port(chain.name)) found.insert(*port);
        for (const auto& set : table->sets)
            if (const auto port = ruleset::object_port(set.name)) found.insert(*port);
        for (const auto* base : ruleset::base_chains)
            if (const auto* chain = table->chain(base->name))
                for (const auto& rule : chain->rules)
                    if (const auto port = ruleset::jump_rule_port(rule.text)) found.insert(*port);
    }
    for (const auto& plan : plans) found.erase(plan.port);
    return {found.begin(), found.end()};
}

BatchPolicy set_up_policy() {
    BatchPolicy policy;
    policy.within_port = AfterFailure::stop;
    policy.across_ports = AfterFailure::stop;
    // Each transaction that adds rules costs the kernel a validation of the
    // whole table, a tenth of a second and more at thousands of ports: short
    // transactions would pay it dozens of times. An exit request waits a
    // couple of seconds at most.
    policy.transaction_target = std::chrono::seconds(2);
    policy.idempotent = {commands::add_table()};
    for (const auto* base : ruleset::base_chains) policy.idempotent.push_back(commands::add_base_chain(*base));
    return policy;
}

}  // namespace

Firewall::Firewall() : Firewall(real_contexts(), netlink_elements()) {}

Firewall::Firewall(ContextFactory contexts, ElementWriter elements)
    : contexts_(std::move(contexts)), elements_(std::move(elements)) {}

SetUpOutcome Firewall::set_up(std::span<const PortPlan> plans, std::span<const PortSpentCodes> known,
                              const StopRequest& stop) {
    SetUpOutcome result;
    auto made = contexts_();
    if (!made) {
        result.error = std::move(made.error());
        return result;
    }
    Context& context = **made;

    auto table = read_table(context);
    if (!table) {
        result.error = std::move(table.error());
        return result;
    }
    const TableListing* listed = *table ? &**table : nullptr;
    // Read even without plans: what an earlier run left is found here.
    result.beyond = ports_beyond(listed, plans);
    if (plans.empty()) return result;

    std::vector<PortCommands> ports;
    ports.reserve(plans.size());
    for (const auto& plan : plans) {
        SetUpFacts facts;
        Contents contents;
        contents.known = codes_of(known, plan.port);
        ports.push_back(set_up_commands(listed, plan, Purpose::set_up, contents, facts));
    }
    for (const auto name : unused_base_chains(listed, plans)) {
        ports.back().second.push_back(commands::flush_chain(name));
        ports.back().second.push_back(commands::delete_chain(name));
    }
    auto outcome = run_port_batches(context, ports, set_up_policy(), stop);
    result.interrupted = outcome.interrupted;
    result.ports_done = outcome.ports_done;
    if (!outcome.failures.empty()) {
        // The failing port was handled (partly) too, but it is not set up.
        result.ports_done = outcome.ports_done - 1;
        result.error = std::move(outcome.failures.front().error);
    }
    return result;
}

PassOutcome Firewall::allow_all(std::span<const Code> codes, const StopRequest& stop) {
    PassOutcome result;
    // Consecutive codes of one port form its group; `indices` maps groups back to codes.
    std::vector<std::uint16_t> group_ports;
    std::vector<std::vector<std::size_t>> indices;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        if (codes[i].timeout == 0) continue;
        if (group_ports.empty() || group_ports.back() != codes[i].port) {
            group_ports.push_back(codes[i].port);
            indices.emplace_back();
        }
        indices.back().push_back(i);
    }
    if (group_ports.empty()) {
        result.codes_done = codes.size();
        return result;
    }
    if (elements_) {
        std::vector<SetElements> sets;
        sets.reserve(group_ports.size());
        for (std::size_t g = 0; g < group_ports.size(); ++g) {
            auto& set = sets.emplace_back(SetElements{ruleset::valid_set_name(group_ports[g]), {}});
            set.elements.reserve(indices[g].size());
            for (const auto i : indices[g]) set.elements.emplace_back(codes[i].seq, codes[i].timeout);
        }
        if (elements_(sets)) {
            result.codes_done = codes.size();
            return result;
        }
    }
    // The command texts are needed only to find the failing codes.
    std::vector<PortCommands> ports;
    ports.reserve(group_ports.size());
    for (std::size_t g = 0; g < group_ports.size(); ++g) {
        auto& port = ports.emplace_back(PortCommands{group_ports[g], {}, {}});
        port.first.reserve(indices[g].size());
        for (const auto i : indices[g])
            port.first.push_back(commands::add_element(codes[i].port, codes[i].seq, codes[i].timeout));
    }
    auto made = contexts_();
    if (!made) {
        for (const auto& group : indices)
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
        result.failures.push_back({codes[indices[group][failure.command]], std::move(failure.error)});
    }
    result.codes_done = outcome.ports_done == ports.size() ? codes.size() : indices[outcome.ports_done].front();
    return result;
}

Withdrawn Firewall::withdraw(std::span<const PortPlan> plans, Withdrawal how) {
    Withdrawn result;
    if (plans.empty()) return result;
    auto made = contexts_();
    if (!made) {
        result.spent = fail(made.error());
        for (const auto& plan : plans) result.errors.push_back({plan.port, made.error()});
        return result;
    }
    Context& context = **made;
    auto table = read_table(context);
    if (!table) {
        result.spent = fail(table.error());
        for (const auto& plan : plans) result.errors.push_back({plan.port, table.error()});
        return result;
    }
    const TableListing* listed = *table ? &**table : nullptr;
    std::vector<std::uint16_t> listed_ports;
    listed_ports.reserve(plans.size());
    for (const auto& plan : plans) listed_ports.push_back(plan.port);
    result.spent = spent_in(listed, listed_ports);
    if (listed == nullptr && how != Withdrawal::seal) {
        log::nftables().warn("Table inet wicketry is already gone, nothing to withdraw");
        return result;
    }

    std::vector<PortCommands> ports;
    for (const auto& plan : plans) {
        const auto port = plan.port;
        const auto chain_name = ruleset::port_chain_name(port);
        const bool chain_there = listed != nullptr && listed->chain(chain_name) != nullptr;
        std::vector<std::string> cmds;
        std::vector<std::string> gone;
        switch (how) {
            case Withdrawal::close:
                if (chain_there)
                    cmds.push_back(commands::closing_buffer(port, plan.verdict));
                else
                    gone.push_back("chain " + chain_name);
                break;
            case Withdrawal::seal: {
                cmds = {commands::add_table(), commands::add_port_chain(port),
                        commands::closing_buffer(port, plan.verdict)};
                add_base_chains(plan, cmds);
                // A jump from either base chain reaches the closed chain.
                const auto jumped = [&](const ruleset::BaseChain* base) { return has_jump(listed, *base, port); };
                if (std::ranges::none_of(ruleset::base_chains, jumped))
                    cmds.push_back(commands::add_jump_rule(ruleset::base_chain(plan.hook), port));
                break;
            }
            case Withdrawal::remove:
                // Jump rules first: a chain that is still jumped to cannot be deleted.
                for (const auto* base : ruleset::base_chains)
                    for (const auto* rule : jumps_of(listed, *base, port))
                        if (rule->handle) cmds.push_back(commands::delete_rule(base->name, *rule->handle));
                if (chain_there)
                    cmds.push_back(commands::delete_port_chain(port));
                else
                    gone.push_back("chain " + chain_name);
                break;
        }
        // The chain no longer mentions the sets, so they can go.
        for (const auto& name : {ruleset::valid_set_name(port), ruleset::spent_set_name(port)}) {
            if (listed != nullptr && listed->set(name) != nullptr)
                cmds.push_back(commands::delete_set(name));
            else if (how != Withdrawal::seal)
                gone.push_back("set " + name);
        }
        // Reuse sets go whatever the plan says; missing is news only where it wants them.
        const auto wanted_reuse = ruleset::wanted_reuse_sets(plan);
        for (const auto& set : ruleset::reuse_sets(port)) {
            if (listed != nullptr && listed->set(set.name) != nullptr)
                cmds.push_back(commands::delete_set(set.name));
            else if (how != Withdrawal::seal && std::ranges::find(wanted_reuse, set) != wanted_reuse.end())
                gone.push_back("set " + set.name);
        }
        if (!gone.empty()) log::nftables().warn("Port {} was already partly gone: {}", port, fmt::join(gone, ", "));
        if (!cmds.empty()) ports.push_back({port, std::move(cmds), {}});
    }

    BatchPolicy policy = set_up_policy();
    policy.across_ports = AfterFailure::go_on;
    auto outcome = run_port_batches(context, ports, policy, {});
    for (auto& failure : outcome.failures) result.errors.push_back({failure.port, std::move(failure.error)});
    return result;
}

Result<RepairReport> Firewall::repair(std::span<const PortPlan> plans, std::span<const PortSpentCodes> known,
                                      std::optional<std::span<const PortValidCodes>> issued) {
    RepairReport report;
    if (plans.empty()) return report;
    auto made = contexts_();
    if (!made) return fail(std::move(made.error()));
    Context& context = **made;
    auto table = read_table(context);
    if (!table) return fail(std::move(table.error()));
    TableListing* listed = *table ? &**table : nullptr;

    const auto found = compare_ports(listed, plans);
    std::vector<Contents> contents;
    contents.reserve(plans.size());
    for (const auto& plan : plans) contents.push_back(contents_of(plan, known, issued));
    // An intact port's sets keep their declaration; what they hold is mended:
    // a spent set that lost codes (flushed, or elements deleted) gets them
    // back, and with `issued` every set is held against what the daemon knows.
    struct Mended {
        std::uint16_t port;
        bool valid;
        bool spent;
    };
    std::vector<PortCommands> put_back;
    std::vector<Mended> mended;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        if (!found[i].intact()) continue;
        const auto& plan = plans[i];
        const auto* spent = listed->set(ruleset::spent_set_name(plan.port));
        const auto held = listed_spent(spent);
        std::vector<TimedCode> lost;
        for (const auto& code : contents[i].known)
            if (code.remaining > 0 && !held.contains(code.seq))
                lost.emplace_back(code.seq, std::min(code.remaining, plan.sets.timeout));
        std::vector<std::string> cmds;
        SetUpFacts facts;
        std::vector<std::pair<ruleset::ReuseSet, const ListedSet*>> reuse;
        for (auto& wanted : ruleset::wanted_reuse_sets(plan)) {
            const auto* set = listed->set(wanted.name);
            reuse.emplace_back(std::move(wanted), set);
        }
        mend_contents(plan, contents[i], listed->set(ruleset::valid_set_name(plan.port)), spent, reuse, cmds, facts);
        if (!lost.empty()) cmds.push_back(commands::add_spent_elements(plan.port, lost));
        if (facts.foreign > 0) report.foreign.push_back({plan.port, facts.foreign});
        if (cmds.empty()) continue;
        put_back.push_back({plan.port, std::move(cmds), {}});
        mended.push_back({plan.port, facts.valid_restored, !lost.empty()});
    }
    if (put_back.empty() && std::ranges::all_of(found, &PortDiscrepancy::intact)) return report;

    // Table-wide mends go first, for each base chain a port needs: one declared
    // otherwise is made anew (its jumps with it), rules that are no jump of
    // ours leave it. The listing is mended alike, so that the ports' commands
    // below see the chains as they will be.
    std::vector<std::string> table_mends;
    if (listed != nullptr)
        for (const auto* base : ruleset::base_chains) {
            auto* chain = listed->chain(base->name);
            if (chain == nullptr || !needed(base, plans)) continue;
            const auto& d = chain->declaration;
            if (!d || !declared_as(*d, *base)) {
                table_mends.push_back(commands::flush_chain(base->name));
                table_mends.push_back(commands::delete_chain(base->name));
                table_mends.push_back(commands::add_base_chain(*base));
                chain->rules.clear();
            } else {
                for (const auto& rule : chain->rules)
                    if (!ruleset::jump_rule_port(rule.text) && rule.handle)
                        table_mends.push_back(commands::delete_rule(base->name, *rule.handle));
                std::erase_if(chain->rules, [](const ListedRule& rule) { return !ruleset::jump_rule_port(rule.text); });
            }
        }

    std::vector<PortCommands> ports;
    for (std::size_t i = 0; i < plans.size(); ++i) {
        const auto& plan = plans[i];
        if (found[i].intact()) continue;
        SetUpFacts facts;
        const auto& base = ruleset::base_chain(plan.hook);
        // Of this port's jump rules in its base chain one exact one stays; the
        // others go in the transaction that adds the missing one, so the port
        // is never unguarded.
        std::vector<std::string> jump_mends;
        bool exact_kept = false;
        for (const auto* rule : jumps_of(listed, base, plan.port)) {
            if (!rule->handle) continue;
            if (!exact_kept && rule->text == ruleset::jump_rule(plan.port))
                exact_kept = true;
            else
                jump_mends.push_back(commands::delete_rule(base.name, *rule->handle));
        }
        auto cmds = set_up_commands(listed, plan, Purpose::repair, contents[i], facts);
        if (facts.foreign > 0) report.foreign.push_back({plan.port, facts.foreign});
        std::erase(cmds.second, commands::add_jump_rule(base, plan.port));
        cmds.second.insert(cmds.second.end(), jump_mends.begin(), jump_mends.end());
        if (!exact_kept) cmds.second.push_back(commands::add_jump_rule(base, plan.port));
        if (ports.empty()) cmds.second.insert(cmds.second.begin(), table_mends.begin(), table_mends.end());
        ports.push_back(std::move(cmds));
        report.ports.push_back({plan.port, found[i].what, facts.valid_set_new});
    }
    ports.insert(ports.end(), put_back.begin(), put_back.end());
    // A renewed base chain is reported for each of its ports, so each port's jump is added again.
    auto outcome = run_port_batches(context, ports, set_up_policy(), {});
    if (!outcome.failures.empty()) return fail(std::move(outcome.failures.front().error));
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
    return report;
}

Result<std::vector<PortSpentCodes>> Firewall::spent_codes(std::span<const std::uint16_t> ports) {
    auto made = contexts_();
    if (!made) return fail(std::move(made.error()));
    auto table = read_table(**made);
    if (!table) return fail(std::move(table.error()));
    return spent_in(table->has_value() ? &**table : nullptr, ports);
}

Result<std::optional<std::uint64_t>> Firewall::knock_log_counter(std::uint16_t port, KnockOutcome outcome) {
    auto made = contexts_();
    if (!made) return fail(std::move(made.error()));
    auto listing = run_command(**made, commands::list_port_chain(port));
    if (!listing) return fail(std::move(listing.error()));
    const auto logs = fmt::format("log prefix \"{}\" ", knock_log_prefix(outcome, port));
    for (const auto& chain : parse_table_listing(*listing).chains)
        for (const auto& rule : chain.rules)
            if (rule.text.find(logs) != std::string::npos) return counter_packets(rule.text);
    return std::optional<std::uint64_t>();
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
    return run(**made, text);
}

Result<void> Firewall::delete_all() {
    auto made = contexts_();
    if (!made) return fail(std::move(made.error()));
    auto deleted = run(**made, commands::delete_table());
    if (deleted || !deleted.error().is<DaemonError::Nftables>()) return deleted;
    // Gone already (someone else deleted it) is what the caller wanted; a
    // table that may still be there is the deletion's failure.
    const auto exists = table_exists(**made);
    if (!exists || *exists) return deleted;
    log::nftables().warn("Table inet wicketry is already gone, nothing to delete");
    return {};
}

}  // namespace wicketry::nft
