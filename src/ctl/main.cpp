// wicketry-nftables-ctl: looks at what the daemon installed and, for the
// console after a lock-out, takes it away. `status` exits 0 when all is well,
// 1 when something is degraded, 2 on an error; `remove-table` 0 on success,
// 1 on a failure, 2 on a usage error.

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iostream>
#include <string>

#include <fmt/format.h>
#include <CLI/CLI.hpp>
#include <wicketry/clock.hpp>
#include <wicketry/version.hpp>

#include "base/cli_parse.hpp"
#include "base/entry.hpp"
#include "base/paths.hpp"
#include "config/load.hpp"
#include "ctl/daemon_probe.hpp"
#include "ctl/ruleset.hpp"
#include "ctl/status.hpp"
#include "install/forwarding.hpp"
#include "nftables/context.hpp"

namespace {

using namespace wicketry;

// Both subcommands work as a chain of steps, where a step that fails prints its reason to standard
// error and returns at once, so standard output carries results only. show_status loads the
// configuration, finds the daemon through its locks, lists the table, has ctl::assess judge the
// ports and prints the outcome. remove_table settles the confirmation first and touches the
// ruleset last. start parses the command line and picks the subcommand, and main runs it inside
// run_entry.
constexpr const char* program_name = "wicketry-nftables-ctl";

// The caller passes the status because the same lack means 2 for status and 1 for remove-table.
int needs_net_admin(int exit_status) {
    std::cerr << "Reading or changing the ruleset needs CAP_NET_ADMIN: run " << program_name << " as root\n";
    return exit_status;
}

// What status cannot find out is an error (2), apart from what it found degraded (1).
constexpr int status_error = 2;

int show_status(const std::string& config_path, const std::string& lock_dir, bool as_json) {
    const auto config = config::load_config(config_path);
    if (!config) {
        std::cerr << config.error().display() << std::endl;
        return status_error;
    }
    // Checked before any lock or table is read, so that a missing capability gives this hint and
    // not the message of some later step. The configuration comes earlier still: a broken file is
    // reported to an unprivileged user too.
    if (!ctl::has_net_admin()) return needs_net_admin(status_error);
    std::string folder = lock_dir;
    // A folder given on the command line skips the namespace lock, so only that folder is probed.
    // Otherwise the lock names it, and the default serves when no daemon holds the lock.
    if (folder.empty()) {
        const auto named = ctl::running_daemon_lock_dir();
        if (!named) {
            std::cerr << "Unable to tell whether wicketry-nftables is running: " << named.error() << std::endl;
            return status_error;
        }
        folder = named->value_or(default_lock_dir);
    }
    const auto daemon = ctl::probe_daemon(folder);
    if (!daemon) {
        std::cerr << "Unable to tell whether wicketry-nftables is running: " << daemon.error() << std::endl;
        return status_error;
    }
    auto context = nft::NftContext::create();
    if (!context) {
        std::cerr << context.error().display() << std::endl;
        return status_error;
    }
    const auto table = ctl::read_table(**context);
    if (!table) {
        std::cerr << table.error().display() << std::endl;
        return status_error;
    }
    // An absent table is a state to report, not an error: it travels on as a null pointer.
    const auto* listing = *table ? &**table : nullptr;
    // Read once, so that the window figures of every port and the judgement of its codes refer to
    // the same second.
    const auto t = epoch_seconds();
    // The settings in force take precedence over the file. Judged against a file edited since the
    // last reload, a table that is just as the daemon installed it would look tampered.
    auto status = daemon->in_force ? ctl::assess(*daemon->in_force, *config, listing, t, install::read_forwarding())
                                   : ctl::assess(*config, listing, t, install::read_forwarding());
    // The overload that takes only the file knows nothing of the daemon, so the probe's findings
    // are filled in here; the other overload sets them itself.
    if (!daemon->in_force) status.daemon = {daemon->running, daemon->pid, std::nullopt, std::nullopt};
    // Neither branch above sets this field, and the assignment before it clears it, so it is
    // copied last and for both.
    status.daemon.not_learning = daemon->not_learning;
    // Has to come after the daemon's fields are final, because it reads daemon.running, and before
    // the output and the exit status, which both depend on the port states it changes.
    ctl::mark_unattended(status);
    std::cout << (as_json ? ctl::render_json(status) : ctl::render_text(status)) << std::flush;
    return ctl::exit_status(status);
}

bool confirmed() {
    std::cerr << "Delete table inet wicketry? Every port it guards opens to everyone, and a running "
                 "wicketry-nftables puts its table back within two seconds. [y/N] "
              << std::flush;
    std::string answer;
    // End of input counts as a no.
    if (!std::getline(std::cin, answer)) return false;
    // The unsigned char parameter is needed: std::tolower is undefined for a negative value other
    // than EOF.
    std::ranges::transform(answer, answer.begin(), [](unsigned char c) { return std::tolower(c); });
    // "YES" passes, while an empty line or " y" with a leading space deletes nothing.
    return answer == "y" || answer == "yes";
}

int remove_table(bool yes) {
    // Comes before the capability check, so that a script lacking --yes gets the usage status 2
    // whoever runs it. Nothing is read from a pipe, where unrelated text could pass for an answer.
    if (!yes && !::isatty(STDIN_FILENO)) {
        std::cerr << "Not deleting table inet wicketry without confirmation: standard input is not a terminal; "
                     "add --yes\n";
        return 2;
    }
    if (!ctl::has_net_admin()) return needs_net_admin(1);
    // Asked only once the capability is known to be there, so nobody confirms a deletion that is
    // then refused for lack of it.
    if (!yes && !confirmed()) {
        std::cerr << "Nothing deleted\n";
        return 1;
    }
    auto context = nft::NftContext::create();
    if (!context) {
        std::cerr << context.error().display() << std::endl;
        return 1;
    }
    const auto removed = ctl::remove_table(**context);
    if (!removed) {
        std::cerr << removed.error().display() << std::endl;
        return 1;
    }
    // An absent table is the state the command is meant to reach, so a second run also returns 0.
    std::cout << (*removed ? "Deleted table inet wicketry: every port it guarded is open\n"
                           : "No table inet wicketry: nothing to delete\n")
              << std::flush;
    return 0;
}

int start(int argc, char** argv) {
    CLI::App app{"Shows what wicketry-nftables guards in the live ruleset, and removes its table for recovery",
                 program_name};
    app.set_help_flag("-h,--help", "Print help information");
    app.set_version_flag("-V,--version", fmt::format("{} {}", program_name, project_version),
                         "Print version information");
    // At most one here; none is reported after parsing, so that an unknown
    // word is named as such rather than taken for a missing subcommand.
    app.require_subcommand(0, 1);
    app.footer(
        "Both subcommands need CAP_NET_ADMIN in the network namespace of the ruleset.\n"
        "Exit status: 0 on success, 1 on a failure, 2 on a usage error; status: 0 when the daemon runs and every "
        "port is guarded, 1 when not, 2 on an error.");

    // CLI11 keeps references to these variables and writes the parsed values through them, so they
    // must live until parsing is over. An option that is not given leaves the initial value in
    // place.
    std::string config_path = default_config_path;
    // Empty: the folder the running daemon names, else the default.
    std::string lock_dir;
    bool as_json = false;
    auto* status = app.add_subcommand("status", "Show each protected port as the live ruleset has it");
    status->footer(
        "For each port of the configuration: its state in the live ruleset (guarded: as the daemon installs it; "
        "closed: its chain holds only the verdict; missing: its chain or the whole table is absent, so the port "
        "is open; tampered: present but not as installed, with what differs; unattended: as installed, but no daemon "
        "runs to issue codes), its number of keys, period, "
        "tolerance and verdict, the current time window and the seconds to the next, the valid and spent codes "
        "held against the set size and, with log_knocks, the counts of admitted knocks, refused replays and "
        "refused connections since the port was last set up. Never shows a key or a code. Whether the daemon runs "
        "in this network namespace comes from its lock, which it names in /run/wicketry-nftables whatever its "
        "--lock-dir (give --lock-dir to look in one folder only); while it runs, the ports are judged against "
        "the settings it has in force, and what the file would change at a reload is listed as pending. Exit "
        "status: 0 when the daemon runs and every port is guarded, 1 when not, 2 on an error.");
    status->set_help_flag("-h,--help", "Print help information");
    status->add_option("-c,--config", config_path, "Configuration path")->type_name("CONFIG")->capture_default_str();
    status
        ->add_option("--lock-dir", lock_dir,
                     "The daemon's lock folder [default: the running daemon's, else /run/wicketry-nftables]")
        ->type_name("DIR");
    // With the override disabled, --json=false is refused instead of being read as a flag switched
    // off.
    status->add_flag("--json", as_json, "One JSON object for scripts instead of text")->disable_flag_override();

    bool yes = false;
    auto* remove = app.add_subcommand("remove-table", "Delete table inet wicketry: recovery after a lock-out");
    remove->footer(
        "Deletes table inet wicketry, so that every port it guards or keeps closed opens again: the recovery "
        "from a console after a lock-out (for instance after a stop with leave_policy: true). Asks for "
        "confirmation on a terminal; without a terminal it needs --yes (exit status 2 otherwise). A table that "
        "is not there is not an error.");
    remove->set_help_flag("-h,--help", "Print help information");
    remove->add_flag("-y,--yes", yes, "Delete without asking")->disable_flag_override();

    if (auto exit_status = parse_or_exit_status(app, argc, argv, "[OPTIONS] SUBCOMMAND")) return *exit_status;
    if (status->parsed()) return show_status(config_path, lock_dir, as_json);
    if (remove->parsed()) return remove_table(yes);
    // Reached when the command line parsed but named no subcommand, which require_subcommand(0, 1)
    // lets through.
    std::cerr << "error: A subcommand is required: status or remove-table\n\n"
              << "Usage: " << program_name << " [OPTIONS] SUBCOMMAND\n\n"
              << "For more information, try '--help'.\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    return wicketry::run_entry([&] { return start(argc, argv); });
}
