// Taking this daemon's hold on its network namespace; each refusal is logged as
// the reason it does not start.
#include "main/instance.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/instance_paths.hpp"
#include "base/log.hpp"
#include "sys/private_folder.hpp"

namespace wicketry {

namespace {

// A folder another user could write, swap or redirect would let that user
// plant spent codes, erase them (replays after a restart) or take the lock.
// The daemon does not start with one, as with a configuration it cannot use:
// running without that state would admit replays unannounced.
bool folders_are_private(const CommandLineOptions& options) {
    const struct {
        const std::string& path;
        mode_t mode;
        const char* what;
    } folders[] = {{options.lock_dir, 0755, "lock"}, {options.state_dir, 0700, "state"}};
    for (const auto& folder : folders)
        if (auto opened = sys::open_private_folder(folder.path, folder.mode); !opened) {
            log::core().error("Refusing the {} folder: {}", folder.what, opened.error());
            return false;
        }
    return true;
}

void log_instance_taken(const std::string& what) {
    log::core().error("Another wicketry-nftables is running in this network namespace (it holds {})", what);
}

// Without the namespace guard and lock a second daemon would be refused by
// neither; a guard passed over is no reason to stop: with the daemon gone,
// its ports would open (or stay closed to every knock).
std::optional<NamespaceHold> hold_this_namespace(const std::string& lock_dir) {
    auto& logger = log::core();
    auto guard = guard_namespace();
    if (std::holds_alternative<NamespaceTaken>(guard)) {
        log_instance_taken(fmt::format("the unix socket '{}'", namespace_guard_name));
        return std::nullopt;
    }
    if (const auto* failed = std::get_if<NamespaceGuardFailed>(&guard)) {
        logger.error("Unable to make sure that no other wicketry-nftables runs in this network namespace: {}",
                     failed->reason);
        return std::nullopt;
    }
    const auto& passed_over = std::get<NamespaceGuard>(guard).passed_over;
    auto namespace_lock = take_namespace_lock(lock_dir);
    if (const auto* busy = std::get_if<LockBusy>(&namespace_lock.value)) {
        log_instance_taken(fmt::format("the lock '{}'", busy->path));
        return std::nullopt;
    }
    const auto* no_namespace_lock = std::get_if<LockUnavailable>(&namespace_lock.value);
    if (passed_over)
        logger.error("The unix socket '{}' {}: going on without it{}", namespace_guard_name, *passed_over,
                     no_namespace_lock
                         ? fmt::format(", and without the namespace lock ({}): a second daemon in this network "
                                       "namespace would not be refused",
                                       no_namespace_lock->reason)
                         : "; the namespace lock keeps a second daemon out");
    else if (no_namespace_lock)
        logger.warn("Running without the namespace lock: {}", no_namespace_lock->reason);
    return NamespaceHold{std::move(std::get<NamespaceGuard>(guard)), std::move(namespace_lock)};
}

}  // namespace

std::string Instance::beside_lock(const std::string& lock_dir, std::string (*name)(const std::string&)) const {
    if (!std::holds_alternative<InstanceLock>(lock.value)) return {};
    auto lock_file = lock_file_path(lock_dir);
    return lock_file ? name(*lock_file) : std::string();
}

std::optional<Instance> take_instance(const CommandLineOptions& options) {
    auto& logger = log::core();
    auto namespace_hold = hold_this_namespace(options.lock_dir);
    if (!namespace_hold) return std::nullopt;
    // What the daemon keeps on disk is named after its namespace.
    if (auto tag = network_namespace_tag(); !tag) {
        logger.error("Unable to start: {}", tag.error());
        return std::nullopt;
    }
    if (!folders_are_private(options)) return std::nullopt;
    auto lock = LockOutcome::take(options.lock_dir);
    if (const auto* busy = std::get_if<LockBusy>(&lock.value)) {
        log_instance_taken(fmt::format("the lock '{}'", busy->path));
        return std::nullopt;
    }
    if (const auto* unavailable = std::get_if<LockUnavailable>(&lock.value))
        logger.warn("Running without the one-instance lock: {}", unavailable->reason);
    return Instance{std::move(*namespace_hold), std::move(lock)};
}

}  // namespace wicketry
