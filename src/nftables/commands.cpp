// Rendering the nft command texts from the ruleset's description.
#include "nftables/commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace wicketry::nft::commands {
namespace {

using ruleset::table;

// A chain's flush and rules as one buffer. The layout of these buffers is
// part of the command texts and kept byte for byte.
std::string chain_buffer(std::string_view chain, const std::vector<ruleset::Rule>& rules, std::string_view indent,
                         std::string_view closing) {
    // The flush comes first, so the rules that follow replace the chain's old ones instead of
    // being appended to them. Run as one buffer, both commit together and no packet meets a
    // half-filled chain. Without rules the chain is just emptied.
    std::string text = fmt::format("\n{}flush chain {} {};\n", indent, table, chain);
    for (const auto& rule : rules) text += fmt::format("{}add rule {} {} {};\n", indent, table, chain, rule.text);
    text += closing;
    return text;
}

}  // namespace

std::string add_table() { return fmt::format("add table {}", table); }

std::string add_base_chain(const ruleset::BaseChain& chain) {
    // Doubled braces are fmt's escape for literal ones; the single pairs are filled from the
    // chain's fields.
    return fmt::format("add chain {} {} {{ type {} hook {} priority {}; policy {}; }}", table, chain.name, chain.type,
                       chain.hook, chain.priority, chain.policy);
}

std::string add_input_chain() { return add_base_chain(ruleset::input_chain); }

std::string add_port_chain(std::uint16_t port) {
    // Without type, hook and priority this is a regular chain, which sees packets only through a
    // jump such as the one add_jump_rule writes.
    return fmt::format("add chain {} {}", table, ruleset::port_chain_name(port));
}

std::string add_jump_rule(const ruleset::BaseChain& chain, std::uint16_t port) {
    // "add rule" appends at the end of the chain. Both the base chain and the port's chain must
    // exist by then, or nft rejects the jump.
    return fmt::format("add rule {} {} {}", table, chain.name, ruleset::jump_rule(port));
}

std::string flush_chain(std::string_view chain) { return fmt::format("flush chain {} {}", table, chain); }
// nft refuses this while a rule still jumps to the chain, so the jump has to go first.
std::string delete_chain(std::string_view chain) { return fmt::format("delete chain {} {}", table, chain); }

namespace {

std::string set_declaration(std::string_view name, const SetParameters& sets, std::string_view key = ruleset::set_key) {
    // The timeout here is the default for elements added without their own; the texts below that
    // add elements give each one its own.
    return fmt::format("add set {} {} {{ typeof {}; size {}; timeout {}s; gc-interval {}s; }}", table, name, key,
                       sets.size, sets.timeout, sets.gc_interval);
}

}  // namespace

// The leading space is deliberate: the creation text is kept byte for byte.
std::string create_set(std::string_view name, const SetParameters& sets) { return " " + set_declaration(name, sets); }

std::string replace_set(std::string_view name, const SetParameters& sets) {
    // Deletion and declaration share one buffer, so either both take effect or the old set stays.
    // The old elements are lost with it, and nft refuses the deletion while a rule still refers to
    // the set.
    return fmt::format("delete set {} {}; {}", table, name, set_declaration(name, sets));
}

std::string create_set(std::string_view name, std::string_view key, const SetParameters& sets) {
    // Same text as the shorter overload, with `key` in place of ruleset::set_key as the typeof
    // expression.
    return " " + set_declaration(name, sets, key);
}

std::string replace_set(std::string_view name, std::string_view key, const SetParameters& sets) {
    return fmt::format("delete set {} {}; {}", table, name, set_declaration(name, sets, key));
}

// Empties the set but keeps it declared, so rules that refer to it stay valid, unlike with
// delete_set.
std::string flush_set(std::string_view name) { return fmt::format("flush set {} {}", table, name); }

std::string body_buffer(const PortPlan& plan) {
    return chain_buffer(ruleset::port_chain_name(plan.port), ruleset::port_rules(plan), "        ", "    ");
}

