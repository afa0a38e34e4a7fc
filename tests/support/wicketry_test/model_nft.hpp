/*
 * Every context the factory makes is a thin session onto one shared model, so several contexts see
 * the same table and draw on one handle counter. A buffer of changes is noted, split into
 * statements, and each statement is matched against a fixed list of patterns that edit the table.
 * The first statement to fail ends the buffer and puts back both the table and the counter.
 * Listings are rendered from the same state at the moment they are asked for. Sessions hold a
 * reference to the model, so it must outlive them and stay at its address.
 */
#pragma once
// An in-memory nft for the daemon's own command forms: it applies what the
// firewall sends to a model of table inet wicketry and lists the model back
// the way nft does (handles, whole seconds, counters filled in). A command it
// does not know fails the test, so every form the firewall sends is covered.
// Used to prove, without a kernel, that the commands derived from the ruleset
// description install what the expected listing describes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "nftables/context.hpp"

namespace wicketry::test_support {

class ModelNft {
public:
    nft::ContextFactory factory() {
        return [this]() -> Result<std::unique_ptr<nft::Context>> {
            return std::unique_ptr<nft::Context>(new Session(*this));
        };
    }

    // Every buffer run (one transaction each), and every statement applied,
    // in order, as the firewall wrote them.
    std::vector<std::string> buffers;
    // A statement is noted before it is tried, so a refused one stays here, as do those of a
    // buffer that was rolled back; statements after the refused one are absent.
    std::vector<std::string> statements;

    // The listing `nft -a -T list table inet wicketry` would print.
    std::optional<std::string> listing() const {
        // No table gives no text at all, which the session turns into an error; a table without
        // sets or chains still prints its two outer lines.
        if (!table_) return std::nullopt;
        std::string out = fmt::format("table inet wicketry {{ # handle {}\n", table_->handle);
        bool first = true;
        // Puts a blank line between blocks but none before the first, whether that is a set or a
        // chain.
        const auto gap = [&] {
            if (!first) out += "\n";
            first = false;
        };
        for (const auto& set : table_->sets) {
            gap();
            out += fmt::format(
                "\tset {} {{ # handle {}\n\t\ttypeof {}\n\t\tsize {}\n\t\ttimeout {}s\n\t\tgc-interval {}s\n", set.name,
                set.handle, set.key, set.size, set.timeout, set.gc_interval);
            // An empty set has no elements line at all, rather than an empty pair of braces.
            if (!set.elements.empty()) {
                out += "\t\telements = { ";
                // The model has no clock, so an element never ages: its remaining time is printed
                // as its full timeout, as in "7 timeout 30s expires 30s".
                for (std::size_t i = 0; i < set.elements.size(); ++i)
                    out += fmt::format("{}{} timeout {}s expires {}s", i ? ", " : "", set.elements[i].first,
                                       set.elements[i].second, set.elements[i].second);
                out += " }\n";
            }
            out += "\t}\n";
        }
        for (const auto& chain : table_->chains) {
            gap();
            out += fmt::format("\tchain {} {{ # handle {}\n", chain.name, chain.handle);
            if (chain.declaration) out += fmt::format("\t\t{}\n", *chain.declaration);
            for (const auto& rule : chain.rules) out += fmt::format("\t\t{} # handle {}\n", rule.text, rule.handle);
            out += "\t}\n";
        }
        return out + "}\n";
    }

private:
    struct Rule {
        std::string text;
        std::uint64_t handle;
    };
    // A chain added without braces has no declaration and lists only its rules.
    struct Chain {
        std::string name;
        std::optional<std::string> declaration;
        std::vector<Rule> rules;
        std::uint64_t handle;
    };
    // The field order matters: apply() fills the struct with a positional braced list, as it does
    // for chains and rules.
    struct Set {
        std::string name, key;
        std::uint64_t size, timeout, gc_interval, handle;
        // The element as listed ("CODE" or "ADDRESS . CODE") and its seconds.
        std::vector<std::pair<std::string, std::uint64_t>> elements;
    };
    // Holds everything by value, so a plain copy is a complete snapshot for undoing a buffer.
    struct Table {
        std::uint64_t handle;
        std::vector<Chain> chains;
        std::vector<Set> sets;
    };

