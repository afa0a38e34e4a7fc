#pragma once
// Runs the nft tool as a child process. Only for tests that have entered a
// namespace of their own (netns.hpp): the child inherits it, so what it lists
// or changes is that namespace's ruleset, never the host's.

#include <sys/wait.h>

#include <cstdio>
#include <stdexcept>
#include <string>

namespace wicketry::test_support {

struct CliResult {
    int status = -1;     // exit status of nft
    std::string output;  // standard output and standard error together
};

// `arguments` is passed through the shell as written; quote it accordingly.
inline CliResult nft_cli(const std::string& arguments) {
    const std::string command = "nft " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
    CliResult result;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, got);
    const int raw = ::pclose(pipe);
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return result;
}

}  // namespace wicketry::test_support
