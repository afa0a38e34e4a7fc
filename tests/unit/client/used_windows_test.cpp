// The record of used windows: which window a knock takes, its text form, and
// the shared file with its lock.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <wicketry/mac.hpp>

#include "knock/used_windows.hpp"
#include "knock/window_record.hpp"
#include "wicketry_test/temp_dir.hpp"

namespace wicketry::test_support {
namespace {
using namespace wicketry::knock;

// Follows the record from a bare list to a shared file. take_window picks the first window a host
// has not been sent and adds it to the list; render_used_windows and parse_used_windows turn the
// list into text and back. WindowRecord does this on a file that several clients use at once, and
// goes on from memory alone when the file or its folder is not the user's own. The constants here
// are the key use and the host that many cases share.
const KeyUse ssh{22, 30, "0123456789abcdef"};
// One host with two addresses: a window sent to either of them is used up for both.
const std::vector<std::string> dual_stack{"2001:db8::1", "192.0.2.1"};

// Reads the bytes unchanged, for exact comparison. A file that cannot be opened gives an empty
// string.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TakeWindow, SkipsWindowsSentToAnyAddressOfTheHost) {
    struct Case {
        const char* name;
        std::vector<UsedWindow> before;
        std::string address;
        bool reuse;
        // The highest window the caller accepts. UINT64_MAX sets no limit, while 100 leaves no
        // choice but window 100.
        std::uint64_t last;
        std::optional<std::uint64_t> window;  // nothing: no window in range
        // Whether a new entry was written. It is false when --reuse style sharing returns a window
        // that is already recorded for this address.
        bool added;
    };
    // Every row asks for window 100 or later. With 100 and 101 taken the answer is 102. An entry
    // counts as a clash only if port, period, key and one of the host's addresses all match; a
    // difference in one of them leaves window 100 free.
    const std::vector<Case> cases{
        {"nothing used", {}, "192.0.2.1", false, UINT64_MAX, 100, true},
        {"this address used the window", {{"192.0.2.1", ssh, 100}}, "192.0.2.1", false, UINT64_MAX, 101, true},
        {"the IPv6 address of the host used it",
         {{"2001:db8::1", ssh, 100}},
         "192.0.2.1",
         false,
         UINT64_MAX,
         101,
         true},
        {"two windows taken by clients started together",
         {{"192.0.2.1", ssh, 100}, {"192.0.2.1", ssh, 101}},
         "192.0.2.1",
         false,
         UINT64_MAX,
         102,
         true},
        {"another host", {{"198.51.100.7", ssh, 100}}, "192.0.2.1", false, UINT64_MAX, 100, true},
        {"another port", {{"192.0.2.1", {2222, 30, ssh.key_id}, 100}}, "192.0.2.1", false, UINT64_MAX, 100, true},
        {"another key", {{"192.0.2.1", {22, 30, "fedcba9876543210"}, 100}}, "192.0.2.1", false, UINT64_MAX, 100, true},
        {"another period", {{"192.0.2.1", {22, 60, ssh.key_id}, 100}}, "192.0.2.1", false, UINT64_MAX, 100, true},
        {"only this window will do", {{"192.0.2.1", ssh, 100}}, "192.0.2.1", false, 100, std::nullopt, false},
        {"reuse with this address", {{"192.0.2.1", ssh, 100}}, "192.0.2.1", true, UINT64_MAX, 100, false},
        {"reuse, but the code went to another address",
         {{"2001:db8::1", ssh, 100}},
         "192.0.2.1",
         true,
         UINT64_MAX,
         101,
         true},
        {"reuse with nothing used yet", {}, "192.0.2.1", true, UINT64_MAX, 100, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entries = c.before;
        const auto taken = take_window(entries, WindowWanted{ssh, dual_stack, c.address, 100, c.last, c.reuse});
        ASSERT_EQ(taken.has_value(), c.window.has_value());
        if (!taken) {
            // A refusal must leave the list as it was, or a window that was never sent would count
            // as used.
            EXPECT_EQ(entries, c.before);
            continue;
        }
        EXPECT_EQ(taken->window, *c.window);
        EXPECT_EQ(taken->added, c.added);
        auto expected = c.before;
        // The new entry goes to the end and names the address being knocked at, not the one whose
        // entry caused the skip.
        if (c.added) expected.push_back(UsedWindow{c.address, ssh, *c.window});
        EXPECT_EQ(entries, expected);
    }
}

TEST(UsedWindows, TextKeepsEveryEntryAndNamesTheFirstBadLine) {
    const std::vector<UsedWindow> entries{{"192.0.2.1", ssh, 56666666}, {"2001:db8::1", {443, 5, ssh.key_id}, 7}};
    const auto parsed = parse_used_windows(render_used_windows(entries));
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(*parsed, entries);
    // Empty text is an empty record and not a corrupt one.
    EXPECT_EQ(parse_used_windows("").value(), std::vector<UsedWindow>{});

    const std::vector<std::pair<std::string, std::string>> corrupt{
        {"192.0.2.1 22 30 0123456789abcdef 5", "the last line is cut short"},
        {"# comment\n192.0.2.1 22 30 0123456789abcdef\n", "line 2 is not a used window"},
        {"192.0.2.1 0 30 0123456789abcdef 5\n", "line 1"},
        {"192.0.2.1 22 0 0123456789abcdef 5\n", "line 1"},
        {"192.0.2.1 22 30 secret-key 5\n", "line 1"},
        {"192.0.2.1 22 30 0123456789abcdef -5\n", "line 1"},
        {"192.0.2.1 22 30 0123456789abcdef 5 extra\n", "line 1"},
        {"\x7f"
         "ELF\x02\x01\n",
         "line 1"},
    };
    for (const auto& [text, message] : corrupt) {
        const auto bad = parse_used_windows(text);
        ASSERT_FALSE(bad.has_value()) << text;
        EXPECT_NE(bad.error().find(message), std::string::npos) << bad.error();
    }
}

TEST(UsedWindows, OnlyThePreviousWindowAndThoseAWaitCanReachAreKept) {
    std::vector<UsedWindow> entries;
    for (const std::uint64_t window : {97, 98, 99, 100, 101, 164, 165, 5000})
        entries.push_back(UsedWindow{"a", ssh, window});
    // The time is 3029, the last second of window 100. Window 99 is kept and 98 dropped; ahead,
    // 164 = 100 + 64 is kept and 165 dropped, so a far-off entry such as 5000 cannot stay in the
    // record.
    forget_stale_windows(entries, 100 * 30 + 29);
    EXPECT_EQ(entries, (std::vector<UsedWindow>{{"a", ssh, 99}, {"a", ssh, 100}, {"a", ssh, 101}, {"a", ssh, 164}}));
}

TEST(UsedWindows, TheRecordHoldsNeitherKeyNorCode) {
    const std::string key = "correct horse battery staple";
    const auto mac = SequenceMac::create(std::string_view{key}, 22, 30);
    const KeyUse use{22, 30, key_fingerprint(key)};
    // One added letter changes the fingerprint, and the same key gives the same one again, so
    // entries of one key can be matched without storing the key.
    EXPECT_NE(use.key_id, key_fingerprint("correct horse battery stapler"));
    EXPECT_EQ(use.key_id, key_fingerprint(key));

    std::vector<UsedWindow> entries;
    const std::vector<std::string> host{"192.0.2.1"};
    const auto taken = take_window(entries, WindowWanted{use, host, "192.0.2.1", 56666666, UINT64_MAX, false});
    ASSERT_TRUE(taken.has_value());
    const std::string text = render_used_windows(entries);
    EXPECT_EQ(text.find(key), std::string::npos);
    // Looks for the code of window 0 and of the window just taken, in decimal and in hexadecimal.
    // window * 30 is the first second of a window with period 30.
    for (const std::uint64_t window : {std::uint64_t{0}, std::uint64_t{56666666}}) {
        const KnockCode code = mac.sequence_at(window * 30);
        EXPECT_EQ(text.find(std::to_string(code)), std::string::npos) << window;
        std::ostringstream hex;
        hex << std::hex << code;
        EXPECT_EQ(text.find(hex.str()), std::string::npos) << window;
    }
}

// The record as a file, as several clients of one user share it.
class RecordFile : public ::testing::Test {
protected:
    // Leaves the last window and the reuse flag to their defaults, so the tests ask for `first` or
    // any later free window.
    WindowWanted wanted(std::uint64_t first = 100) const { return WindowWanted{ssh, host, "192.0.2.1", first}; }
    // Second 5 of window 100, the window that wanted() asks for by default, so entries made by
    // these tests are not dropped as stale.
    static constexpr std::uint64_t now = 100 * 30 + 5;

