#pragma once
// A pure reading of `nft -a -T list table inet wicketry` (handle and
// numeric-time output) into a model, and the tests of one listed set or chain
// against its description that the comparison (comparison.hpp) is made of.
// No I/O, no logging.
//
// Element values are secrets (valid knock codes): the model holds them so that
// spent codes can be carried over, but nothing derived for reporting (unexpected
// rows, the comparison's discrepancies) ever contains one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "nftables/installation.hpp"
#include "nftables/plan.hpp"
#include "nftables/ruleset.hpp"

namespace wicketry::nft {

struct ListedRule {
    std::string text;                     // the rule without its "# handle N" comment
    std::optional<std::uint64_t> handle;  // absent when listed without handles
    std::string row;                      // the listing row as it was
    bool operator==(const ListedRule&) const = default;
};

// The declaration row of a base chain, e.g.
// "type filter hook input priority 20; policy accept;".
struct ChainDeclaration {
    std::string type;
    std::string hook;
    std::string priority;
    std::string policy;  // empty when the row names none
    bool operator==(const ChainDeclaration&) const = default;
};

struct ListedChain {
    std::string name;
    std::optional<ChainDeclaration> declaration;  // present for base chains only
    std::vector<ListedRule> rules;                // in listing order
    std::vector<std::size_t> unexpected_rows;     // 1-based rows of the whole listing
};

struct ListedElement {
    KnockCode value = 0;
    std::optional<std::uint64_t> timeout;  // seconds; absent for the set's default
    std::optional<std::uint64_t> expires;  // seconds left
    // The address before the code in a reuse set's "ADDRESS . CODE".
    std::optional<std::string> source = std::nullopt;
    bool operator==(const ListedElement&) const = default;
};

struct ListedSet {
    std::string name;
    std::optional<std::string> type;  // after "typeof "
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> timeout;
    std::optional<std::uint64_t> gc_interval;
    std::vector<std::string> flags;
    std::vector<ListedElement> elements;
    std::vector<std::size_t> unexpected_rows;  // 1-based rows of the whole listing

    // Type "tcp sequence" (or `key`) and the wanted size (or, with
    // Room::at_least, no less), timeout and gc-interval: what set-up has
    // always required to keep a set.
    bool declared_as(const SetParameters& wanted, Room room = Room::exact,
                     std::string_view key = ruleset::set_key) const;
    // The same, and nothing else on it (no flags, no unreadable rows).
    bool exactly_as(const SetParameters& wanted, Room room = Room::exact,
                    std::string_view key = ruleset::set_key) const;
};

struct TableListing {
    std::vector<std::string> flags;  // e.g. "dormant"
    std::vector<ListedChain> chains;
    std::vector<ListedSet> sets;
    std::vector<std::size_t> unexpected_rows;  // 1-based; objects of kinds the daemon never makes

    const ListedChain* chain(std::string_view name) const;
    ListedChain* chain(std::string_view name);
    const ListedSet* set(std::string_view name) const;
    bool dormant() const;
    // Every unexpected row of the table, its chains and sets, in order.
    std::vector<std::size_t> all_unexpected_rows() const;

    // Rebuilds the name look-ups; needed after chains or sets are changed.
    void reindex();

private:
    std::unordered_map<std::string, std::size_t> chain_index_;
    std::unordered_map<std::string, std::size_t> set_index_;
};

// Reads the listing; rows it cannot place are recorded by number, never kept.
TableListing parse_table_listing(std::string_view listing);

// Whether a listed base chain is declared as the description has it.
bool declared_as(const ChainDeclaration& listed, const ruleset::BaseChain& wanted);

// Whether a listed chain is a plain chain holding exactly `rules`; the values
// nft fills in after a bare "counter" do not count.
bool lists_as(const ListedChain& chain, const std::vector<ruleset::Rule>& rules);

enum class ChainState { missing, normal, closed, other };
// Normal is the body the plan asks for; closed is the verdict alone.
ChainState port_chain_state(const TableListing& table, const PortPlan& plan);

}  // namespace wicketry::nft
