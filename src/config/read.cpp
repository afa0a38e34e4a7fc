// Mapping a document's nodes onto the configuration model, field by field.
#include "config/read.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <span>

#include <fmt/format.h>

#include "config/document.hpp"
#include "config/scalar.hpp"

namespace wicketry::config {
namespace {

using yaml::Document;
using yaml::Node;
using yaml::NodeId;
using yaml::NodeKind;
using yaml::ScalarType;

// Turns a parsed YAML node tree into a Config, or into one YamlError with the path and, where one
// node is to blame, its position. read_config parses the bytes and gives the root to a Reader,
// whose methods descend from the document to sections and then to single values, handing down node
// ids and the dotted path for messages. Mappings go through fields and sequences through
// positions; both call back into the same switch by field index, so the named and positional forms
// agree. The whole descent shares one work count, and a failure in it unwinds as ReadFailure to
// read_config.
constexpr std::string_view expect_config = "struct Config";
constexpr std::string_view expect_port_config = "struct PortConfig";
constexpr std::string_view expect_map = "a map";
constexpr std::string_view expect_port = "a port number from 0 to 65535";
constexpr std::string_view expect_u64 = "an unsigned 64-bit integer";
constexpr std::string_view expect_bool = "a boolean";
constexpr std::string_view psk_mismatch = "data did not match any variant of untagged enum PskPortConfig";
constexpr std::string_view quote_keys = "quote keys: an unquoted all-digit key is a number to YAML, not a string";

// Carries the first problem from deep inside the reader to read_config; it
// never leaves this file.
struct ReadFailure {
    YamlError error;
};

// The settings of settings_table that a section of `scope` may set, in the table's order.
template <Scope scope>
constexpr auto settings_in = [] {
    // The length is counted with the same scope test as the loop below, so `at` cannot run past
    // the end and no pointer stays null. With the three rows of settings_table, Scope::table gives
    // one entry and Scope::port two.
    std::array<const Switch*, std::ranges::count(settings_table, scope, &Switch::scope)> in{};
    auto at = in.begin();
    // Rows are taken by reference because their addresses are kept; the address of a loop copy
    // would dangle.
    for (const auto& setting : settings_table)
        if (setting.scope == scope) *at++ = &setting;
    return in;
}();

// The fields of a section: its own, then its settings.
template <Scope scope, std::size_t N>
constexpr auto with_settings(const std::array<std::string_view, N>& own) {
    // Own names come first, so an index of N or more minus N is the setting's place in
    // settings_in. For a port section N is 4: guard_forwarded is field 4, entry 0, and
    // reuse_from_source is field 5, entry 1.
    std::array<std::string_view, N + settings_in<scope>.size()> names{};
    auto at = std::ranges::copy(own, names.begin()).out;
    for (const auto* setting : settings_in<scope>) *at++ = setting->name;
    return names;
}

// No two fields of a section share a name: `fields` would read only the first.
constexpr bool distinct(std::span<const std::string_view> names) {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (std::ranges::count(names, names[i]) != 1) return false;
    return true;
}

// "ports.22.period" and the like: where in the document a value sits.
std::string child_path(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}

// Holds the state of a single read. The document is kept by reference and must outlive the reader;
// either list pointer may be null when nobody wants the findings. noted_ and work_ are not reset,
// so each document needs a reader of its own.
class Reader {
public:
    Reader(const Document& document, std::vector<UnknownField>* unknown, std::vector<RepeatedPort>* repeated)
        : document_(document), unknown_(unknown), repeated_(repeated) {}

    // A root that is neither a mapping nor a sequence, null included, is a type error. The path is
    // empty here, so the message has no prefix.
    Config config(NodeId id) {
        const Node& n = node(id);
        if (n.kind == NodeKind::Mapping) return config_from_mapping(n);
        if (n.kind == NodeKind::Sequence) return config_from_sequence(n);
        section_type_error(n, "", expect_config);
    }

private:
    // Each call costs one unit, so a section reached through several aliases is paid for on every
    // walk. Take nodes through here unless they were already counted. The id must be a valid index
    // into the document's nodes.
    const Node& node(NodeId id) {
        spend(1);
        return document_.nodes[id];
    }

    // The sum is compared after adding, so a total of exactly max_read_work still passes and one
    // unit more fails. The error carries no position, since the total belongs to no single node.
    void spend(std::uint64_t work) {
        work_ += work;
        if (work_ > max_read_work)
            throw ReadFailure{YamlError{"the document grows too large through aliases", std::nullopt, std::nullopt}};
    }

