#pragma once
// Whether this host forwards packets, as the sysctls of the reading process's
// network namespace say. A port guarded on `input` never sees a connection the
// host forwards or publishes, so the daemon and its tools warn about it.

#include <optional>
#include <string>

namespace wicketry::install {

struct Forwarding {
    bool ipv4 = false;
    bool ipv6 = false;

    bool on() const { return ipv4 || ipv6; }
    bool operator==(const Forwarding&) const = default;
};

inline constexpr const char* proc_sys = "/proc/sys";

// Reads net/ipv4/ip_forward and net/ipv6/conf/all/forwarding below `root`:
// "1" is on, "0" off. None when a file cannot be read or holds anything else,
// except that a kernel without IPv6 has no IPv6 file and forwards no IPv6.
std::optional<Forwarding> read_forwarding(const std::string& root = proc_sys);

}  // namespace wicketry::install
