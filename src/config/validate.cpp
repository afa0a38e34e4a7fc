// Checking a read configuration: ranges, keys, and a key source for every port.
#include "config/validate.hpp"

namespace wicketry::config {
namespace {

// Values of more digits are left out of a report: an all-digit key pasted
// unquoted under period: would otherwise be printed (see yaml::may_show).
constexpr std::uint64_t largest_shown_value = 999'999'999'999'999;

// The bounds travel as floating-point numbers, the offending value as read.
FieldError range_error(std::optional<std::uint64_t> min, std::uint64_t max, std::uint64_t value) {
    FieldError error{"range", {}};
    if (min) error.params.emplace_back("min", static_cast<double>(*min));
    error.params.emplace_back("max", static_cast<double>(max));
    if (value <= largest_shown_value) error.params.emplace_back("value", value);
    return error;
}

std::expected<void, ValidationReport> unless_empty(ValidationReport report) {
    if (report.empty()) return {};
    return std::unexpected(std::move(report));
}

}  // namespace

std::expected<void, ValidationReport> validate(const PskPortConfig& psk) {
    ValidationReport report;
    if (const auto* single = std::get_if<PskPortConfig::Single>(&psk.value)) {
        if (single->psk.empty()) report.add_field_error("psk string", FieldError{"Empty PSK value", {}});
    } else {
        for (const auto& key : std::get<PskPortConfig::List>(psk.value).psks)
            if (key.empty()) report.add_field_error("psk list", FieldError{"Empty PSK value", {}});
    }
    return unless_empty(std::move(report));
}

std::expected<void, ValidationReport> validate(const PortConfig& port) {
    ValidationReport report;
    if (port.period && (*port.period < min_period || *port.period > max_period))
        report.add_field_error("period", range_error(min_period, max_period, *port.period));
    if (port.tolerance && *port.tolerance > max_tolerance)
        report.add_field_error("tolerance", range_error(std::nullopt, max_tolerance, *port.tolerance));
    if (port.psk)
        if (auto psk = validate(*port.psk); !psk) report.add_nested("psk", std::move(psk.error()));
    return unless_empty(std::move(report));
}

std::expected<void, ValidationReport> validate(const Config& config) {
    ValidationReport report;

    // A global key covers every port, even an empty one (that is reported below).
    if (!config.global || !config.global->psk) {
        std::vector<std::uint16_t> uncovered;
        for (const auto& [number, port] : config.ports)
            if (!port.psk) uncovered.push_back(number);
        if (!uncovered.empty())
            report.add_field_error("__all__", FieldError{"Missing psk for ports", {{"ports", std::move(uncovered)}}});
    }

    std::size_t position = 0;
    for (const auto& [number, port] : config.ports) {
        if (auto checked = validate(port); !checked) report.add_position("ports", position, std::move(checked.error()));
        ++position;
    }

    if (config.global)
        if (auto global = validate(*config.global); !global) report.add_nested("global", std::move(global.error()));

    return unless_empty(std::move(report));
}

}  // namespace wicketry::config
