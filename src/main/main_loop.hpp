#pragma once
// The daemon's life: once per second issue each new window's codes, keep what
// the packet path spent and repair what others changed; act on the reload and
// exit flags after each sleep.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "install/forwarding.hpp"
#include "main/apply.hpp"
#include "main/issued_windows.hpp"
#include "main/spent_code_listener.hpp"
#include "main/spent_codes_file.hpp"
#include "main/spent_ledger.hpp"
#include "main/valid_ledger.hpp"
#include "nftables/firewall.hpp"

namespace wicketry {

// Port number to the last window mark handled for it.
using WindowMarks = std::map<std::uint16_t, std::uint64_t>;

// What the loop reads from outside; tests replace it.
struct LoopEnvironment {
    std::function<std::uint64_t()> epoch_seconds;
    // Follows the configuration in force (its knock log) while it sleeps,
    // telling `listener` of each code spent meanwhile.
    std::function<void(const config::Config& in_force, SpentCodeListener& listener)> sleep_to_next_second;
    std::function<bool()> exit_requested;
    std::function<bool()> reload_requested;
    std::function<void()> clear_reload_request;
    // True when somebody else may have changed the ruleset since the last
    // call; unset, the ruleset is taken to be as the daemon left it.
    std::function<bool()> ruleset_changed_by_others = {};
    // Whether this host forwards packets, read at start and after each applied
    // reload to warn about ports it leaves unguarded; unset, it is unknown.
    std::function<std::optional<install::Forwarding>()> forwarding = {};
    // Tells `listener` of the spent-code events already waiting, before a
    // repair; unset, there are none.
    std::function<void(SpentCodeListener& listener)> learn_pending_spent_codes = {};

    static LoopEnvironment real();
};

// What the loop keeps on disk and publishes, and what an earlier run left it.
struct LoopKeeping {
    // The state folder of the spent codes: kept there while their sets are
    // gone (at exit and after a failed reload), and each code learned
    // appended as it is learned (SpentCodesJournal); empty, not kept.
    std::string spent_codes_dir = {};
    // What is known to be spent (kept by an earlier run): repair and reload put it back.
    SpentLedger spent = {};
    // No window older than the newest of `issued` (kept by an earlier run) is
    // issued; the newest windows are kept in this folder as they advance and
    // at exit. Empty, they are kept in memory only.
    std::string issued_windows_dir = {};
    IssuedWindows issued = {};
    // What is in force is published to this file (for `status`) as the loop
    // starts and after each applied reload, as process `pid`; empty, nothing is.
    std::string in_force_path = {};
    std::uint64_t pid = 0;
};

class MainLoop final : public SpentCodeListener {
public:
    MainLoop(nft::Firewall& firewall, std::string config_path, config::Config config, KeyGenerators generators,
             LoopEnvironment environment = LoopEnvironment::real(), LoopKeeping keeping = {});

    // Runs until an exit signal; returns the process exit status.
    int run();

    // One pass at epoch second t: every port whose window is new gets its codes.
    void pass(std::uint64_t t);
    // Returns an exit status when the process must end (a changed configuration failed to apply).
    std::optional<int> reload();
    // Clean-up at an exit signal; returns the exit status.
    int exit();

    // Records a code the packet path spent on `port`, refused for its set's
    // timeout from now; journal_learned() puts it on disk.
    void learn_spent(std::uint16_t port, KnockCode code) override;
    // Appends the codes learned since the last call to the state file, with
    // one sync for all: called after each batch of nflog events, and by the
    // loop itself before it goes on from a pass, a repair, a reload or an exit.
    void journal_learned() override;
    // Some spent codes went unseen: the next pass reads the spent sets once.
    void relearn_spent() override { relearn_ = true; }

    // When somebody else changed the ruleset, reads it back and restores every
    // port that is not as installed, and holds the sets' contents to what the
    // daemon issued and learned: a valid set gets back every code issued for a
    // window still valid, in the same repair. A failed repair is tried again
    // each pass.
    void verify_ruleset();

    const config::Config& config() const { return config_; }
    const KeyGenerators& generators() const { return generators_; }
    const WindowMarks& marks() const { return marks_; }
    const IssuedWindows& issued() const { return issued_; }

private:
    nft::Firewall& firewall_;
    std::string config_path_;
    config::Config config_;
    // config_ resolved once, so that a pass reads no section of it.
    std::vector<config::PortSettings> settings_;
    KeyGenerators generators_;
    WindowMarks marks_;
    LoopEnvironment environment_;
    std::string state_dir_;
    IssuedWindows issued_;
    std::string windows_dir_;
    bool windows_unkept_ = false;  // the last save failed, and said so
    std::string in_force_path_;
    std::uint64_t pid_ = 0;
    bool repair_pending_ = false;
    SpentLedger ledger_;
    SpentCodesJournal journal_;
    ValidLedger valid_;
    bool keeping_failed_ = false;
    std::uint64_t last_pass_ = 0;  // epoch second of the last pass
    bool relearn_ = false;

    void keep_spent_codes(const config::Config& also);
    // Rewrites the journal whole when it is not open (at start, after a
    // failed append) or has grown past what the ledger holds.
    void keep_learned_codes(std::uint64_t now);
    void journal(std::span<const SavedCode> news);
    std::vector<SavedCode> unjournaled_;  // learned, not yet appended
    void learn_from_sets(std::uint64_t now);
    void publish_in_force();
    // Whether the port may issue the window of t, logging when that changes.
    bool time_moves_forward(std::uint16_t port, std::uint64_t t, std::uint64_t period);
    void keep_issued_windows();
};

// Sleeps to the next whole second of the wall clock (a full second when the
// clock is on one), or until a signal asks for an exit or a reload.
void sleep_to_next_second();
// The same, calling `readable` each time `fd` (when not negative) has input
// or an error, until it returns false.
void wait_to_next_second(int fd, const std::function<bool()>& readable);

}  // namespace wicketry