    TempDir dir;
    // Neither `run` nor the folder below it exists yet, so the record has to create both. `dir`
    // must be declared before this member, because its path is read here.
    std::string path = (dir.path() / "run" / "wicketry-knock" / "used-windows").string();
    std::vector<std::string> host{"192.0.2.1"};
    std::ostringstream report;
};

TEST_F(RecordFile, IsMadePrivateAndRemembersBetweenClients) {
    {
        WindowRecord first{path, report};
        EXPECT_EQ(first.take(wanted(), now)->window, 100u);
    }
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask 07777 includes the set-id and sticky bits, so the mode must be exactly 0600 and not
    // merely closed to others.
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((dir.path() / "run" / "wicketry-knock").c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    WindowRecord second{path, report};
    // A new object on the same path finds window 100 taken, so the entry must have come through
    // the file.
    EXPECT_EQ(second.take(wanted(), now)->window, 101u);
    // Giving a window back removes its entry, and the third client gets 101 again instead of 102.
    second.give_back(UsedWindow{"192.0.2.1", ssh, 101}, now);
    WindowRecord third{path, report};
    EXPECT_EQ(third.take(wanted(), now)->window, 101u);
    EXPECT_EQ(report.str(), "");
}

TEST_F(RecordFile, ClientsStartedTogetherTakeDistinctWindows) {
    constexpr int clients = 8;
    std::vector<std::uint64_t> windows(clients);
    {
        // The closing brace joins the threads, so all results are in before they are sorted. Each
        // thread writes its own element of a vector that is already full size, which needs no
        // lock.
        std::vector<std::jthread> threads;
        for (int i = 0; i < clients; ++i)
            threads.emplace_back([&, i] {
                std::ostringstream own_report;  // each client is a process of its own: its own open file
                WindowRecord record{path, own_report};
                windows[i] = record.take(wanted(), now)->window;
            });
    }
    std::sort(windows.begin(), windows.end());
    // Exactly 100 to 107: no window was given out twice and none was skipped.
    for (int i = 0; i < clients; ++i) EXPECT_EQ(windows[i], 100u + i);
}

TEST_F(RecordFile, ACorruptRecordIsReportedAndStartedAfresh) {
    // Creates the folder and a valid file first, so that the next line has something to overwrite.
    // The temporary object is gone at the end of the statement.
    WindowRecord{path, report}.take(wanted(), now);
    std::ofstream(path, std::ios::trunc) << "garbage\n";
    WindowRecord record{path, report};
    // Window 100 is handed out again, because the earlier entry was lost with the corrupt text.
    EXPECT_EQ(record.take(wanted(), now)->window, 100u);
    EXPECT_EQ(report.str(), "wicketry-knock: the record of used windows " + path +
                                " is corrupt (line 1 is not a used window); starting it afresh\n");
    EXPECT_EQ(parse_used_windows(read_file(path)).value(), (std::vector<UsedWindow>{{"192.0.2.1", ssh, 100}}));
}

TEST_F(RecordFile, WhatIsNotOurFileIsLeftAloneAndTheProcessStillRemembers) {
    std::filesystem::create_directories(std::filesystem::path{path}.parent_path());
    const auto elsewhere = dir.write("elsewhere", "untouched\n");
    for (const auto& [plant, what] : std::vector<std::pair<std::function<void()>, std::string>>{
             {[&] { std::filesystem::create_directory(path); }, "a folder"},
             {[&] { std::filesystem::create_symlink(elsewhere, path); }, "a symbolic link"}}) {
        // Clears what the previous round planted. For a symbolic link this removes the link and
        // not the file it points to.
        std::filesystem::remove_all(path);
        plant();
        std::ostringstream said;
        WindowRecord record{path, said};
        EXPECT_EQ(record.take(wanted(), now)->window, 100u);
        // The second window is 101, so the object remembers the first in memory although nothing
        // can be saved.
        EXPECT_EQ(record.take(wanted(), now)->window, 101u);
        // The whole text is compared after two calls, so the message must appear once and not for
        // every knock.
        EXPECT_EQ(said.str(), "wicketry-knock: the record of used windows " + path + " is not a file of yours (" +
                                  what + "), so it is left alone; knocking without it\n");
    }
    // Shows that nothing was written through the symbolic link.
    EXPECT_EQ(read_file(elsewhere), "untouched\n");
}

TEST_F(RecordFile, AnotherUsersRecordIsNeitherReadNorChanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "making a file of another user needs root";
    WindowRecord{path, report}.take(wanted(), now);
    // Gives the file to another uid while keeping its mode 0600. Root could still read it, so it
    // is the owner and not a failed open that must stop the record.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    const std::string before = read_file(path);
    WindowRecord record{path, report};
    // The file already holds window 100, so an answer of 101 would mean that it had been read.
    EXPECT_EQ(record.take(wanted(), now)->window, 100u) << "the other user's windows are not ours";
    EXPECT_EQ(read_file(path), before);
    EXPECT_NE(report.str().find("is not a file of yours (owner uid 65534, mode 0600)"), std::string::npos)
        << report.str();
}

TEST_F(RecordFile, AFolderNotOursIsLeftAloneAndTheProcessStillRemembers) {
    const auto folder = std::filesystem::path{path}.parent_path();
    const auto elsewhere = dir.path() / "root-only";
    std::filesystem::create_directories(elsewhere);
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string what;
        bool needs_root;
    };
    const std::vector<Case> cases{
        {"a link to a folder of another", [&] { std::filesystem::create_directory_symlink(elsewhere, folder); },
         "a symbolic link", false},
        {"another user's open folder",
         [&] {
             // The mode is set separately because the umask may remove bits from a newly created
             // folder.
             std::filesystem::create_directory(folder);
             ::chmod(folder.c_str(), 0777);
             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
         },
         "owner uid 65534, mode 0777", true},
        {"a file", [&] { std::ofstream{folder} << "not a folder\n"; }, "not a folder", false},
    };
    for (const auto& c : cases) {
        // Changing the owner needs root, so this case is passed over for other users while the
        // rest still run.
        if (c.needs_root && ::geteuid() != 0) continue;
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder.parent_path());
        c.plant();
        std::ostringstream said;
        WindowRecord record{path, said};
        EXPECT_EQ(record.take(wanted(), now)->window, 100u) << c.name;
        EXPECT_EQ(record.take(wanted(), now)->window, 101u) << c.name;
        EXPECT_EQ(said.str(), "wicketry-knock: the folder of the record of used windows " + folder.string() +
                                  " is not a folder of yours (" + c.what +
                                  "), so it is left alone; knocking without it\n")
            << c.name;
        // Following the link would have created the record in the folder it points to.
        EXPECT_FALSE(std::filesystem::exists(elsewhere / "used-windows")) << c.name;
        // is_directory follows symbolic links, so the second test is needed to pick out a real
        // folder. That is the folder of another user, where no record may appear either.
        if (std::filesystem::is_directory(folder) && !std::filesystem::is_symlink(folder)) {
            EXPECT_FALSE(std::filesystem::exists(folder / "used-windows")) << c.name;
        }
    }
}

TEST_F(RecordFile, OurFolderOpenToOthersIsMadePrivate) {
    const auto folder = std::filesystem::path{path}.parent_path();
    std::filesystem::create_directories(folder);
    // An explicit chmod opens the folder fully, whatever the umask took away.
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    WindowRecord record{path, report};
    EXPECT_EQ(record.take(wanted(), now)->window, 100u);
    struct stat status {};
    ASSERT_EQ(::stat(folder.c_str(), &status), 0);
    // Unlike a folder of another user, our own is repaired and then used: its mode becomes 0700,
    // the record is written and nothing is reported.
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    EXPECT_EQ(parse_used_windows(read_file(path)).value(), (std::vector<UsedWindow>{{"192.0.2.1", ssh, 100}}));
    EXPECT_EQ(report.str(), "");
}

TEST(DefaultRecordPath, PrefersTheRuntimeFolderThenTheCache) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The value is copied because setenv below may invalidate the pointer that getenv returned.
    const std::string saved_runtime = runtime ? runtime : "";
    ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
    // HOME plays no part while XDG_RUNTIME_DIR is set; the path under .cache is used once that
    // variable is gone.
    EXPECT_EQ(default_record_path(), "/run/user/1000/wicketry-knock/used-windows");
    ::unsetenv("XDG_RUNTIME_DIR");
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    ::setenv("HOME", "/home/alice", 1);
    EXPECT_EQ(default_record_path(), "/home/alice/.cache/wicketry-knock/used-windows");
    // Puts the environment back for later tests in the same process. An empty saved value stands
    // for a variable that was not set, so it is removed and not set to an empty string.
    if (saved_home.empty())
        ::unsetenv("HOME");
    else
        ::setenv("HOME", saved_home.c_str(), 1);
    if (!saved_runtime.empty()) ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
}

}  // namespace
}  // namespace wicketry::test_support
