#include "main/main_loop.hpp"

#include <time.h>

#include <cerrno>
#include <iostream>

#include <wicketry/mac.hpp>

#include "base/log.hpp"
#include "config/load.hpp"
#include "main/signals.hpp"

namespace wicketry {

void sleep_to_next_second() {
    const auto r = static_cast<std::uint64_t>(epoch_millis() % 1000);
    const std::uint64_t millis = 1000 - r;
    timespec left{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000 * 1'000'000)};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
}

namespace {

// After a failed reload under leave_policy, the ports that only the previous
// configuration protects are closed as well. Deleting the table here (what the
// previous configuration's own policy might say) would open the ports that
// were just closed.
config::Config closing_leftovers(const config::Config& previous, const config::Config& failed) {
    config::Config leftovers = previous;
    leftovers.leave_policy = true;
    std::erase_if(leftovers.ports, [&](const auto& entry) { return failed.ports.contains(entry.first); });
    return leftovers;
}

}  // namespace

LoopEnvironment LoopEnvironment::real() {
    return {
        [] { return wicketry::epoch_seconds(); }, [] { wicketry::sleep_to_next_second(); },
        [] { return signals::exit_requested(); }, [] { return signals::reload_requested(); },
        [] { signals::clear_reload_request(); }, {},
    };
}

MainLoop::MainLoop(nft::Firewall& firewall, std::string config_path, config::Config config, KeyGenerators generators,
                   LoopEnvironment environment)
    : firewall_(firewall),
      config_path_(std::move(config_path)),
      config_(std::move(config)),
      generators_(std::move(generators)),
      environment_(std::move(environment)) {}

void MainLoop::pass(std::uint64_t t) {
    auto& logger = log::core();
    for (const auto& [port, macs] : generators_) {
        const auto period = config::port_period(config_, port);
        const auto tolerance = config::port_tolerance(config_, port);
        const auto mark = window_mark(t, period, tolerance);
        if (auto found = marks_.find(port); found != marks_.end() && found->second == mark) continue;

        const auto lifetime = code_lifetime(t, period, tolerance);
        for (const auto& mac : macs) {
            const std::uint32_t code = mac.sequence_at(t);
            if (logger.should_log(spdlog::level::debug)) logger.debug("Allowing sequence {} for port {}", code, port);
            if (auto allowed = firewall_.allow(code, port, lifetime); !allowed)
                std::cerr << allowed.error().display() << std::endl;
        }
        marks_.insert_or_assign(port, mark);
    }
}

std::optional<int> MainLoop::reload() {
    auto& logger = log::core();
    logger.info("Received reload signal");
    environment_.clear_reload_request();

    auto loaded = config::load_config(config_path_);
    if (!loaded) {
        logger.error("Failed to reload config: {}", loaded.error().display());
        logger.error("Continuing with old config.");
        loaded = config_;
    }
    if (*loaded == config_) {
        logger.info("No changes, not reapplying config");
        return std::nullopt;
    }

    if (auto applied = apply_config(firewall_, generators_, *loaded, &config_); !applied) {
        logger.error("Failed to apply config: {}", applied.error().display());
        logger.error("System may be in inconsistent state!");
        logger.error("Fatal error, cleaning up and exiting.");
        if (!clean_up(firewall_, *loaded)) return 1;
        if (config::leave_policy(*loaded)) (void)clean_up(firewall_, closing_leftovers(config_, *loaded));
        return 1;
    }
    config_ = std::move(*loaded);
    marks_.clear();
    logger.info("Reloaded configuration");
    return std::nullopt;
}

int MainLoop::exit() {
    log::core().info("Received exit signal");
    if (!clean_up(firewall_, config_)) return 1;
    log::core().info("Cleanup done, exiting");
    return 0;
}

int MainLoop::run() {
    while (true) {
        pass(environment_.epoch_seconds());
        environment_.sleep_to_next_second();
        if (environment_.exit_requested()) return exit();
        // After a reload the next pass starts at once, without sleeping.
        if (environment_.reload_requested())
            if (auto status = reload()) return *status;
    }
}

}  // namespace wicketry
