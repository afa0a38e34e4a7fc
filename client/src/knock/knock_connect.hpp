#pragma once
// Connects to a host with a knock: every attempt (one per resolved address)
// sends a SYN whose sequence number is the knock code of a window whose code
// this user has not sent yet (or, with reuse, sent to this very address).
// When that is a later window, the attempt waits for it. A SYN left
// unanswered when its window ends is sent again with the new window's code.
// A code sent again (reuse) that is not answered within reuse_answer_limit
// gives way to a fresh code, and reuse ends for the Knocker.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include <wicketry/mac.hpp>

#include "knock/error.hpp"
#include "knock/unique_fd.hpp"
#include "knock/window_record.hpp"

namespace wicketry::knock {

struct ConnectTarget {
    std::string host;
    std::uint16_t port = 0;
    int family = 0;                             // AF_UNSPEC, AF_INET or AF_INET6
    std::chrono::milliseconds timeout{10'000};  // per address, from its first SYN
    bool reuse = false;                         // the server admits a code again from its knocking address
};

// How long a code sent again (--reuse) may go unanswered before the knock
// falls back to a fresh code: a server without reuse_from_source drops it
// silently, and waiting out the whole timeout would fail the connection.
inline constexpr std::chrono::milliseconds reuse_answer_limit{2'000};

// Whether the server was seen not to admit a code again from the same
// address; shared by every connection of a forward, said once.
struct ReuseSeen {
    std::atomic<bool> refused{false};
};

// What chooses the codes: the key's generator, the window rules, the record.
struct Knocker {
    const SequenceMac& mac;
    std::uint64_t period = 0;
    std::uint64_t lag = 0;
    std::string key_id;  // key_fingerprint()
    WindowRecord& record;
    ReuseSeen& reuse;
};

// Where the client speaks. Lines are written whole, so threads may share err.
struct Voice {
    std::ostream& err;
    bool verbose = false;         // one line per SYN
    bool announce_waits = false;  // the line saying how long a wait for a fresh code takes
    int stop_fd = -1;             // readable: give up at once (forward's SIGINT/SIGTERM)
};

// On success the socket is connected and non-blocking. A missing privilege
// stops at once; other failures move on to the next address and are all
// reported at the end.
Outcome<UniqueFd> knock_connect(const ConnectTarget& target, const Knocker& knocker, const Voice& voice);

// "27.4 s": a wait in tenths of a second, rounded up.
std::string wait_text(std::chrono::milliseconds wait);

}  // namespace wicketry::knock
