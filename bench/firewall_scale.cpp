// Scale benchmark: the daemon's own set-up, window pass, reload, idle loop and
// shutdown against the real kernel, each case in a child process inside a
// network namespace of its own (the host's ruleset is never touched).
//
//   sudo build/bench/bench/wicketry_scale_bench [--budget SECONDS] [--idle SECONDS] [PORTSxKEYS ...]
//
// Prints one row per case. A case that runs past its budget is killed and its
// missing figures are shown as ">budget". Needs root (CAP_NET_ADMIN, CAP_SYS_ADMIN).

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.hpp"
#include "main/apply.hpp"
#include "main/main_loop.hpp"
#include "main/signals.hpp"
#include "nftables/context.hpp"
#include "nftables/firewall.hpp"

namespace {

using namespace wicketry;
using Clock = std::chrono::steady_clock;

struct Case {
    unsigned ports = 0;
    unsigned keys = 0;
};

rusage own_usage() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage;
}

double seconds(const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

double cpu_seconds() {
    const auto usage = own_usage();
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// System time only: what the kernel spends on our requests.
double kernel_cpu_seconds() { return seconds(own_usage().ru_stime); }

double median(std::vector<double> values) {
    std::ranges::sort(values);
    return values[values.size() / 2];
}

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

config::Config make_config(const Case& c, std::uint64_t tolerance) {
    config::Config cfg;
    config::PortConfig global;
    global.period = 30;
    global.tolerance = tolerance;
    cfg.global = global;
    cfg.leave_policy = true;
    for (unsigned i = 0; i < c.ports; ++i) {
        const auto port = static_cast<std::uint16_t>(10000 + i);
        std::vector<std::string> keys;
        for (unsigned k = 0; k < c.keys; ++k) keys.push_back(fmt::format("bench-key-{}-{}-0123456789abcdef", port, k));
        config::PortConfig section;
        section.psk = config::PskPortConfig{config::PskPortConfig::List{std::move(keys)}};
        cfg.ports.emplace(port, std::move(section));
    }
    return cfg;
}

// Each figure goes out as "name value" at once, so a killed case still shows
// what it finished.
void report(const char* name, const std::string& value) {
    std::printf("%s %s\n", name, value.c_str());
    std::fflush(stdout);
}

std::string ms(double seconds) { return fmt::format("{:.1f}", seconds * 1000); }

// Seconds `nft -f file` takes to load `ruleset` into an empty network
// namespace of its own: nf_tables' cost for the same ruleset, with nft's
// parsing but none of the daemon's decisions. Negative when it failed.
double nft_load_seconds(const std::string& ruleset) {
    char path[] = "/tmp/wicketry-bench-ruleset-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return -1;
    const bool written = ::write(fd, ruleset.data(), ruleset.size()) == static_cast<ssize_t>(ruleset.size());
    ::close(fd);
    double taken = -1;
    if (written) {
        const auto start = Clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            if (::unshare(CLONE_NEWNET) != 0) std::_Exit(127);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDOUT_FILENO);
            ::execlp("nft", "nft", "-f", path, static_cast<char*>(nullptr));
            std::_Exit(127);
        }
        int status = 0;
        if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            taken = since(start);
    }
    ::unlink(path);
    return taken;
}

