// Parsing a table listing into its model, and testing a listed set or chain against its description.
#include "nftables/table_listing.hpp"

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>

#include "nftables/knock_log.hpp"
#include "nftables/listing.hpp"

namespace wicketry::nft {
namespace {

// The result is a view into the argument and lives no longer than it; text of nothing but
// whitespace gives an empty view.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\n\v\f\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\n\v\f\r");
    return text.substr(first, last - first + 1);
}

// Drops the unit before parsing, so "90s" is read as 90; text that is then not a number gives
// none.
std::optional<std::uint64_t> parse_seconds(std::string_view text) {
    while (!text.empty() && text.back() == 's') text.remove_suffix(1);
    return parse_number<std::uint64_t>(text);
}

// Splits "text # handle N" into the text and N.
std::pair<std::string_view, std::optional<std::uint64_t>> strip_handle(std::string_view row) {
    constexpr std::string_view marker = " # handle ";
    // Searches from the end, because the same marker may occur earlier inside a quoted string of
    // the rule. If no number follows the last one, the row is returned whole.
    const auto at = row.rfind(marker);
    if (at == std::string_view::npos) return {row, std::nullopt};
    const auto handle = parse_number<std::uint64_t>(row.substr(at + marker.size()));
    if (!handle) return {row, std::nullopt};
    return {trim(row.substr(0, at)), handle};
}

// "set NAME {" or "chain NAME {" (after the handle is stripped) gives NAME.
std::optional<std::string_view> block_name(std::string_view header, std::string_view keyword) {
    if (!header.starts_with(keyword) || !header.ends_with(" {")) return std::nullopt;
    // For "set valid_seq_22 {" the length is 18 - 4 - 2 = 12, which is the name. For "set {" the
    // subtraction wraps to npos and substr yields "{", which the next check refuses.
    const auto name = trim(header.substr(keyword.size(), header.size() - keyword.size() - 2));
    if (name.empty() || name.find_first_of(" \t{}") != std::string_view::npos) return std::nullopt;
    return name;
}

// Items are trimmed and empty ones dropped, so the trailing separator in "a; b;" adds nothing.
// They are copies and may outlive the text.
std::vector<std::string> split_list(std::string_view text, char separator) {
    std::vector<std::string> items;
    while (true) {
        const auto at = text.find(separator);
        const auto item = trim(text.substr(0, at));
        if (!item.empty()) items.emplace_back(item);
        if (at == std::string_view::npos) break;
        text.remove_prefix(at + 1);
    }
    return items;
}

// Braces that open and close blocks or anonymous sets; those inside a quoted
// string (a comment, a log prefix) are text, and anyone who can add a rule
// can write them there.
std::ptrdiff_t brace_balance(std::string_view text) {
    // The result is openings minus closings: "tcp dport { 22," gives 1 and a lone "}" gives -1.
    // Quoting starts afresh on each call, so a string is taken to end on the row where it began.
    std::ptrdiff_t balance = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted) {
            // Skips the character after a backslash, so an escaped quote does not end the string
            // early and expose its braces to the count.
            if (c == '\\')
                ++i;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '{') {
            ++balance;
        } else if (c == '}') {
            --balance;
        }
    }
    return balance;
}

// One element entry: "[ADDRESS . ]VALUE [timeout Ns] [expires Ns]".
std::optional<ListedElement> parse_element(std::string_view entry) {
    std::vector<std::string_view> words;
    while (!entry.empty()) {
        entry = trim(entry);
        if (entry.empty()) break;
        const auto end = entry.find(' ');
        words.push_back(entry.substr(0, end));
        if (end == std::string_view::npos) break;
        entry.remove_prefix(end);
    }
    ListedElement element;
    if (words.size() >= 3 && words[1] == ".") {
        // Address characters only: a carried pair is written back into a command.
        if (words[0].find_first_not_of("0123456789abcdefABCDEF.:") != std::string_view::npos) return std::nullopt;
        element.source = std::string(words[0]);
        // With the address and the dot gone, both forms of entry have the value at words[0] and
        // share the checks below.
        words.erase(words.begin(), words.begin() + 2);
    }
    // A value followed by name and duration pairs is always an odd number of words: "1234 timeout
    // 90s expires 12s" has 5. An even count means that a name or a duration is missing.
    if (words.empty() || words.size() % 2 == 0) return std::nullopt;
    // TCP sequence numbers have 32 bits, so a larger value cannot be a code and makes the entry
    // unreadable.
    const auto value = parse_number<std::uint32_t>(words[0]);
    if (!value) return std::nullopt;
    element.value = *value;
    for (std::size_t i = 1; i < words.size(); i += 2) {
        const auto seconds = parse_seconds(words[i + 1]);
        if (!seconds) return std::nullopt;
        if (words[i] == "timeout")
            element.timeout = seconds;
        else if (words[i] == "expires")
            element.expires = seconds;
        else
            return std::nullopt;
    }
    return element;
}

