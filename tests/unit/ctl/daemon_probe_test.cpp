// Finding the holder of the daemon's lock in /proc/locks as the kernel lists it.
#include <gtest/gtest.h>

#include "ctl/daemon_probe.hpp"

namespace wicketry::ctl {
namespace {

// Device 0:0x2d (a tmpfs), the lock file's inode 4711.
constexpr const char* proc_locks =
    "1: POSIX  ADVISORY  WRITE 900 00:2d:4711 0 EOF\n"
    "2: FLOCK  ADVISORY  WRITE 1234 00:2d:4712 0 EOF\n"
    "3: OFDLCK ADVISORY  READ -1 00:06:4711 0 EOF\n"
    "4: FLOCK  ADVISORY  WRITE 5678 103:0a:4711 0 EOF\n"
    "4: -> FLOCK  ADVISORY  WRITE 9999 00:2d:4711 0 EOF\n";

TEST(FlockHolder, OnlyAnFlockHeldOnTheSameDeviceAndInode) {
    struct Row {
        FileId file;
        std::optional<std::uint64_t> holder;
    };
    const std::vector<Row> rows{
        {{0x103, 0x0a, 4711}, 5678},                                       // device numbers read as hex
        {{0, 0x2d, 4712}, 1234},         {{0, 0x2d, 4711}, std::nullopt},  // a POSIX lock and a waiter only
        {{0, 0x06, 4711}, std::nullopt},                                   // an OFD lock
        {{103, 10, 4711}, std::nullopt},                                   // the same numbers as decimal
        {{0, 0x2d, 471}, std::nullopt},
    };
    for (const auto& row : rows)
        EXPECT_EQ(flock_holder(proc_locks, row.file), row.holder)
            << row.file.major << ":" << row.file.minor << ":" << row.file.inode;
}

TEST(FlockHolder, NoLocksOrLinesItDoesNotKnow) {
    EXPECT_EQ(flock_holder("", {0, 0x2d, 4711}), std::nullopt);
    EXPECT_EQ(flock_holder("1: FLOCK ADVISORY WRITE x 00:2d:4711 0 EOF\n1: FLOCK\n", {0, 0x2d, 4711}), std::nullopt);
    // The last line without its newline still counts.
    EXPECT_EQ(flock_holder("7: FLOCK  ADVISORY  WRITE 42 00:2d:4711 0 EOF", {0, 0x2d, 4711}), 42u);
}

}  // namespace
}  // namespace wicketry::ctl