    [[noreturn]] static void fail(const Node& at, const std::string& path, std::string_view message,
                                  std::optional<std::string> note = std::nullopt) {
        std::string text = path.empty() ? std::string(message) : fmt::format("{}: {}", path, message);
        throw ReadFailure{YamlError{std::move(text), at.line, at.column, std::move(note)}};
    }

    // `psk` holds `culprit` where a string belongs; a number there is most
    // likely an all-digit key written without quotes.
    [[noreturn]] static void psk_error(const Node& at, const Node& culprit, const std::string& path) {
        // The type is judged on `culprit`, but the position reported is that of `at`: for a bad
        // item in a list, the error points at the list. `psk: 12345678` gets the note about
        // quotes, `psk: true` does not.
        const auto type = yaml::scalar_type(culprit);
        const bool number = type == ScalarType::Int || type == ScalarType::Float;
        fail(at, path, psk_mismatch, number ? std::optional<std::string>(quote_keys) : std::nullopt);
    }

    [[noreturn]] static void type_error(const Node& at, const std::string& path, std::string_view expected) {
        fail(at, path, fmt::format("invalid type: {}, expected {}", yaml::describe(at), expected));
    }

    // Where a section belongs, a lone string is most likely a key typed one
    // level too high (`8080: "KEY"`): the message gives its length, never
    // its text, since it goes to the log and to the checker's output.
    [[noreturn]] static void section_type_error(const Node& at, const std::string& path, std::string_view expected) {
        // Only strings take the length form below, even those describe would print: "abc" becomes
        // "string of 3 bytes".
        if (yaml::scalar_type(at) != ScalarType::String) type_error(at, path, expected);
        fail(at, path, fmt::format("invalid type: string of {} bytes, expected {}", at.value.size(), expected));
    }

    // For a node of the right type whose value does not fit. Port 70000 gives "ports: invalid
    // value: integer `70000`, expected a port number from 0 to 65535".
    [[noreturn]] static void value_error(const Node& at, const std::string& path, std::string_view expected) {
        fail(at, path, fmt::format("invalid value: {}, expected {}", yaml::describe(at), expected));
    }

    // Walks a mapping's entries in order, handing each value whose key names
    // one of `names` to `read`; other keys are noted and ignored, a repeated
    // field fails. Tells which fields were present.
    template <std::size_t N, class Read>
    std::array<bool, N> fields(const Node& mapping, const std::string& path,
                               const std::array<std::string_view, N>& names, Read&& read) {
        std::array<bool, N> seen{};
        // Children alternate key and value, so one entry is the pair i and i + 1. Testing i + 1
        // keeps an empty mapping, where size() - 1 would wrap, from being read.
        for (std::size_t i = 0; i + 1 < mapping.children.size(); i += 2) {
            const Node& key = node(mapping.children[i]);
            // A key that is null or a collection has no text to compare, so its entry is passed
            // over without a note.
            if (key.kind != NodeKind::Scalar) continue;
            // Only the key's text is compared, not its style or tag, and case matters: `Period` is
            // unknown here.
            const auto known = std::find(names.begin(), names.end(), key.value);
            if (known == names.end()) {
                note_unknown(key, mapping.children[i], path, names);
                continue;
            }
            const auto f = static_cast<std::size_t>(known - names.begin());
            if (seen[f]) fail(key, path, fmt::format("duplicate field `{}`", names[f]));
            seen[f] = true;
            read(f, mapping.children[i + 1]);
        }
        return seen;
    }

    // Once per key node: aliases may walk the same section many times.
    void note_unknown(const Node& key, NodeId id, const std::string& path, std::span<const std::string_view> names) {
        // The null test comes first, so nothing is remembered when there is no list to fill. A
        // section shared by ports 22 and 443 is noted under the path walked first.
        if (unknown_ == nullptr || !noted_.insert(id).second) return;
        unknown_->push_back(UnknownField{path, key.value, key.line, key.column, closest_field(key.value, names)});
    }

    // The positional form: reads the values that are there, then insists on
    // exactly `N` of them.
    template <std::size_t N, class Read>
    void positions(const Node& sequence, const std::string& path, std::string_view record, Read&& read) {
        const std::size_t count = sequence.children.size();
        // The bound keeps `i` below N, so surplus elements are not read and a setting's index is
        // never passed. A bad value is reported before a wrong length. A port section of two good
        // values fails afterwards with "invalid length 2, expected struct PortConfig with 4
        // elements".
        for (std::size_t i = 0; i < std::min(count, N); ++i) read(i, sequence.children[i]);
        if (count < N)
            fail(sequence, path, fmt::format("invalid length {}, expected {} with {} elements", count, record, N));
        if (count > N)
            fail(sequence, path, fmt::format("invalid length {}, expected sequence of {} elements", count, N));
    }

