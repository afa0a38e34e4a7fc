#include "knock/command_line.hpp"

#include <sys/socket.h>

#include <cmath>
#include <string>

#include <CLI/CLI.hpp>
#include <wicketry/version.hpp>

namespace wicketry::knock {

namespace {

constexpr const char* key_rules =
    "The key is never given on the command line. --psk-file F: the whole content of F with one\n"
    "trailing line end (LF or CRLF) removed; every other byte, spaces included, is key material.\n"
    "--psk-env NAME: the value of the environment variable NAME, exactly. An empty key is refused.\n";

constexpr const char* lag_rules =
    "Window edges: the server loads a window's code about a second after the window starts, and\n"
    "keeps the previous code valid for its tolerance T after that window ends. The client therefore\n"
    "uses the window of (now - lag); this works whenever T >= lag and also absorbs a client clock\n"
    "that runs up to lag seconds ahead of the server's. --lag 0 uses the window of now.\n";

constexpr const char* exit_statuses =
    "Exit statuses: 0 success; 1 failure (unreadable, empty or missing key, name resolution,\n"
    "connection refused, knock unanswered within the timeout, relay error); 2 usage error;\n"
    "3 CAP_NET_ADMIN missing to choose the initial sequence number.\n";

void add_key_options(CLI::App& command, KeyChoice& key) {
    auto* group = command.add_option_group("key", "Where the pre-shared key comes from (exactly one)");
    group->add_option("--psk-file", key.file, "File holding the key")->option_text("FILE");
    group->add_option("--psk-env", key.env, "Environment variable holding the key")->option_text("NAME");
    group->require_option(1);
}

void add_window_options(CLI::App& command, std::uint64_t& period, std::uint64_t& lag) {
    command.add_option("--period", period, "Window length of the port in seconds, as configured on the server")
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{86400}))
        ->capture_default_str();
    command.add_option("--lag", lag, "Use the window of (now - lag); see below")
        ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{86400}))
        ->capture_default_str();
}

}  // namespace

std::expected<Command, ExitStatus> parse_command_line(std::span<const char* const> args, std::ostream& out,
                                                      std::ostream& err) {
    CLI::App app{
        "wicketry-knock: opens TCP ports guarded by wicketry-nftables by sending the knock code\n"
        "as the initial sequence number of the connection's SYN.",
        "wicketry-knock"};
    app.set_version_flag("-V,--version", std::string{"wicketry-knock "} + wicketry::project_version);
    app.require_subcommand(1);
    app.footer(std::string{key_rules} + "\n" + lag_rules + "\n" + exit_statuses);

    CodeOptions code;
    auto* code_command = app.add_subcommand("code", "Print the knock code of a port (decimal)");
    code_command->add_option("--port", code.port, "TCP port")->required();
    add_window_options(*code_command, code.period, code.lag);
    std::uint64_t time = 0;
    auto* time_option = code_command->add_option("--time", time, "Compute for this epoch second instead of the clock")
                            ->option_text("T");
    code_command->add_flag("-v,--verbose", code.verbose, "Also print the window index and the seconds left in it");
    add_key_options(*code_command, code.key);
    code_command->footer(std::string{key_rules} + "\n" + lag_rules);

    ConnectOptions connect;
    double timeout_seconds = 10;
    bool ipv4_only = false;
    bool ipv6_only = false;
    auto* connect_command = app.add_subcommand(
        "connect",
        "Connect to HOST PORT with the knock and relay standard input and output\n"
        "(for example: ssh -o ProxyCommand='wicketry-knock connect %h %p --psk-file ~/.ssh/knock.key' host)");
    connect_command->add_option("host", connect.host, "Host name or address")->required();
    connect_command->add_option("port", connect.port, "TCP port")->required()->check(CLI::Range(1, 65535));
    add_window_options(*connect_command, connect.period, connect.lag);
    connect_command->add_option("--timeout", timeout_seconds, "Seconds to wait for the answer to each SYN")
        ->check(CLI::Range(0.001, 3600.0))
        ->capture_default_str();
    auto* v4 = connect_command->add_flag("-4", ipv4_only, "IPv4 addresses only");
    connect_command->add_flag("-6", ipv6_only, "IPv6 addresses only")->excludes(v4);
    connect_command->add_flag("-v,--verbose", connect.verbose, "Report each address and knock code on stderr");
    add_key_options(*connect_command, connect.key);
    connect_command->footer(std::string{key_rules} + "\n" + lag_rules);

    app.add_subcommand("genkey", "Print a new random key (32 bytes from getrandom, base64) on one line");

    try {
        app.parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::ParseError& error) {
        // --help and --version arrive as "errors" with status 0; CLI11 prints them.
        if (error.get_exit_code() == 0) {
            app.exit(error, out, err);
            return std::unexpected(ExitStatus::ok);
        }
        err << "wicketry-knock: " << error.what() << "\nRun 'wicketry-knock --help' for more information.\n";
        return std::unexpected(ExitStatus::usage);
    }

    if (*code_command) {
        if (*time_option) code.time = time;
        return Command{code};
    }
    if (*connect_command) {
        if (!std::isfinite(timeout_seconds)) {  // the range check lets NaN through
            err << "wicketry-knock: --timeout: not a number of seconds\nRun 'wicketry-knock --help' for more "
                   "information.\n";
            return std::unexpected(ExitStatus::usage);
        }
        connect.timeout = std::chrono::milliseconds{std::llround(timeout_seconds * 1000)};
        connect.family = ipv4_only ? AF_INET : ipv6_only ? AF_INET6 : AF_UNSPEC;
        return Command{connect};
    }
    return Command{GenkeyOptions{}};
}

}  // namespace wicketry::knock
