// The one bounded read: whole inputs that arrive in pieces, the limit, and errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "sys/error_text.hpp"
#include "sys/read.hpp"
#include "sys/unique_fd.hpp"

namespace wicketry::sys {
namespace {

// Feeds read_up_to through real pipes to show when it stops: at end of input, at a full buffer or
// at an error. Pipe owns both ends through UniqueFd, so a test ends the input by resetting
// write_end. The last test checks that ownership itself by asking the kernel whether a descriptor
// number is still open.
struct Pipe {
    UniqueFd read_end, write_end;
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe: " + error_text(errno));
        read_end.reset(fds[0]);
        write_end.reset(fds[1]);
    }
};

void write_all(int fd, const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<::ssize_t>(text.size()));
}

TEST(ReadUpTo, CollectsAnInputThatArrivesInPieces) {
    Pipe pipe;
    std::thread writer([&] {
        for (const char* piece : {"first ", "second ", "third"}) {
            write_all(pipe.write_end.get(), piece);
            // The pause gives the reader time to drain one piece and wait for the next, so one
            // read is unlikely to see all the text.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // The 18 bytes do not fill the buffer of 100, so only closing this end lets the read
        // finish.
        pipe.write_end.reset();
    });
    std::string buffer(100, '\0');
    const auto got = read_up_to(pipe.read_end.get(), buffer);
    // Join before the assertion: a failed ASSERT returns, and destroying a joinable thread
    // terminates the program.
    writer.join();
    ASSERT_TRUE(got.has_value()) << error_text(got.error());
    EXPECT_EQ(buffer.substr(0, *got), "first second third");
}

TEST(ReadUpTo, StopsAtAFullBufferAndLeavesTheRest) {
    Pipe pipe;
    write_all(pipe.write_end.get(), "0123456789");
    pipe.write_end.reset();
    std::string buffer(4, '\0');
    ASSERT_EQ(read_up_to(pipe.read_end.get(), buffer), 4u);
    EXPECT_EQ(buffer, "0123");
    std::string rest(20, '\0');
    // The first call took 4 of the 10 bytes; the other 6 must still be in the pipe.
    ASSERT_EQ(read_up_to(pipe.read_end.get(), rest), 6u);
    EXPECT_EQ(rest.substr(0, 6), "456789");
}

TEST(ReadUpTo, ReturnsTheErrnoOfAFailedRead) {
    std::string buffer(4, '\0');
    const auto got = read_up_to(-1, buffer);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), EBADF);
    EXPECT_EQ(error_text(got.error()), "Bad file descriptor");
}

TEST(UniqueFd, ClosesOnDestructionAndHandsOverOnMove) {
    int raw = -1;
    {
        Pipe pipe;
        raw = pipe.read_end.get();
        UniqueFd moved = std::move(pipe.read_end);
        EXPECT_FALSE(pipe.read_end);
        EXPECT_EQ(moved.get(), raw);
        EXPECT_NE(::fcntl(raw, F_GETFD), -1);
    }
    // Leaving the block destroyed moved, the owner since the move, so the kernel no longer knows
    // the number.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

}  // namespace
}  // namespace wicketry::sys