// The text between "elements = {" and the closing "}", gathered over rows.
bool parse_elements(std::string_view text, std::vector<ListedElement>& into) {
    // An unreadable entry does not stop the loop: the readable ones around it are still collected,
    // and the false result tells the caller that the list is incomplete.
    bool all_read = true;
    std::string_view rest = text;
    while (true) {
        const auto at = rest.find(',');
        const auto entry = trim(rest.substr(0, at));
        if (!entry.empty()) {
            if (auto element = parse_element(entry))
                into.push_back(*element);
            else
                all_read = false;
        }
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
    }
    return all_read;
}

std::optional<ChainDeclaration> parse_declaration(std::string_view text) {
    // "type T hook H priority P; policy Q;"; the priority may be symbolic ("filter + 20").
    ChainDeclaration declaration;
    // The declaration comes as one row, for instance "type filter hook input priority filter + 20;
    // policy accept;", and splits into a type clause and a policy clause. Any other clause makes
    // the whole declaration unreadable rather than being ignored.
    for (const auto& clause : split_list(text, ';')) {
        const std::string_view c = clause;
        if (c.starts_with("type ")) {
            const auto hook = c.find(" hook ");
            const auto priority = c.find(" priority ");
            if (hook == std::string_view::npos || priority == std::string_view::npos || priority < hook)
                return std::nullopt;
            // The offsets 5, 6 and 10 are the lengths of "type ", " hook " and " priority ". In
            // the example, hook is 11 and priority 22, which gives "filter", then "input" from 17,
            // then "filter + 20" from 32.
            declaration.type = std::string(trim(c.substr(5, hook - 5)));
            declaration.hook = std::string(trim(c.substr(hook + 6, priority - hook - 6)));
            declaration.priority = std::string(trim(c.substr(priority + 10)));
        } else if (c.starts_with("policy ")) {
            declaration.policy = std::string(trim(c.substr(7)));
        } else {
            return std::nullopt;
        }
    }
    // A policy without a type clause is no declaration.
    if (declaration.type.empty()) return std::nullopt;
    return declaration;
}

// Reads the listing in one forward pass. Only next() advances; each block reader starts with its
// header as the current row and returns once the closing row is consumed, so its caller carries on
// with the row after it. Rows that fit nowhere are recorded by number instead of ending the parse.
// The rows are views, so the listing must outlive the parser, and run() moves the result out, so a
// parser serves once.
class Parser {
public:
    explicit Parser(std::string_view listing) : rows_(split_rows(listing)) {}

    TableListing run() {
        while (next()) {
            const auto t = trim(row_);
            if (t.empty()) continue;
            const auto [header, handle] = strip_handle(t);
            if (header.starts_with("table ") && header.ends_with(" {"))
                read_table();
            else
                table_.unexpected_rows.push_back(number_);
        }
        // The index stores positions in the chain and set vectors, so it is built only after the
        // last of them has been added.
        table_.reindex();
        return std::move(table_);
    }

private:
    bool next() {
        if (index_ >= rows_.size()) return false;
        row_ = rows_[index_++];
        // Taken after the increment, so row numbers count from 1.
        number_ = index_;
        return true;
    }

    // Ends at the table's own "}" or when the rows run out. The handles of sets and chains are
    // stripped only so that the header can be recognised; they are not kept.
    void read_table() {
        while (next()) {
            const auto t = trim(row_);
            if (t.empty()) continue;
            if (t == "}") return;
            const auto [header, handle] = strip_handle(t);
            if (header.starts_with("flags ")) {
                for (auto& flag : split_list(header.substr(6), ',')) table_.flags.push_back(std::move(flag));
            } else if (const auto set = block_name(header, "set ")) {
                read_set(std::string(*set));
            } else if (const auto chain = block_name(header, "chain ")) {
                read_chain(std::string(*chain));
            } else if (header.ends_with("{")) {
                // This test must follow those for sets and chains, whose headers end in a brace
                // too. Skipping the whole block keeps its inner "}" from being taken for the end
                // of the table.
                skip_block(table_.unexpected_rows);
            } else {
                table_.unexpected_rows.push_back(number_);
            }
        }
    }

