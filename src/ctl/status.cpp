// Judging each port against the live ruleset, and the status as text and as JSON.
#include "ctl/status.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <wicketry/mac.hpp>
#include <wicketry/window.hpp>

#include "ctl/json.hpp"
#include "install/forwarding_advice.hpp"
#include "install/port_plans.hpp"
#include "nftables/comparison.hpp"
#include "nftables/knock_log.hpp"
#include "nftables/ruleset.hpp"

namespace wicketry::ctl {
namespace {

using nft::KnockLog;

// The knock log's body carries one counter per outcome.
std::optional<KnockCounters> read_counters(const nft::TableListing& table, const nft::PortPlan& plan) {
    const auto* chain = table.chain(nft::ruleset::port_chain_name(plan.port));
    // The body is generated as if the knock log were on, whatever the plan says, because that is
    // the body with the counters. A chain with a different number of rules cannot be matched to it
    // position by position and gives no counters.
    auto logged = plan;
    logged.knock_log = KnockLog::on;
    const auto rules = nft::ruleset::port_rules(logged);
    if (chain == nullptr || chain->rules.size() != rules.size()) return std::nullopt;
    KnockCounters counters;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!rules[i].counts) continue;
        // Rule i of the chain is read as rule i of the generated body. One counter that cannot be
        // read discards them all, since a field left at its initial value would pass for a real
        // count.
        const auto packets = nft::counter_packets(chain->rules[i].text);
        if (!packets) return std::nullopt;
        switch (*rules[i].counts) {
            case nft::KnockOutcome::admitted:
                counters.admitted = *packets;
                break;
            case nft::KnockOutcome::replayed:
                counters.replayed = *packets;
                break;
            case nft::KnockOutcome::refused:
                counters.refused = *packets;
                break;
            case nft::KnockOutcome::reused:
                // One rule per address family.
                counters.reused += *packets;
                break;
            // This outcome has no field in KnockCounters, so its number is read and dropped.
            case nft::KnockOutcome::spent:
                break;
        }
    }
    return counters;
}

// The comparison judges the port against the plan; the chain is looked at
// again here, to tell a body of the other knock-log setting from any other
// change.
void judge(PortStatus& status, const nft::TableListing& table, const nft::PortFound& found) {
    const auto& plan = found.wanted->plan;
    const auto chain_word = "chain " + found.wanted->chain;
    // Without its chain the port has nothing else worth listing: the chain is named as the one
    // problem and the comparison's other findings are left out.
    if (found.chain == nft::ChainState::missing) {
        status.state = PortState::missing;
        status.problems.push_back(chain_word);
        return;
    }
    auto problems = found.what;
    // The chain's word stands where the comparison puts it: before the sets.
    const auto chain_at = [&] {
        // Besides finding the place, this removes the chain's word. From {"chain c", "set a"} the
        // word is erased and the result points at "set a"; from {"set a"} it points there at once;
        // with no set listed it is the end.
        if (const auto at = std::ranges::find(problems, chain_word); at != problems.end()) return problems.erase(at);
        return std::ranges::find_if(problems, [](const std::string& word) { return word.starts_with("set "); });
    };

    if (found.chain == nft::ChainState::closed) {
        // Closed needs only the chain and a working jump to it; the sets are gone by design.
        chain_at();
        // The call above is made only to remove the chain's word. Once the sets' words are gone
        // too, whatever is left concerns the way to the chain, and that makes a closed port
        // tampered.
        std::erase_if(problems, [](const std::string& word) { return word.starts_with("set "); });
        status.state = problems.empty() ? PortState::closed : PortState::tampered;
        status.problems = std::move(problems);
        return;
    }
    // The iterator is valid only until the list changes, so nothing may be added or removed
    // between here and the insert below.
    const auto at = chain_at();
    if (found.chain != nft::ChainState::normal) {
        // The chain is tried against the same plan with the knock log flipped. If it matches, the
        // problem names the setting the chain has: a plan without the log and a chain with it give
        // "chain c (knock log on)". The port counts as tampered either way; only the wording is
        // more exact.
        auto other = plan;
        other.knock_log = plan.knock_log == KnockLog::on ? KnockLog::off : KnockLog::on;
        problems.insert(
            at, nft::port_chain_state(table, other) == nft::ChainState::normal
                    ? fmt::format("{} (knock log {})", chain_word, other.knock_log == KnockLog::on ? "on" : "off")
                    : chain_word);
    }
    status.state = problems.empty() ? PortState::guarded : PortState::tampered;
    status.problems = std::move(problems);
}