    class Session final : public nft::Context {
    public:
        explicit Session(ModelNft& model) : model_(model) {}
        Result<std::string> run_command(std::string_view cmd) override {
            // The two queries must match to the letter and return before anything is noted; every
            // other text is treated as a buffer of changes.
            if (cmd == "list tables inet") return std::string(model_.table_ ? "table inet wicketry\n" : "");
            if (cmd == "list table inet wicketry") {
                if (auto text = model_.listing()) return *text;
                return fail(DaemonError::Nftables{"No such file or directory"});
            }
            model_.buffers.emplace_back(cmd);
            // A buffer is one transaction: all of it or none.
            auto copy = model_.table_;
            // The counter is restored too, so a failed buffer leaves no gap: if it gave a chain
            // handle 5 before failing, the next object created gets 5 again.
            const auto handles = model_.next_handle_;
            for (const auto& statement : split(cmd))
                if (auto done = model_.apply(statement); !done) {
                    model_.table_ = std::move(copy);
                    model_.next_handle_ = handles;
                    return fail(std::move(done.error()));
                }
            return std::string();
        }
        // Nothing to switch on: the listing prints handles and plain seconds in any case.
        void add_handle_output() override {}
        void add_numeric_time_output() override {}

    private:
        ModelNft& model_;
    };

    // Statements end at a ';' or a line feed outside braces.
    static std::vector<std::string> split(std::string_view buffer) {
        std::vector<std::string> out;
        std::string current;
        // Brace depth keeps the semicolons of a chain or set body from ending the statement: "add
        // chain … { type …; policy drop; }" stays whole, and only a separator at depth 0 cuts.
        int depth = 0;
        const auto flush = [&] {
            // Trims blanks and drops empty pieces, so a ';' followed by a line feed yields one
            // statement, not two.
            const auto first = current.find_first_not_of(" \t");
            if (first != std::string::npos)
                out.push_back(current.substr(first, current.find_last_not_of(" \t") - first + 1));
            current.clear();
        };
        for (const char c : buffer) {
            if (c == '{') ++depth;
            if (c == '}') --depth;
            if (depth == 0 && (c == ';' || c == '\n'))
                flush();
            else
                current += c;
        }
        // The last statement needs no separator after it.
        flush();
        return out;
    }

    static Result<void> missing() { return fail(DaemonError::Nftables{"No such file or directory"}); }

    // Null when the table or the chain is absent. The pointer leads into a vector, so it holds
    // only until a chain is added or erased.
    Chain* chain(const std::string& name) {
        if (!table_) return nullptr;
        const auto found = std::ranges::find(table_->chains, name, &Chain::name);
        return found == table_->chains.end() ? nullptr : &*found;
    }
    Set* set(const std::string& name) {
        if (!table_) return nullptr;
        const auto found = std::ranges::find(table_->sets, name, &Set::name);
        return found == table_->sets.end() ? nullptr : &*found;
    }