    // A block of a kind the daemon never makes: all its rows are unexpected.
    void skip_block(std::vector<std::size_t>& unexpected) {
        unexpected.push_back(number_);
        // The header, already the current row, has opened one level. A row such as "elements = {
        // 1, 2 }" leaves the depth at 1, and the closing "}" brings it to 0 and is recorded as
        // well.
        std::ptrdiff_t depth = 1;
        while (depth > 0 && next()) {
            unexpected.push_back(number_);
            depth += brace_balance(row_);
        }
    }

    void read_set(std::string name) {
        ListedSet set;
        set.name = std::move(name);
        while (next()) {
            const auto t = trim(row_);
            if (t == "}") break;
            if (t.starts_with("typeof ")) {
                set.type = std::string(t.substr(7));
            } else if (t.starts_with("size ")) {
                // An unreadable size leaves the field empty, which declared_as() treats like a
                // missing size row.
                set.size = parse_number<std::uint64_t>(t.substr(5));
            } else if (t.starts_with("timeout ")) {
                set.timeout = parse_seconds(t.substr(8));
            } else if (t.starts_with("gc-interval ")) {
                set.gc_interval = parse_seconds(t.substr(12));
            } else if (t.starts_with("flags ")) {
                for (auto& flag : split_list(t.substr(6), ',')) set.flags.push_back(std::move(flag));
            } else if (t.starts_with("elements = {")) {
                read_elements(set, t.substr(12));
            } else {
                // This also catches a set declared with "type" instead of "typeof", so such a set
                // can never pass exactly_as().
                set.unexpected_rows.push_back(number_);
            }
        }
        table_.sets.push_back(std::move(set));
    }

    // nft continues a long element list over several rows; the list ends at "}".
    void read_elements(ListedSet& set, std::string_view first) {
        const auto start = number_;
        std::string text(first);
        // Stops at the row that ends the element list, leaving the set's own "}" for read_set().
        // If the rows run out first, what was gathered is still parsed.
        while (!trim(text).ends_with("}") && next()) {
            text += ' ';
            text += row_;
        }
        auto body = trim(text);
        if (body.ends_with("}")) body.remove_suffix(1);
        // Once the rows are joined, a bad entry can no longer be traced to its row, so every row
        // of the list is marked. The elements that could be read stay in the set.
        if (!parse_elements(body, set.elements))
            for (auto row = start; row <= number_; ++row) set.unexpected_rows.push_back(row);
    }

    void read_chain(std::string name) {
        ListedChain chain;
        chain.name = std::move(name);
        while (next()) {
            const auto t = trim(row_);
            if (t.empty()) continue;
            if (t == "}") break;
            // Only a row ahead of all rules can be the declaration; a later one starting with
            // "type " is kept as a rule, and so makes lists_as() fail.
            if (t.starts_with("type ") && chain.rules.empty() && !chain.declaration) {
                chain.declaration = parse_declaration(t);
                if (!chain.declaration) chain.unexpected_rows.push_back(number_);
                continue;
            }
            // A rule with a long anonymous set may continue over rows.
            const std::string_view first_row = row_;
            std::string whole(t);
            std::ptrdiff_t depth = brace_balance(t);
            // "tcp dport { 22," leaves a depth of 1, so the next row "80 }" is joined to it and
            // the two become one rule. Without this, the rule count and texts compared in
            // lists_as() would be wrong.
            while (depth > 0 && next()) {
                whole += ' ';
                whole += trim(row_);
                depth += brace_balance(row_);
            }
            // The handle stands at the end of the last row, so it can be stripped only after
            // joining. The text is a view into `whole` and is copied before that string goes away.
            const auto [text, handle] = strip_handle(whole);
            chain.rules.push_back({std::string(text), handle, std::string(first_row)});
        }
        table_.chains.push_back(std::move(chain));
    }

    std::vector<std::string_view> rows_;
    std::size_t index_ = 0;
    std::string_view row_;
    std::size_t number_ = 0;
    TableListing table_;
};

}  // namespace