// "on (IPv4)", "off", or "unknown" when the sysctls could not be read.
std::string forwarding_text(const std::optional<install::Forwarding>& forwarding) {
    if (!forwarding) return "unknown";
    if (!forwarding->on()) return "off";
    return fmt::format("on ({})", install::forwarding_families(*forwarding));
}

// What the port's base chain sees.
std::string_view path_text(nft::Hook hook) {
    return hook == nft::Hook::prerouting ? "connections to this host and forwarded ones"
                                         : "connections to this host only";
}

void add_set_counts(PortStatus& status, const nft::TableListing& table) {
    // A set that is not there leaves its count empty, which the output shows as "-" or null; a set
    // that is there and holds nothing counts 0.
    if (const auto* valid = table.set(nft::ruleset::valid_set_name(status.port)))
        status.valid_codes = valid->elements.size();
    if (const auto* spent = table.set(nft::ruleset::spent_set_name(status.port)))
        status.spent_codes = spent->elements.size();
    if (status.reuse == nft::Reuse::off) return;
    // The sum starts at the first set found: with none listed, reuse_entries stays empty, while
    // sets of 3 and 0 elements give 3.
    for (const auto& set : nft::ruleset::reuse_sets(status.port))
        if (const auto* listed = table.set(set.name))
            status.reuse_entries = status.reuse_entries.value_or(0) + listed->elements.size();
}

// Seconds a window is stretched on either side: the daemon issues a window at
// the first pass in it, while this clock was read before the listing.
constexpr std::uint64_t window_slack = 2;

// The codes the daemon may hold in the port's valid set at t: those of every
// key for each window whose codes still live (P + T from its start).
std::set<KnockCode> codes_in_force(const config::PortSettings& settings, std::uint64_t t) {
    std::set<KnockCode> codes;
    const auto period = settings.period;
    // The first window whose codes live past t - slack: its start lies after t - slack - P - T.
    const auto reach = settings.tolerance + window_slack;
    // With period 30, tolerance 15 and t = 1000, reach is 17 and the first window is 983 / 30 =
    // 32. It starts at 960 and its codes live until 1005, while those of window 31 ended at 975.
    // The comparison with reach keeps the unsigned subtraction from wrapping when t is small.
    const auto first = window_index(t > reach ? t - reach : 0, period);
    // The slack lets a window count shortly before it begins: with period 30 and t = 1019, 1021 /
    // 30 gives window 34, which starts at 1020.
    const auto last = window_index(t + window_slack, period);
    // The work is keys times windows. At period 1 and tolerance 86400, the limits validate() sets,
    // that is 86405 codes for each key.
    for (const auto& key : settings.keys) {
        const auto mac = SequenceMac::create(key, settings.port, period);
        for (auto window = first; window <= last; ++window) codes.insert(mac.sequence_at(window * period));
    }
    return codes;
}

