// What is in force, as text for the file beside the lock and read back from it.
#include "install/in_force.hpp"

#include <charconv>
#include <limits>

#include <fmt/format.h>

namespace wicketry::install {
namespace {

// Builds the record of the settings a daemon has in force, writes it as lines of words and parses
// it back. A record starts from a configuration, in which each key is replaced by a fingerprint,
// and a parsed port can be turned back into configuration form. Writer and parser both walk
// config::settings_table, so the order of that table is part of the format, and a change to one
// side needs the same change in the other.
constexpr std::string_view header = "wicketry-nftables in force 1\n";

// Keeps the text on one line, since a raw newline would end the record's line early. The backslash
// is doubled so that a path holding a backslash followed by the letter n is not read back as a
// newline.
std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string_view bool_word(bool value) { return value ? "true" : "false"; }
std::string_view verdict_word(nft::Verdict verdict) { return verdict == nft::Verdict::reject ? "reject" : "drop"; }

// Reads the text line by line, each line as words.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const { return text_.empty(); }
    bool next_starts_with(std::string_view prefix) const { return text_.starts_with(prefix); }
    std::size_t line_number() const { return line_; }

    // The next line without its '\n'; false when none is complete.
    bool line(std::string_view& out) {
        // A last line without its newline counts as incomplete and stays unread, so a number cut
        // in half is never taken for a whole one.
        const auto end = text_.find('\n');
        if (end == std::string_view::npos) return false;
        out = text_.substr(0, end);
        text_.remove_prefix(end + 1);
        ++line_;
        return true;
    }

private:
    // The part not yet read. It is a view, as are the lines handed out, so the caller's text must
    // outlive them.
    std::string_view text_;
    // Goes up only after a complete line was taken, so an error about a missing line names the
    // last one that was read.
    std::size_t line_ = 1;  // the header
};

// Takes the word and the one space after it: "port 22" gives "port" and leaves "22". Two spaces in
// a row make the next word empty, which is refused.
bool word(std::string_view& line, std::string_view& out) {
    if (line.empty()) return false;
    const auto end = line.find(' ');
    out = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end + 1);
    return !out.empty();
}

// The field's name as the next word.
bool field(std::string_view& line, std::string_view name) {
    // The word is consumed even when it does not match, so a caller must give up the line on
    // false; optional names are tested with peek first.
    std::string_view got;
    return word(line, got) && got == name;
}

template <class T>
bool number(std::string_view& line, T& value) {
    std::string_view text;
    if (!word(line, text)) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both checks are needed: from_chars stops quietly at the first character that is no digit, so
    // "22x" is caught by the end test, while 70000 for a 16-bit value is caught by the error.
    return error == std::errc() && end == text.data() + text.size();
}

bool boolean(std::string_view& line, bool& value) {
    std::string_view text;
    if (!word(line, text) || (text != "true" && text != "false")) return false;
    value = text == "true";
    return true;
}

// Undoes escaped(). It appends, so `out` must start empty, and on false it may hold part of the
// text.
bool unescape(std::string_view text, std::string& out) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // Steps on to the escaped character; a lone backslash at the end has none and is refused.
        if (++i == text.size()) return false;
        if (text[i] == '\\')
            out += '\\';
        else if (text[i] == 'n')
            out += '\n';
        else
            return false;
    }
    return true;
}

// A setting of the whole table has a line of its own too, where the first
// records had one.
bool table_line(const config::Switch& setting) {
    return setting.scope == config::Scope::table && setting.in_force == config::InForceWord::fixed;
}

// The next word, without taking it.
std::string_view peek(std::string_view line) { return line.substr(0, line.find(' ')); }

// Reads one line such as "port 22 period 30 tolerance 1 verdict drop", then the fixed settings,
// the key count with that many fingerprints, and last the settings that are on. On false `port`
// may be partly filled, so it must be thrown away.
bool port_line(std::string_view line, InForcePort& port) {
    std::string_view verdict;
    std::size_t keys = 0;
    if (!(field(line, "port") && number(line, port.port) && field(line, "period") && number(line, port.period) &&
          field(line, "tolerance") && number(line, port.tolerance) && field(line, "verdict") && word(line, verdict)))
        return false;
    if (verdict != "drop" && verdict != "reject") return false;
    port.verdict = verdict == "reject" ? nft::Verdict::reject : nft::Verdict::drop;
    for (const auto& setting : config::settings_table)
        if (setting.in_force == config::InForceWord::fixed &&
            !(field(line, setting.name) && boolean(line, port.switches.*setting.resolved)))
            return false;
    if (!(field(line, "keys") && number(line, keys))) return false;
    // The count tells where the fingerprints end and the optional names begin. Nothing is reserved
    // from it: a count larger than the line holds fails at the first missing number.
    for (std::size_t i = 0; i < keys; ++i)
        if (!number(line, port.fingerprints.emplace_back())) return false;
    // Each named at most once, in the table's order; an unnamed one is off.
    for (const auto& setting : config::settings_table)
        if (setting.in_force == config::InForceWord::when_on && peek(line) == setting.name &&
            !(field(line, setting.name) && boolean(line, port.switches.*setting.resolved)))
            return false;
    // A name that is unknown, repeated or out of the table's order was not consumed above, so it
    // is still here and the line is refused.
    return line.empty();
}

}  // namespace