std::string closing_buffer(std::uint16_t port, Verdict verdict) {
    // Swaps the port's rules for the closed ones of `verdict`; the chain itself and the jump to it
    // stay in place.
    return chain_buffer(ruleset::port_chain_name(port), ruleset::closed_rules(verdict), "            ", "        ");
}

std::string add_element(std::uint16_t port, KnockCode seq, std::uint64_t timeout) {
    return fmt::format("add element {} {} {{ {} timeout {}s }}", table, ruleset::valid_set_name(port), seq, timeout);
}

std::string delete_rule(std::string_view chain, std::uint64_t handle) {
    // Rules have no name, so one is addressed by the handle the kernel gave it, which a listing
    // shows only with handle output switched on.
    return fmt::format("delete rule {} {} handle {}", table, chain, handle);
}
std::string delete_port_chain(std::uint16_t port) { return delete_chain(ruleset::port_chain_name(port)); }
std::string delete_set(std::string_view name) { return fmt::format("delete set {} {}", table, name); }
// Takes the table's chains, rules, sets and elements along, with no need to delete them one by
// one.
std::string delete_table() { return fmt::format("delete table {}", table); }

namespace {

std::string add_timed(std::string_view set, std::span<const TimedCode> codes) {
    // Codes 5 with 30 seconds and 9 with 12 give "{ 5 timeout 30s, 9 timeout 12s }". All go in as
    // one command, so one rejected element keeps the others out too.
    std::string text = fmt::format("add element {} {} {{ ", table, set);
    bool first = true;
    for (const auto& [seq, timeout] : codes) {
        if (!first) text += ", ";
        first = false;
        text += fmt::format("{} timeout {}s", seq, timeout);
    }
    text += " }";
    return text;
}

}  // namespace

std::string add_spent_elements(std::uint16_t port, std::span<const TimedCode> codes) {
    return add_timed(ruleset::spent_set_name(port), codes);
}

std::string add_valid_elements(std::uint16_t port, std::span<const TimedCode> codes) {
    return add_timed(ruleset::valid_set_name(port), codes);
}

std::string delete_elements(std::string_view set, std::span<const KnockCode> codes) {
    // Elements are named by key alone, without a timeout. If one of them is already gone, nft
    // fails the whole command and removes none.
    return fmt::format("delete element {} {} {{ {} }}", table, set, fmt::join(codes, ", "));
}

std::string delete_reuse_elements(std::string_view set, std::span<const std::pair<std::string, KnockCode>> entries) {
    std::string text = fmt::format("delete element {} {} {{ ", table, set);
    bool first = true;
    for (const auto& [source, seq] : entries) {
        if (!first) text += ", ";
        first = false;
        // The key is a concatenation, written "source . code" in the order of the set's key; the
        // source is inserted as given.
        text += fmt::format("{} . {}", source, seq);
    }
    text += " }";
    return text;
}

std::string add_reuse_elements(std::string_view set, std::span<const TimedReuse> entries) {
    std::string text = fmt::format("add element {} {} {{ ", table, set);
    bool first = true;
    for (const auto& entry : entries) {
        if (!first) text += ", ";
        first = false;
        // The timeout follows the complete concatenated key and applies to the pair, not to the
        // code alone.
        text += fmt::format("{} . {} timeout {}s", entry.source, entry.seq, entry.timeout);
    }
    text += " }";
    return text;
}

// Succeeds even when the table is missing, where list_table fails. The texts starting with "list "
// are the ones ChangeWatch takes as never committing.
std::string list_tables() { return "list tables inet"; }
std::string list_table() { return fmt::format("list table {}", table); }
std::string list_port_chain(std::uint16_t port) {
    return fmt::format("list chain {} {}", table, ruleset::port_chain_name(port));
}
// Not a command but the row that the output of list_tables holds when the table exists.
std::string listed_table_row() { return fmt::format("table {}", table); }

}  // namespace wicketry::nft::commands