// Compares the declaration alone; flags, elements and unexpected rows are left to exactly_as(). A
// timeout or interval that was not listed equals no wanted value.
bool ListedSet::declared_as(const SetParameters& wanted, Room room, std::string_view key) const {
    // nft lists no size row for a set of size 0.
    const auto listed = size.value_or(0);
    // Room::at_least accepts a larger set, such as one made with extra places for carried codes;
    // otherwise the size must match to the unit.
    const bool size_ok = room == Room::at_least ? listed >= wanted.size : listed == wanted.size;
    return type == key && size_ok && timeout == wanted.timeout && gc_interval == wanted.gc_interval;
}

bool ListedSet::exactly_as(const SetParameters& wanted, Room room, std::string_view key) const {
    if (!declared_as(wanted, room, key) || !flags.empty() || !unexpected_rows.empty()) return false;
    // A reuse set holds address and code, the others the code alone.
    return std::ranges::all_of(
        elements, [&](const ListedElement& e) { return e.source.has_value() == (key != ruleset::set_key); });
}

// The pointer leads into the `chains` vector, so adding or removing chains may invalidate it.
// After such a change reindex() must run before the next lookup.
const ListedChain* TableListing::chain(std::string_view name) const {
    const auto found = chain_index_.find(std::string(name));
    return found == chain_index_.end() ? nullptr : &chains[found->second];
}

// Lets the caller edit a chain in place. Its rules may change freely, but a new name is not found
// until reindex() has run.
ListedChain* TableListing::chain(std::string_view name) {
    const auto found = chain_index_.find(std::string(name));
    return found == chain_index_.end() ? nullptr : &chains[found->second];
}

const ListedSet* TableListing::set(std::string_view name) const {
    const auto found = set_index_.find(std::string(name));
    return found == set_index_.end() ? nullptr : &sets[found->second];
}

void TableListing::reindex() {
    // Cleared first, because emplace never overwrites and would otherwise keep stale positions.
    chain_index_.clear();
    set_index_.clear();
    // The first of two objects of one name wins, as a linear search would find it.
    for (std::size_t i = 0; i < chains.size(); ++i) chain_index_.emplace(chains[i].name, i);
    for (std::size_t i = 0; i < sets.size(); ++i) set_index_.emplace(sets[i].name, i);
}

// nft does not evaluate the chains of a table flagged dormant, so its rules have no effect even
// when they all list correctly.
bool TableListing::dormant() const { return std::ranges::find(flags, "dormant") != flags.end(); }

std::vector<std::size_t> TableListing::all_unexpected_rows() const {
    std::vector<std::size_t> rows = unexpected_rows;
    for (const auto& chain : chains)
        rows.insert(rows.end(), chain.unexpected_rows.begin(), chain.unexpected_rows.end());
    for (const auto& set : sets) rows.insert(rows.end(), set.unexpected_rows.begin(), set.unexpected_rows.end());
    // Rows were gathered by owner (table, chains, sets), so sorting restores the order of the
    // listing.
    std::ranges::sort(rows);
    return rows;
}

TableListing parse_table_listing(std::string_view listing) { return Parser(listing).run(); }

// The priority may match in either spelling: for `input`, both "filter + 20" and "20" are
// accepted.
bool declared_as(const ChainDeclaration& listed, const ruleset::BaseChain& wanted) {
    return listed.type == wanted.type && listed.hook == wanted.hook && listed.policy == wanted.policy &&
           (listed.priority == wanted.priority || listed.priority == wanted.numeric_priority);
}

// A port chain is reached by a jump and has no hook, so a declaration alone disqualifies it. Rules
// must agree in number and order; counter values are removed first, since they change with
// traffic.
bool lists_as(const ListedChain& chain, const std::vector<ruleset::Rule>& rules) {
    if (chain.declaration || !chain.unexpected_rows.empty() || chain.rules.size() != rules.size()) return false;
    for (std::size_t i = 0; i < rules.size(); ++i)
        if (without_counter_values(chain.rules[i].text) != rules[i].text) return false;
    return true;
}

// The two descriptions cannot both match, as the closed chain has a single rule and the guarded
// one several. A chain closed with the other verdict, or built for different reuse or log
// settings, comes out as `other`.
ChainState port_chain_state(const TableListing& table, const PortPlan& plan) {
    const auto* chain = table.chain(ruleset::port_chain_name(plan.port));
    if (chain == nullptr) return ChainState::missing;
    if (lists_as(*chain, ruleset::port_rules(plan))) return ChainState::normal;
    if (lists_as(*chain, ruleset::closed_rules(plan.verdict))) return ChainState::closed;
    return ChainState::other;
}

}  // namespace wicketry::nft