    // The first three also make the positional form; the settings have a name only.
    static constexpr std::size_t config_own = 3;
    // The order is a contract with the cases of config_field: 0 to 2 are the names written here,
    // and 3 is log_knocks, which its default case handles.
    static constexpr auto config_fields =
        with_settings<Scope::table>(std::array<std::string_view, config_own>{"ports", "global", "leave_policy"});
    // The first four also make the positional form; the settings have a name only.
    static constexpr std::size_t port_own = 4;
    // The first four must match cases 0 to 3 of port_field. Their order is also that of the
    // positional form, so moving one changes what existing files mean.
    static constexpr auto port_fields =
        with_settings<Scope::port>(std::array<std::string_view, port_own>{"psk", "period", "tolerance", "reject"});
    static_assert(distinct(config_fields) && distinct(port_fields), "a setting's name is taken");

    void config_field(Config& config, std::size_t field, NodeId value) {
        switch (field) {
            case 0:
                config.ports = ports(value);
                break;
            case 1:
                config.global = optional_port_config(value, "global");
                break;
            case 2:
                config.leave_policy = optional_bool(value, "leave_policy");
                break;
            default: {
                // Undoes the offset of with_settings: field 3 minus config_own is entry 0,
                // log_knocks. `written` is a pointer to member that picks the switch to set, so a
                // new table row needs no new case.
                const auto& setting = *settings_in<Scope::table>[field - config_own];
                config.switches.*setting.written = optional_bool(value, std::string(setting.name));
                break;
            }
        }
    }

    Config config_from_mapping(const Node& mapping) {
        Config config;
        const auto seen =
            fields(mapping, "", config_fields, [&](std::size_t f, NodeId value) { config_field(config, f, value); });
        // Presence of the key is what counts: `ports: {}` passes with an empty map, while a null
        // `ports` has already failed in ports().
        if (!seen[0]) fail(mapping, "", "missing field `ports`");
        return config;
    }

    Config config_from_sequence(const Node& sequence) {
        Config config;
        // No check for `ports` is needed, since positions fails unless all three values are there.
        // A null in second or third place reads as unset.
        positions<config_own>(sequence, "", expect_config,
                              [&](std::size_t f, NodeId value) { config_field(config, f, value); });
        return config;
    }

    std::map<std::uint16_t, PortConfig> ports(NodeId id) {
        const Node& n = node(id);
        const std::string path = "ports";
        if (n.kind != NodeKind::Mapping) section_type_error(n, path, expect_map);
        std::map<std::uint16_t, PortConfig> result;
        // Keyed by port number like the result, so `22` and `022` share an entry and the loop at
        // the end reports in port order.
        std::map<std::uint16_t, std::vector<RepeatedPort::Place>> places;
        for (std::size_t i = 0; i + 1 < n.children.size(); i += 2) {
            const std::uint16_t number = port_number(n.children[i], path);
            const Node& key = document_.nodes[n.children[i]];  // port_number counted it
            places[number].push_back({key.line, key.column});
            // A port listed again replaces its earlier section.
            result.insert_or_assign(number, port_config(n.children[i + 1], child_path(path, std::to_string(number))));
        }
        if (repeated_ != nullptr)
            for (auto& [number, seen] : places)
                if (seen.size() > 1) repeated_->push_back(RepeatedPort{number, std::move(seen)});
        return result;
    }

    std::uint16_t port_number(NodeId id, const std::string& path) {
        const Node& key = node(id);
        if (yaml::scalar_type(key) != ScalarType::Int) type_error(key, path, expect_port);
        // A scalar can be an Int and still not be plain digits: `0x16` and `-1` pass the type
        // check, get no value here and fail as invalid values. 65535 passes, 65536 does not, so
        // the cast below loses nothing.
        const auto value = yaml::parse_decimal(key.value);
        if (!value || *value > 65535) value_error(key, path, expect_port);
        return static_cast<std::uint16_t>(*value);
    }

