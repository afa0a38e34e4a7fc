#pragma once
// Time only moves forward for knock codes. A clock set back would make the
// daemon issue an old window's codes again, and a knock recorded then would
// get in once more (its spent code has long expired). So the newest window
// issued is kept per port, and no window that starts before it is issued: the
// port gets no codes until the clock has passed that window again. Not even
// that window is issued again after a step back: its spent codes may have
// expired meanwhile.

#include <cstdint>
#include <map>
#include <optional>
#include <set>

namespace wicketry {

// Port number to the start (epoch seconds) of the newest window issued for it.
using NewestWindows = std::map<std::uint16_t, std::uint64_t>;

class IssuedWindows {
public:
    IssuedWindows() = default;
    // As kept by an earlier run: the newest windows and the newest clock reading.
    IssuedWindows(NewestWindows newest, std::uint64_t clock) : newest_(std::move(newest)), clock_(clock) {}

    // The port is held back from now on: the clock is `step` seconds behind
    // the newest reading, and the port's newest window ends at `until`.
    struct WentBack {
        std::uint64_t step;
        std::uint64_t until;
    };
    struct Verdict {
        bool issue = true;
        std::optional<WentBack> went_back;  // the first pass that holds the port back
        bool resumed = false;               // the first pass that lets it go again
    };
    // Whether a pass at epoch second t may issue `port`'s current window,
    // its windows being `period` seconds long.
    Verdict check(std::uint16_t port, std::uint64_t t, std::uint64_t period);

    // The window starting at `start` was issued for `port`.
    void issued(std::uint16_t port, std::uint64_t start);
    // A pass ran at t; the newest reading is kept to tell how far the clock went back.
    void saw(std::uint64_t t);

    const NewestWindows& newest() const { return newest_; }
    std::uint64_t clock() const { return clock_; }
    // True when a window newer than the last one kept was issued.
    bool unsaved() const { return unsaved_; }
    void mark_saved() { unsaved_ = false; }

private:
    NewestWindows newest_;
    std::uint64_t clock_ = 0;
    std::set<std::uint16_t> held_;
    bool unsaved_ = false;
};

}  // namespace wicketry