// The code for sequence 0 serves as the fingerprint. Port and period go into it along with the
// key, so fingerprints are comparable only between records that agree on both.
KnockCode key_fingerprint(std::string_view key, std::uint16_t port, std::uint64_t period) {
    return SequenceMac::create(key, port, period).sequence_at(0);
}

InForce in_force(const config::Config& config, std::string version, std::uint64_t pid, std::string config_path) {
    InForce result{std::move(version),
                   pid,
                   std::move(config_path),
                   config::leave_policy(config),
                   std::string(nft::per_port_layout().name()),
                   config::table_switches(config),
                   {}};
    for (const auto& settings : config::resolve_ports(config)) {
        InForcePort port{settings.port,
                         settings.period,
                         settings.tolerance,
                         settings.reject ? nft::Verdict::reject : nft::Verdict::drop,
                         {},
                         settings.switches};
        for (const auto& key : settings.keys)
            port.fingerprints.push_back(key_fingerprint(key, settings.port, settings.period));
        result.ports.push_back(std::move(port));
    }
    return result;
}

config::PortSettings port_settings(const InForcePort& port) {
    config::PortSettings settings;
    settings.port = port.port;
    // Only the number of keys survives: three fingerprints give a list of three strings, right for
    // counting but useless for computing codes.
    settings.keys.assign(port.fingerprints.size(), std::string());
    settings.has_key_source = true;
    settings.period = port.period;
    settings.tolerance = port.tolerance;
    settings.reject = port.verdict == nft::Verdict::reject;
    settings.switches = port.switches;
    return settings;
}

std::string format_in_force(const InForce& in_force) {
    std::string text(header);
    // Version and layout are written as they are and read back as one word each, so neither may be
    // empty or hold a space or newline. The path is escaped and may hold spaces, as it takes the
    // rest of its line.
    text += fmt::format("version {}\npid {}\nconfig {}\nleave_policy {}\nlayout {}\n", in_force.version, in_force.pid,
                        escaped(in_force.config_path), bool_word(in_force.leave_policy), in_force.layout);
    for (const auto& setting : config::settings_table)
        if (table_line(setting))
            text += fmt::format("{} {}\n", setting.name, bool_word(in_force.switches.*setting.resolved));
    for (const auto& port : in_force.ports) {
        text += fmt::format("port {} period {} tolerance {} verdict {}", port.port, port.period, port.tolerance,
                            verdict_word(port.verdict));
        for (const auto& setting : config::settings_table)
            if (setting.in_force == config::InForceWord::fixed)
                text += fmt::format(" {} {}", setting.name, bool_word(port.switches.*setting.resolved));
        text += fmt::format(" keys {}", port.fingerprints.size());
        for (const auto fingerprint : port.fingerprints) text += fmt::format(" {}", fingerprint);
        // Written only when on, after the fingerprints, so that a port using none of these
        // settings has a line ending with its last fingerprint.
        for (const auto& setting : config::settings_table)
            if (setting.in_force == config::InForceWord::when_on && port.switches.*setting.resolved)
                text += fmt::format(" {} true", setting.name);
        text += '\n';
    }
    // The count at the end tells a complete text from a cut one.
    text += fmt::format("end {}\n", in_force.ports.size());
    return text;
}

std::expected<InForce, std::string> parse_in_force(std::string_view text) {
    // The header includes the format's number and its newline, so a text of another format is
    // refused before any line is read.
    if (!text.starts_with(header)) return std::unexpected("unknown format");
    Reader reader(text.substr(header.size()));
    // Holds the reader by reference, so the line number is the one reached when the error is made.
    const auto bad = [&reader] { return std::unexpected(fmt::format("line {} is malformed", reader.line_number())); };
    InForce result;
    std::string_view line;
    std::string_view version;
    if (!reader.line(line) || !field(line, "version") || !word(line, version) || !line.empty()) return bad();
    result.version = version;
    if (!reader.line(line) || !field(line, "pid") || !number(line, result.pid) || !line.empty()) return bad();
    // There is no test for leftover words here, because unescape takes the whole rest of the line
    // as the path.
    if (!reader.line(line) || !field(line, "config") || !unescape(line, result.config_path)) return bad();
    if (!reader.line(line) || !field(line, "leave_policy") || !boolean(line, result.leave_policy) || !line.empty())
        return bad();
    // A daemon that predates the line installed the per-port layout, the default.
    if (reader.next_starts_with("layout ")) {
        std::string_view layout;
        if (!reader.line(line) || !field(line, "layout") || !word(line, layout) || !line.empty()) return bad();
        result.layout = layout;
    }
    for (const auto& setting : config::settings_table)
        if (table_line(setting) && (!reader.line(line) || !field(line, setting.name) ||
                                    !boolean(line, result.switches.*setting.resolved) || !line.empty()))
            return bad();
    while (reader.line(line)) {
        if (line.starts_with("end ")) {
            std::size_t count = 0;
            // Two port lines followed by "end 3" are refused, and so is anything after the end
            // line.
            if (!field(line, "end") || !number(line, count) || !line.empty() || count != result.ports.size() ||
                !reader.at_end())
                return bad();
            return result;
        }
        if (!port_line(line, result.ports.emplace_back())) return bad();
    }
    // Reached when the lines run out before a complete end line, even if every port line so far
    // was well formed.
    return std::unexpected("the text is cut short");
}

}  // namespace wicketry::install