    // Patterns must match the whole statement, so an extra word makes it an unknown form. Names
    // and numbers come from the capture groups.
    Result<void> apply(const std::string& statement) {
        statements.push_back(statement);
        static const std::regex add_table(R"(add table inet wicketry)");
        static const std::regex delete_table(R"(delete table inet wicketry)");
        static const std::regex add_chain(R"(add chain inet wicketry (\S+)(?: \{ (type .*; policy \w+;) \})?)");
        static const std::regex flush_chain(R"(flush chain inet wicketry (\S+))");
        static const std::regex delete_chain(R"(delete chain inet wicketry (\S+))");
        static const std::regex add_rule(R"(add rule inet wicketry (\S+) (.+))");
        static const std::regex delete_rule(R"(delete rule inet wicketry (\S+) handle (\d+))");
        static const std::regex add_set(
            R"(add set inet wicketry (\S+) \{ typeof ([^;]+); size (\d+); timeout (\d+)s; gc-interval (\d+)s; \})");
        static const std::regex flush_set(R"(flush set inet wicketry (\S+))");
        static const std::regex delete_set(R"(delete set inet wicketry (\S+))");
        static const std::regex add_element(R"(add element inet wicketry (\S+) \{ (.+) \})");
        std::smatch m;
        if (std::regex_match(statement, add_table)) {
            // Adding a table that exists changes nothing and uses up no handle.
            if (!table_) table_ = Table{next_handle_++, {}, {}};
        } else if (std::regex_match(statement, delete_table)) {
            if (!table_) return missing();
            table_.reset();
        } else if (std::regex_match(statement, m, add_chain)) {
            if (!table_) return missing();
            // A chain added again keeps its rules, handle and first declaration.
            if (!chain(m[1]))
                table_->chains.push_back(
                    {m[1], m[2].matched ? std::optional<std::string>(m[2]) : std::nullopt, {}, next_handle_++});
        } else if (std::regex_match(statement, m, flush_chain)) {
            auto* c = chain(m[1]);
            if (!c) return missing();
            c->rules.clear();
        } else if (std::regex_match(statement, m, delete_chain)) {
            const auto* c = chain(m[1]);
            if (!c) return missing();
            // The kernel deletes a chain's own rules with it, but not a chain another rule jumps to.
            const auto jump = " jump " + std::string(m[1]);
            // Comparing the end of the rule, with the leading space, keeps a jump to "ab" from
            // counting as one to "b" or "a".
            const auto jumps_here = [&](const Rule& r) { return r.text.ends_with(jump); };
            const auto jumps_from = [&](const Chain& other) {
                return &other != c && std::ranges::any_of(other.rules, jumps_here);
            };
            if (std::ranges::any_of(table_->chains, jumps_from))
                return fail(DaemonError::Nftables{"Device or resource busy"});
            std::erase_if(table_->chains, [&](const Chain& c) { return c.name == m[1]; });
        } else if (std::regex_match(statement, m, delete_rule)) {
            auto* c = chain(m[1]);
            if (!c) return missing();
            const auto handle = std::stoull(m[2]);
            // Only the named chain is searched, so a handle that belongs to another chain counts
            // as missing.
            if (std::erase_if(c->rules, [&](const Rule& r) { return r.handle == handle; }) == 0) return missing();
        } else if (std::regex_match(statement, m, add_rule)) {
            auto* c = chain(m[1]);
            if (!c) return missing();
            // Sets must exist before a rule names them, so within a buffer they have to be added
            // first.
            for (const auto& name : referenced_sets(m[2]))
                if (!set(name)) return missing();
            // nft lists a bare counter with the values it has counted.
            static const std::regex counter(R"(\bcounter\b)");
            // For example "counter drop" is stored as "counter packets 0 bytes 0 drop".
            c->rules.push_back(
                {std::regex_replace(std::string(m[2]), counter, "counter packets 0 bytes 0"), next_handle_++});
        } else if (std::regex_match(statement, m, add_set)) {
            if (!table_) return missing();
            // Unlike a table or a chain, a set added twice is an error, which undoes the whole
            // buffer.
            if (set(m[1])) return fail(DaemonError::Nftables{"File exists"});
            table_->sets.push_back(
                {m[1], m[2], std::stoull(m[3]), std::stoull(m[4]), std::stoull(m[5]), next_handle_++, {}});
        } else if (std::regex_match(statement, m, flush_set)) {
            auto* s = set(m[1]);
            if (!s) return missing();
            s->elements.clear();
        } else if (std::regex_match(statement, m, delete_set)) {
            if (!set(m[1])) return missing();
            // A set still named by a rule cannot go, so its rules must be deleted or flushed
            // earlier, at the latest in the same buffer.
            for (const auto& c : table_->chains)
                for (const auto& r : c.rules)
                    if (std::ranges::count(referenced_sets(r.text), std::string(m[1])) > 0)
                        return fail(DaemonError::Nftables{"Device or resource busy"});
            std::erase_if(table_->sets, [&](const Set& s) { return s.name == m[1]; });
        } else if (std::regex_match(statement, m, add_element)) {
            auto* s = set(m[1]);
            if (!s) return missing();
            static const std::regex element(R"(((?:[0-9a-fA-F:.]+ \. )?\d+) timeout (\d+)s)");
            const std::string entries = m[2];
            for (auto it = std::sregex_iterator(entries.begin(), entries.end(), element); it != std::sregex_iterator();
                 ++it)
                s->elements.emplace_back((*it)[1], std::stoull((*it)[2]));
        } else {
            // ADD_FAILURE marks the test failed but does not stop it, so an error is returned as
            // well and the buffer is undone.
            ADD_FAILURE() << "a command form the model does not know: " << statement;
            return fail(DaemonError::Nftables{"syntax error"});
        }
        return {};
    }

    // Gives the name after each '@', once per mention; callers only ask whether a name occurs.
    static std::vector<std::string> referenced_sets(const std::string& rule) {
        static const std::regex reference(R"(@(\w+))");
        std::vector<std::string> names;
        for (auto it = std::sregex_iterator(rule.begin(), rule.end(), reference); it != std::sregex_iterator(); ++it)
            names.push_back((*it)[1]);
        return names;
    }

    std::optional<Table> table_;
    // One counter serves tables, chains, rules and sets, and deleting an object does not free its
    // number.
    std::uint64_t next_handle_ = 1;
};

}  // namespace wicketry::test_support
