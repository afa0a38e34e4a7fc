#pragma once
// The per-user file of used windows (used_windows.hpp), shared by every
// wicketry-knock of the user: $XDG_RUNTIME_DIR/wicketry-knock/used-windows,
// else ~/.cache/wicketry-knock/used-windows. Mode 0600. Each take holds an
// exclusive lock on it from reading to writing, so that two clients started
// together never take the same window.
//
// The record only ever helps: a file or a folder that is not ours, or is a
// symbolic link, is left alone, a corrupt one is started afresh, and without
// a file the windows taken by this process are still remembered. Each such
// problem is reported once.

#include <expected>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "knock/unique_fd.hpp"
#include "knock/used_windows.hpp"

namespace wicketry::knock {

// Where the record lives for this environment; empty when neither
// XDG_RUNTIME_DIR nor a home folder is known.
std::string default_record_path();

class WindowRecord {
public:
    // path empty: kept in memory only. report receives one line per problem
    // ("wicketry-knock: ..."); it may be shared by threads.
    WindowRecord(std::string path, std::ostream& report);

    // take_window() on the record as it is in the file, under its lock.
    std::optional<WindowTaken> take(const WindowWanted& wanted, std::uint64_t knock_time);
    // Gives back a window taken with added == true whose SYN never left this host.
    void give_back(const UsedWindow& entry, std::uint64_t knock_time);

    const std::string& path() const { return path_; }

private:
    template <class Change>
    void update(std::uint64_t knock_time, Change change);
    void report(const std::string& line);
    static std::expected<UniqueFd, std::string> open_folder(const std::string& folder);
    // The file opened and locked, or empty when it cannot be used (said once).
    UniqueFd open_locked();
    // The entries of the locked file; a file that cannot be read or parsed
    // is started afresh (said once).
    std::vector<UsedWindow> read_entries(int fd);

    std::string path_;
    std::ostream& report_;
    std::mutex mutex_;                // the in-memory entries and the reports, between threads
    std::vector<UsedWindow> memory_;  // used without a usable file
    bool file_usable_ = true;
};

}  // namespace wicketry::knock