// A valid set that holds a code no key of the port gives for a window still
// valid admits what the daemon never issued (a restored snapshot, an element
// added by hand). Unknown keys (the file's differ from those in force) judge nothing.
void judge_valid_codes(PortStatus& status, const nft::TableListing& table, const config::PortSettings& settings,
                       bool keys_known, std::uint64_t t) {
    // Reads the state judge has set. A missing or closed port keeps that state, and one already
    // tampered can gain a further problem here.
    if (!keys_known || (status.state != PortState::guarded && status.state != PortState::tampered)) return;
    const auto name = nft::ruleset::valid_set_name(settings.port);
    const auto* valid = table.set(name);
    // An empty set holds nothing foreign, so the costly computation of the codes is left out.
    if (valid == nullptr || valid->elements.empty()) return;
    const auto codes = codes_in_force(settings, t);
    const auto foreign = std::ranges::count_if(
        valid->elements, [&](const nft::ListedElement& element) { return !codes.contains(element.value); });
    // Only surplus codes count: a code that belongs to the port but is not in the set is not
    // reported here.
    if (foreign == 0) return;
    status.state = PortState::tampered;
    status.problems.push_back(fmt::format("foreign elements in set {}", name));
}

}  // namespace

std::string_view state_name(PortState state) {
    switch (state) {
        case PortState::guarded:
            return "guarded";
        case PortState::closed:
            return "closed";
        case PortState::missing:
            return "missing";
        case PortState::tampered:
            return "tampered";
        case PortState::unattended:
            return "unattended";
        case PortState::unjudged:
            return "unjudged";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

namespace {

// `keys_known[i]`: whether ports[i] carries the keys themselves, not stand-ins.
// Without a layout the ports are left unjudged.
Status assess_ports(const std::vector<config::PortSettings>& ports, const std::vector<bool>& keys_known, bool knock_log,
                    const nft::TableListing* table, std::uint64_t t,
                    const std::optional<install::Forwarding>& forwarding, const nft::Layout* layout) {
    Status result;
    result.time = t;
    result.table_present = table != nullptr;
    result.knock_log = knock_log;
    result.forwarding = forwarding;

    // What the daemon installs for these settings, judged in one comparison.
    std::vector<nft::PortPlan> plans;
    // ports, keys_known, plans and the comparison's ports are all read with the same index below,
    // so a port may not be skipped or moved in any one of them.
    plans.reserve(ports.size());
    for (const auto& settings : ports) plans.push_back(install::port_plan(settings));
    // Without a layout the comparison is an empty stand-by that must not be indexed; the loop
    // looks at the layout and the table before it reads an entry.
    const auto found = layout != nullptr ? nft::compare(table, plans, *layout) : nft::Comparison{};
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const auto& settings = ports[i];
        const auto& plan = plans[i];
        PortStatus status;
        status.port = settings.port;
        status.keys = settings.keys.size();
        status.period = settings.period;
        status.tolerance = settings.tolerance;
        status.verdict = plan.verdict;
        status.hook = plan.hook;
        status.reuse = plan.reuse;
        status.switches = settings.switches;
        // The daemon's own window arithmetic.
        status.window = window_index(t, status.period);
        // At t = 1000 with period 30 the window is 33 and the offset 10, which leaves 20 seconds.
        // At the very start of a window the offset is 0 and the full period is given, so the value
        // does not reach 0.
        status.next_window_in = status.period - window_offset(t, status.period);
        status.set_size = plan.sets.size;

        // The layout is asked about before the table, so a port under an unknown layout is
        // unjudged even when there is no table at all.
        if (layout == nullptr) {
            status.state = PortState::unjudged;
        } else if (table == nullptr) {
            status.state = PortState::missing;
            status.problems.emplace_back("table");
        } else {
            // judge has to run first: it assigns the state and replaces the list of problems, to
            // which judge_valid_codes may then append.
            judge(status, *table, found.ports[i]);
            judge_valid_codes(status, *table, settings, keys_known[i], t);
            add_set_counts(status, *table);
            // Read whatever the plan's own log setting is, so a chain with the counting body shows
            // its numbers even where the plan has the log off.
            status.counters = read_counters(*table, plan);
        }
        result.ports.push_back(std::move(status));
    }
    return result;
}

std::string daemon_text(const DaemonStatus& daemon) {
    if (!daemon.running) return "not running";
    const auto pid = daemon.pid ? std::to_string(*daemon.pid) : "unknown";
    // The path is known only from what the daemon published. Without it the ports have been judged
    // against the file, which the running daemon may not have loaded.
    if (!daemon.config) return fmt::format("running (pid {}, settings in force not published)", pid);
    return fmt::format("running (pid {}, configuration '{}')", pid, *daemon.config);
}

// The settings the table has `status` show as a flag, those on for the port.
std::vector<const config::Switch*> flags_on(const PortStatus& port) {
    std::vector<const config::Switch*> on;
    for (const auto& setting : config::settings_table)
        if (setting.status == config::StatusShows::flag && port.switches.*setting.resolved) on.push_back(&setting);
    return on;
}

std::string pending_text(const PendingChange& change) {
    if (!change.port) return fmt::format("{}", fmt::join(change.settings, ", "));
    // An added or removed port carries no settings, so the kind of change is named; for a changed
    // port the list of settings says it all.
    if (change.change != Change::changed) return fmt::format("port {}: {}", *change.port, change_name(change.change));
    return fmt::format("port {}: {}", *change.port, fmt::join(change.settings, ", "));
}

}  // namespace

Status assess(const config::Config& config, const nft::TableListing* table, std::uint64_t t,
              const std::optional<install::Forwarding>& forwarding) {
    const auto ports = config::resolve_ports(config);
    // The file holds the keys themselves, so every port's codes can be judged. No daemon has named
    // a layout here, and the per-port one is assumed.
    return assess_ports(ports, std::vector<bool>(ports.size(), true), install::knock_log(config) == KnockLog::on, table,
                        t, forwarding, &nft::per_port_layout());
}

Status assess(const install::InForce& in_force, const config::Config& file, const nft::TableListing* table,
              std::uint64_t t, const std::optional<install::Forwarding>& forwarding) {
    std::vector<config::PortSettings> ports;
    std::vector<bool> keys_known;
    const auto in_file = config::resolve_ports(file);
    // The ports in force are the ones judged. A port that only the file has gets no entry among
    // them and shows up as pending instead.
    for (const auto& port : in_force.ports) {
        // The loop below overwrites keys by index, so port_settings must supply one entry for each
        // fingerprint. The reference holds only until the next emplace_back, which is in the next
        // round.
        auto& settings = ports.emplace_back(install::port_settings(port));
        // The keys in force are known only by their fingerprints: the file's
        // serve when each of them is among the file's keys of that port.
        const auto own = std::ranges::find(in_file, port.port, &config::PortSettings::port);
        bool known = own != in_file.end();
        // Stops at the first fingerprint that no key of the file matches. Entries before it may
        // already hold real keys, but keys_known is then false and judge_valid_codes uses none of
        // them.
        for (std::size_t k = 0; known && k < port.fingerprints.size(); ++k) {
            const auto key = std::ranges::find_if(own->keys, [&](const std::string& candidate) {
                // The fingerprint is taken with the period in force, not the file's, so a file
                // that changes only the period still has its keys recognised.
                return install::key_fingerprint(candidate, port.port, port.period) == port.fingerprints[k];
            });
            if (key == own->keys.end())
                known = false;
            else
                settings.keys[k] = *key;
        }
        keys_known.push_back(known);
    }
    // A null layout means this tool does not know the name. The ports then stay unjudged, and the
    // name is kept for the output to explain why.
    const auto* layout = nft::layout_named(in_force.layout);
    auto result = assess_ports(ports, keys_known, in_force.switches.log_knocks, table, t, forwarding, layout);
    if (layout == nullptr) result.unknown_layout = in_force.layout;
    result.daemon = {true, in_force.pid, in_force.config_path, std::nullopt};
    // pending_changes looks at the ports and leave_policy only, so the arguments that describe a
    // process are left blank.
    result.pending = pending_changes(in_force, install::in_force(file, {}, 0, {}));
    return result;
}

void mark_unattended(Status& status) {
    if (status.daemon.running) return;
    // Only a guarded port is relabelled. The other states already say what is wrong in the ruleset
    // or that it could not be judged, and that would be lost.
    for (auto& port : status.ports)
        if (port.state == PortState::guarded) port.state = PortState::unattended;
}

int exit_status(const Status& status) {
    // True for an empty list, so a running daemon with no ports gives 0. A single port in another
    // state, unjudged included, gives 1.
    const bool all_guarded =
        std::ranges::all_of(status.ports, [](const PortStatus& port) { return port.state == PortState::guarded; });
    return status.daemon.running && !status.daemon.not_learning && all_guarded ? 0 : 1;
}

std::string render_text(const Status& status) {
    std::string out = fmt::format("table inet wicketry: {}\n", status.table_present ? "present" : "absent");
    if (status.knock_log) out += fmt::format("knock log: on (nflog group {})\n", nft::knock_log_group);
    out += fmt::format("forwarding: {}\n", forwarding_text(status.forwarding));
    out += fmt::format("daemon: {}\n", daemon_text(status.daemon));
    if (status.daemon.running && status.daemon.not_learning)
        out += fmt::format(
            "learning: stopped ({}): spent codes are not learned, so a flushed ruleset could admit "
            "a replay\n",
            *status.daemon.not_learning);
    if (!status.pending.empty()) {
        out += "\npending:\n";
        for (const auto& change : status.pending) out += fmt::format("  {}\n", pending_text(change));
    }
    if (status.ports.empty()) out += "\nno ports protected\n";
    // Keeps an absent count apart from a count of 0.
    const auto count = [](const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "-"; };
    for (const auto& port : status.ports) {
        out += fmt::format("\nport {}: {}", port.port, state_name(port.state));
        if (!port.problems.empty()) out += fmt::format(" ({})", fmt::join(port.problems, ", "));
        if (port.state == PortState::unattended)
            out += " (no daemon issues codes: closed to every knock once the codes held expire)";
        if (port.state == PortState::unjudged && status.unknown_layout)
            out += fmt::format(" (the daemon's layout {} is unknown to this wicketry-nftables-ctl)",
                               *status.unknown_layout);
        out += fmt::format(
            "\n  keys: {}\n  period: {}s, tolerance: {}s, verdict: {}\n  path: {} ({})\n  window: {}, next in {}s\n",
            port.keys, port.period, port.tolerance, nft::ruleset::verdict_word(port.verdict),
            nft::ruleset::base_chain(port.hook).name, path_text(port.hook), port.window, port.next_window_in);
        // Unjudged has to be tested first: such a port has neither count, and the last branch
        // would claim that its sets do not exist.
        if (port.state == PortState::unjudged)
            out += fmt::format("  codes: not read, set size {}\n", port.set_size);
        else if (port.valid_codes || port.spent_codes)
            out += fmt::format("  codes: {} valid, {} spent, set size {}\n", count(port.valid_codes),
                               count(port.spent_codes), port.set_size);
        else
            out += fmt::format("  codes: no sets, set size {}\n", port.set_size);
        // The reuse line and the count of repeated admissions below appear only for a port with
        // this setting.
        const bool reuse = port.reuse == nft::Reuse::from_source;
        if (reuse)
            out += fmt::format("  reuse: from the knocking address until the code expires, {} held\n",
                               count(port.reuse_entries));
        for (const auto* setting : flags_on(port)) out += fmt::format("  {}: on\n", setting->name);
        if (port.counters) {
            out += fmt::format("  knocks: {} admitted, {} replayed, {} refused", port.counters->admitted,
                               port.counters->replayed, port.counters->refused);
            if (reuse) out += fmt::format(", {} admitted again", port.counters->reused);
            out += '\n';
        }
    }
    return out;
}

namespace {

void write_port(json::Writer& w, const PortStatus& port) {
    w.begin_object()
        .number("port", std::uint64_t{port.port})
        .string("state", state_name(port.state))
        .begin_array("problems");
    for (const auto& problem : port.problems) w.string(problem);
    w.end_array()
        .number("keys", port.keys)
        .number("period", port.period)
        .number("tolerance", port.tolerance)
        .string("verdict", nft::ruleset::verdict_word(port.verdict))
        .string("path", nft::ruleset::base_chain(port.hook).name)
        .boolean("guards_forwarded", port.hook == nft::Hook::prerouting)
        .number("window", port.window)
        .number("next_window_in", port.next_window_in)
        .number("valid_codes", port.valid_codes)
        .number("spent_codes", port.spent_codes)
        .number("set_size", port.set_size);
    const bool reuse = port.reuse == nft::Reuse::from_source;
    // The key is written in either case, as an object or as null, so a script finds it in each
    // port.
    if (port.counters) {
        w.begin_object("counters")
            .number("admitted", port.counters->admitted)
            .number("replayed", port.counters->replayed)
            .number("refused", port.counters->refused);
        if (reuse) w.number("admitted_again", port.counters->reused);
        w.end_object();
    } else {
        w.null("counters");
    }
    // Only ports with the setting: the others' objects stay as they were.
    if (reuse) w.boolean("reuse_from_source", true).number("reuse_entries", port.reuse_entries);
    for (const auto* setting : flags_on(port)) w.boolean(setting->name, true);
    w.end_object();
}

void write_daemon(json::Writer& w, const DaemonStatus& daemon, const std::optional<std::string>& unknown_layout) {
    w.begin_object("daemon").boolean("running", daemon.running).number("pid", daemon.pid);
    // An absent value is written as null and not left out, here and below, so these members are
    // there in every status.
    if (daemon.config)
        w.string("config", *daemon.config);
    else
        w.null("config");
    // Takes three values: true, false, and null when no daemon runs and the question does not
    // arise.
    if (daemon.running)
        w.boolean("learning", !daemon.not_learning);
    else
        w.null("learning");
    if (daemon.not_learning)
        w.string("learning_stopped", *daemon.not_learning);
    else
        w.null("learning_stopped");
    // Only with a layout unknown here: otherwise the object stays as it was.
    if (unknown_layout) w.string("unknown_layout", *unknown_layout);
    w.end_object();
}

void write_pending(json::Writer& w, const std::vector<PendingChange>& pending) {
    w.begin_array("pending");
    for (const auto& change : pending) {
        w.begin_object();
        // A null port marks a setting of the whole table.
        if (change.port)
            w.number("port", std::uint64_t{*change.port});
        else
            w.null("port");
        // The settings array is written for added and removed ports too, where it is empty.
        w.string("change", change_name(change.change)).begin_array("settings");
        for (const auto& setting : change.settings) w.string(setting);
        w.end_array().end_object();
    }
    w.end_array();
}

}  // namespace

std::string render_json(const Status& status) {
    json::Writer w;
    w.begin_object()
        .number("time", status.time)
        .boolean("table", status.table_present)
        .boolean("knock_log", status.knock_log);
    // Null means that the sysctls could not be read. Writing false for both families would claim
    // that forwarding is off.
    if (status.forwarding)
        w.begin_object("forwarding")
            .boolean("ipv4", status.forwarding->ipv4)
            .boolean("ipv6", status.forwarding->ipv6)
            .end_object();
    else
        w.null("forwarding");
    w.begin_array("ports");
    for (const auto& port : status.ports) write_port(w, port);
    w.end_array();
    write_daemon(w, status.daemon, status.unknown_layout);
    write_pending(w, status.pending);
    w.end_object();
    return w.text() + "\n";
}

}  // namespace wicketry::ctl