    std::optional<PortConfig> optional_port_config(NodeId id, const std::string& path) {
        // Null means no section here, whereas a null section under `ports` goes straight to
        // port_config and is an error. A present section is counted twice, here and in
        // port_config.
        if (node(id).kind == NodeKind::Null) return std::nullopt;
        return port_config(id, path);
    }

    PortConfig port_config(NodeId id, const std::string& path) {
        const Node& n = node(id);
        // No field of a section is required, so what fields returns is dropped, and `22: {}`
        // leaves the port as default-made.
        PortConfig port;
        const auto read = [&](std::size_t field, NodeId value) { port_field(port, field, value, path); };
        if (n.kind == NodeKind::Mapping)
            fields(n, path, port_fields, read);
        else if (n.kind == NodeKind::Sequence)
            positions<port_own>(n, path, expect_port_config, read);
        else
            section_type_error(n, path, expect_port_config);
        return port;
    }

    void port_field(PortConfig& port, std::size_t field, NodeId value, const std::string& path) {
        switch (field) {
            case 0:
                port.psk = psk(value, child_path(path, "psk"));
                break;
            case 1:
                port.period = optional_u64(value, child_path(path, "period"));
                break;
            case 2:
                port.tolerance = optional_u64(value, child_path(path, "tolerance"));
                break;
            case 3:
                port.reject = optional_bool(value, child_path(path, "reject"));
                break;
            default: {
                const auto& setting = *settings_in<Scope::port>[field - port_own];
                port.switches.*setting.written = optional_bool(value, child_path(path, setting.name));
                break;
            }
        }
    }

    std::optional<PskPortConfig> psk(NodeId id, const std::string& path) {
        const Node& n = node(id);
        if (n.kind == NodeKind::Null) return std::nullopt;
        if (yaml::scalar_type(n) == ScalarType::String) {
            // String bytes are charged on top of the node itself, so a 44-byte key costs 45 units
            // each time an alias leads to it.
            spend(n.value.size());
            return PskPortConfig{PskPortConfig::Single{n.value}};
        }
        if (n.kind != NodeKind::Sequence) psk_error(n, n, path);
        PskPortConfig::List list;
        for (const NodeId item_id : n.children) {
            const Node& item = node(item_id);
            // One item that is not a string, null included, fails the whole list. An empty
            // sequence gives an empty list, which stays distinct from an unset psk.
            if (yaml::scalar_type(item) != ScalarType::String) psk_error(n, item, path);
            spend(item.value.size());
            list.psks.push_back(item.value);
        }
        return PskPortConfig{std::move(list)};
    }

    std::optional<std::uint64_t> optional_u64(NodeId id, const std::string& path) {
        const Node& n = node(id);
        switch (yaml::scalar_type(n)) {
            case ScalarType::Null:
                return std::nullopt;
            case ScalarType::Int:
                // `+5`, `0x10` and numbers beyond 64 bits are of type Int but have no value here,
                // so they end in value_error. That call does not return, so control cannot fall
                // into the default case.
                if (const auto value = yaml::parse_decimal(n.value)) return value;
                value_error(n, path, expect_u64);
            default:
                type_error(n, path, expect_u64);
        }
    }

    std::optional<bool> optional_bool(NodeId id, const std::string& path) {
        const Node& n = node(id);
        switch (yaml::scalar_type(n)) {
            case ScalarType::Null:
                return std::nullopt;
            case ScalarType::Bool:
                // scalar_type gives Bool only to plain `true` and `false`, so any other text at
                // this point is `false`.
                return n.value == "true";
            default:
                type_error(n, path, expect_bool);
        }
    }

    const Document& document_;
    std::vector<UnknownField>* unknown_;
    std::vector<RepeatedPort>* repeated_;
    std::set<NodeId> noted_;
    std::uint64_t work_ = 0;
};

}  // namespace

std::expected<Config, YamlError> read_config(std::string_view bytes, std::vector<UnknownField>* unknown,
                                             std::vector<RepeatedPort>* repeated) {
    const auto parsed = yaml::parse_document(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    try {
        // Findings gather in local lists and move out only after the whole read has succeeded, so
        // a failure leaves the caller's lists untouched. On success they replace whatever those
        // lists held.
        std::vector<UnknownField> found;
        std::vector<RepeatedPort> listed_again;
        auto config = Reader(*parsed, &found, &listed_again).config(parsed->root);
        if (unknown) *unknown = std::move(found);
        if (repeated) *repeated = std::move(listed_again);
        return config;
    } catch (const ReadFailure& failure) {
        return std::unexpected(failure.error);
    }
}

}  // namespace wicketry::config
