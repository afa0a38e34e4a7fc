// Reducing the process's capability sets to CAP_NET_ADMIN.
#include "main/capabilities.hpp"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>

namespace wicketry {
namespace {

// Reads and writes the calling thread's capability sets through the raw capget and capset system
// calls. The kernel hands over all three sets at once, each split into two 32-bit words, so a
// write first reads everything, changes one set and sends the whole back. Dropping privileges is
// three such writes in a fixed order.
struct RawSets {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> data{};
};

CapsError os_failure(const char* what, OsError cause) {
    return CapsError{std::string("caps error: ") + what + cause.display()};
}

std::expected<RawSets, CapsError> get_sets() {
    RawSets sets;
    if (::syscall(SYS_capget, &sets.header, sets.data.data()) != 0)
        return std::unexpected(os_failure("capget failure: ", OsError::last()));
    return sets;
}

// A pointer to member lets the same code read or write whichever set was asked for, in both words.
std::uint32_t __user_cap_data_struct::*field_of(CapabilitySet set) {
    switch (set) {
        case CapabilitySet::effective:
            return &__user_cap_data_struct::effective;
        case CapabilitySet::permitted:
            return &__user_cap_data_struct::permitted;
        case CapabilitySet::inheritable:
            return &__user_cap_data_struct::inheritable;
    }
    return &__user_cap_data_struct::effective;
}

}  // namespace

std::expected<std::vector<int>, CapsError> read_capabilities(CapabilitySet set) {
    auto sets = get_sets();
    if (!sets) return std::unexpected(sets.error());
    const auto field = field_of(set);
    // The second word holds capabilities 32 and up: number 40 is bit 8 of data[1] and becomes bit
    // 40 of the mask.
    const std::uint64_t mask =
        (static_cast<std::uint64_t>(sets->data[1].*field) << 32) | static_cast<std::uint64_t>(sets->data[0].*field);
    std::vector<int> held;
    for (int cap = 0; cap <= last_known_capability; ++cap)
        if ((mask >> cap) & 1U) held.push_back(cap);
    return held;
}

std::expected<void, CapsError> write_capabilities(CapabilitySet set, const std::vector<int>& capabilities) {
    auto sets = get_sets();
    if (!sets) return std::unexpected(sets.error());
    const auto field = field_of(set);
    sets->data[0].*field = 0;
    sets->data[1].*field = 0;
    // CAP_NET_ADMIN, 12, gives word 0 and bit 12. Numbers must lie between 0 and 63, as data has
    // two words.
    for (int cap : capabilities) sets->data[cap / 32].*field |= 1U << (cap % 32);
    if (::syscall(SYS_capset, &sets->header, sets->data.data()) != 0)
        return std::unexpected(os_failure("capset failure: ", OsError::last()));
    return {};
}

std::expected<void, CapsError> drop_capabilities() {
    auto permitted = read_capabilities(CapabilitySet::permitted);
    if (!permitted) return std::unexpected(permitted.error());
    if (permitted->empty()) return {};
    // Effective has to shrink before permitted, since the kernel refuses an effective set that is
    // not within the permitted one. If CAP_NET_ADMIN is not permitted, the first write already
    // fails and its error is returned.
    for (auto set : {CapabilitySet::effective, CapabilitySet::inheritable, CapabilitySet::permitted})
        if (auto written = write_capabilities(set, {cap_net_admin}); !written) return written;
    return {};
}

}  // namespace wicketry