int run_case(const Case& c, double idle_seconds) {
    if (::unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET)");
        return 1;
    }
    if (!signals::register_signal_flags()) return 1;

    const auto cfg = make_config(c, 10);
    nft::Firewall firewall;
    KeyGenerators generators;

    // As the daemon starts: set-up, then the look for ports an earlier run left.
    auto wall = Clock::now();
    const auto kernel = kernel_cpu_seconds();
    std::vector<std::uint16_t> leftovers;
    if (auto applied = apply_config(firewall, generators, cfg, nullptr, {}, {}, &leftovers); !applied) {
        report("error", "set-up: " + applied.error().display());
        return 1;
    }
    remove_leftover_ports(firewall, leftovers);
    const double setup_seconds = since(wall);
    report("setup_ms", ms(setup_seconds));
    report("setup_kernel_ms", ms(kernel_cpu_seconds() - kernel));
    // The ruleset set-up made, loaded again by nft -f into a namespace of its own.
    if (auto context = nft::real_contexts()()) {
        if (auto listed = nft::run_command(**context, "list ruleset")) {
            if (const auto loaded = nft_load_seconds(*listed); loaded > 0) {
                report("nft_f_ms", ms(loaded));
                report("setup_ratio", fmt::format("{:.2f}", setup_seconds / loaded));
            }
        }
    }

    const std::uint64_t now = static_cast<std::uint64_t>(std::time(nullptr));
    const std::uint64_t window = now / 30 * 30;
    {
        MainLoop loop(firewall, "/nonexistent", cfg, generators);
        loop.pass(window);  // the codes of the first window
        // The median of several window changes: one alone is at the mercy of
        // whatever else the machine does. Nine fit the sets' capacity.
        std::vector<double> walls;
        std::vector<double> cpus;
        for (std::uint64_t i = 1; i <= 9; ++i) {
            const auto started = Clock::now();
            const auto cpu = cpu_seconds();
            loop.pass(window + 30 * i);
            walls.push_back(since(started));
            cpus.push_back(cpu_seconds() - cpu);
        }
        report("window_ms", ms(median(walls)));
        report("window_cpu_ms", ms(median(cpus)));
    }

    // Tolerance 10 -> 20 changes every port's set timeout, so every set is replaced.
    const auto changed = make_config(c, 20);
    wall = Clock::now();
    if (auto applied = apply_config(firewall, generators, changed, &cfg); !applied) {
        report("error", "reload: " + applied.error().display());
        return 1;
    }
    report("reload_ms", ms(since(wall)));

    // The daemon's loop as it runs, until the exit request; its clean-up closes every port.
    Clock::time_point idle_end{};
    double idle_cpu = 0;
    // As the daemon does by default, the exit keeps the spent codes in a state folder.
    char state_template[] = "/tmp/wicketry-bench-XXXXXX";
    const char* state = ::mkdtemp(state_template);
    if (state == nullptr) {
        report("error", "no state folder");
        return 1;
    }
    MainLoop loop(firewall, "/nonexistent", changed, generators,
                  LoopEnvironment{
                      [] { return static_cast<std::uint64_t>(std::time(nullptr)); },
                      [](const config::Config&, SpentCodeListener&) { sleep_to_next_second(); },
                      [&, start = Clock::now(), start_cpu = cpu_seconds()]() {
                          if (since(start) < idle_seconds) return false;
                          idle_cpu = cpu_seconds() - start_cpu;
                          idle_end = Clock::now();
                          report("idle_cpu_s_per_min", fmt::format("{:.3f}", idle_cpu / since(start) * 60));
                          report("rss_mib", fmt::format("{:.1f}", static_cast<double>(rss_kib()) / 1024));
                          return true;
                      },
                      [] { return false; },
                      [] {},
                  },
                  {.spent_codes_dir = state});
    loop.pass(
        static_cast<std::uint64_t>(std::time(nullptr)));  // codes of the new configuration, outside the idle figure
    const int status = loop.run();
    std::filesystem::remove_all(state);
    if (status != 0) {
        report("error", "shutdown failed");
        return 1;
    }
    report("shutdown_ms", ms(since(idle_end)));

    // An exit request halfway through a fresh set-up (by the first one's time):
    // how long until set-up gives up.
    (void)firewall.delete_all();
    KeyGenerators fresh;
    const auto delay = std::chrono::duration<double>(setup_seconds / 2);
    const auto start = Clock::now();
    std::thread raiser([delay] {
        std::this_thread::sleep_for(delay);
        ::kill(::getpid(), SIGTERM);
    });
    (void)apply_config(firewall, fresh, cfg, nullptr, [] { return signals::exit_requested(); });
    const double returned = since(start);
    raiser.join();
    report("exit_during_setup_ms",
           returned < delay.count() ? std::string("(done before)") : ms(returned - delay.count()));
    return 0;
}

std::map<std::string, std::string> collect(pid_t child, int fd, double budget) {
    std::map<std::string, std::string> figures;
    std::string pending;
    const auto start = Clock::now();
    while (true) {
        const double left = budget - since(start);
        if (left <= 0) {
            ::kill(child, SIGKILL);
            break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
        char buffer[4096];
        const auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (auto feed = pending.find('\n'); feed != std::string::npos; feed = pending.find('\n')) {
            const auto line = pending.substr(0, feed);
            pending.erase(0, feed + 1);
            const auto space = line.find(' ');
            if (space != std::string::npos) figures[line.substr(0, space)] = line.substr(space + 1);
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return figures;
}

}  // namespace

int main(int argc, char** argv) {
    double budget = 600;
    double idle = 10;
    std::vector<Case> cases;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--budget" && i + 1 < argc) {
            budget = std::atof(argv[++i]);
        } else if (arg == "--idle" && i + 1 < argc) {
            idle = std::atof(argv[++i]);
        } else if (const auto x = arg.find('x'); x != std::string::npos) {
            cases.push_back({static_cast<unsigned>(std::stoul(arg.substr(0, x))),
                             static_cast<unsigned>(std::stoul(arg.substr(x + 1)))});
        } else {
            std::fprintf(stderr, "usage: %s [--budget SECONDS] [--idle SECONDS] [PORTSxKEYS ...]\n", argv[0]);
            return 2;
        }
    }
    if (cases.empty()) cases = {{1, 1}, {100, 1}, {1000, 1}, {1000, 10}, {1, 10000}, {5000, 1}};

    const std::vector<std::pair<const char*, const char*>> columns = {
        {"setup_ms", "set-up ms"},
        {"setup_kernel_ms", "set-up kernel CPU ms"},
        {"nft_f_ms", "nft -f ms"},
        {"setup_ratio", "set-up / nft -f"},
        {"window_ms", "window ms"},
        {"window_cpu_ms", "window CPU ms"},
        {"reload_ms", "reload ms"},
        {"shutdown_ms", "shutdown ms"},
        {"idle_cpu_s_per_min", "idle CPU s/min"},
        {"rss_mib", "RSS MiB"},
        {"exit_during_setup_ms", "exit in set-up ms"},
    };
    std::printf("| ports × keys |");
    for (const auto& [key, title] : columns) std::printf(" %s |", title);
    std::printf("\n|---|");
    for (std::size_t i = 0; i < columns.size(); ++i) std::printf("---|");
    std::printf("\n");
    std::fflush(stdout);

    for (const auto& c : cases) {
        int fds[2];
        if (::pipe(fds) != 0) return 1;
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[1]);
            std::_Exit(run_case(c, idle));
        }
        ::close(fds[1]);
        const auto figures = collect(child, fds[0], budget);
        ::close(fds[0]);
        std::printf("| %u × %u |", c.ports, c.keys);
        for (const auto& [key, title] : columns) {
            const auto found = figures.find(key);
            std::printf(" %s |", found != figures.end() ? found->second.c_str() : ">budget");
        }
        if (const auto error = figures.find("error"); error != figures.end()) std::printf(" %s", error->second.c_str());
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
