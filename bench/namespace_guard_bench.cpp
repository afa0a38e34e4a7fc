// What the namespace guard costs at start-up: a bind of the abstract name
// when it is free, and one sock_diag dump of the namespace's unix sockets when
// it is taken, here with 10 to 10000 other sockets around.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "main/socket_holder.hpp"
#include "sys/unique_fd.hpp"

namespace {

using wicketry::sys::UniqueFd;

UniqueFd bound(const std::string& name) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return UniqueFd();
    return socket;
}

void LookUpTheHolder(benchmark::State& state) {
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    const auto name = "wicketry-bench-" + std::to_string(::getpid());
    std::vector<UniqueFd> others;
    for (int i = 0; i < state.range(0); ++i) others.push_back(bound(name + "-other-" + std::to_string(i)));
    const auto held = bound(name);
    for (auto _ : state) {
        auto holder = wicketry::abstract_socket_holder(name, SOCK_SEQPACKET);
        if (!holder || !*holder) state.SkipWithError("the holder was not found");
        benchmark::DoNotOptimize(holder);
    }
}
BENCHMARK(LookUpTheHolder)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BindTheFreeName(benchmark::State& state) {
    const auto name = "wicketry-bench-free-" + std::to_string(::getpid());
    for (auto _ : state) benchmark::DoNotOptimize(bound(name));
}
BENCHMARK(BindTheFreeName)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
