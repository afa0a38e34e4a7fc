// The wicketry-knock command line: the subcommands, their options and help texts, and the checks CLI11 cannot make.
#include "knock/command_line.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <wicketry/version.hpp>

#include "knock/address_list.hpp"
#include "knock/listen_address.hpp"

namespace wicketry::knock {

namespace {

// Turns the argument list into one Command for the chosen subcommand, or into an ExitStatus once
// any message has been printed. parse_command_line makes a CLI11 app and one Parsed, and the add_
// functions bind options to fields of that Parsed. Validators rewrite or refuse a value's text
// before CLI11 converts it. For connect and forward, the finish_ functions then make the remaining
// checks and conversions, such as seconds to milliseconds. The texts below are joined into the
// help footers.
constexpr const char* key_rules =
    "The key is never given on the command line. --psk-file F: the whole content of F with one\n"
    "trailing line end (LF or CRLF) removed; every other byte, spaces included, is key material.\n"
    "--psk-env NAME: the value of the environment variable NAME, exactly. An empty key is refused.\n";

// Each of these texts ends with a line end, so the "\n" put between two of them in a footer shows
// as a blank line.
constexpr const char* lag_rules =
    "Window edges: the server loads a window's code about a second after the window starts, and\n"
    "keeps the previous code valid for its tolerance T after that window ends. The client therefore\n"
    "uses the window of (now - lag); this works whenever T >= lag and also absorbs a client clock\n"
    "that runs up to lag seconds ahead of the server's. --lag 0 uses the window of now.\n";

// With --period 30, --lag 2 and --timeout 10, the longest wait given here comes to 42 seconds for
// one address.
constexpr const char* wait_rules =
    "Spent codes: a code opens one connection (unless the port has reuse_from_source). The client\n"
    "records which windows' codes it has sent, per server address, port and key (window numbers\n"
    "only, in $XDG_RUNTIME_DIR/wicketry-knock/used-windows, else ~/.cache/wicketry-knock/used-windows).\n"
    "A connect whose window's code is spent waits for the next window and says so on standard error\n"
    "(always on a terminal, else with --verbose); a SYN still unanswered when its window ends is sent\n"
    "again with the new window's code. The longest wait for one address is therefore\n"
    "period + lag + --timeout. --reuse: the port has reuse_from_source, so a code already sent to\n"
    "the same address is sent again at once; one not answered within 2 s means the server does not\n"
    "admit it, and a fresh code follows (said once; no code is sent again after that).\n";

constexpr const char* forward_rules =
    "Who can use a forward: whoever can connect to its listening address is relayed to HOST PORT\n"
    "with your key. On a loopback address (the default) that is every user of this host; on any\n"
    "other address, everyone who can reach it (a warning says so at start).\n"
    "Limits: a connection is knocked for at once when a fresh code is at hand; otherwise it waits,\n"
    "without a thread, for the next window, and those that have sent data go first. At most\n"
    "--max-waiting connections wait (a new one makes room by closing the oldest that has sent\n"
    "nothing, else it is closed), at most --max-relayed are knocked for or relayed at once, and a\n"
    "connection that has sent nothing --silent-limit seconds after it was accepted (once relayed:\n"
    "after the server's connection was made) is closed.\n";

constexpr const char* exit_statuses =
    "Exit statuses: 0 success; 1 failure (unreadable, empty or missing key, name resolution,\n"
    "connection refused, knock unanswered within the timeout, relay error); 2 usage error;\n"
    "3 CAP_NET_ADMIN missing to choose the initial sequence number.\n";

void add_key_options(CLI::App& command, KeyChoice& key) {
    auto* group = command.add_option_group("key", "Where the pre-shared key comes from (exactly one)");
    group->add_option("--psk-file", key.file, "File holding the key")->option_text("FILE");
    group->add_option("--psk-env", key.env, "Environment variable holding the key")->option_text("NAME");
    // Exactly one of the two: giving neither or both is a parse error, so a successful parse has
    // filled a single field of key.
    group->require_option(1);
}

// CLI11 reads "010" as octal 8: leading zeros are dropped first, so that a
// number means what it says in decimal.
CLI::Validator decimal() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // Text with any other character goes on to CLI11 as typed. At least one digit stays:
            // "010" becomes "10", and in "000", where no non-zero digit is found, the min limits
            // the erase to two characters and leaves "0".
            if (text.find_first_not_of("0123456789") == std::string::npos && text.size() > 1)
                text.erase(0, std::min(text.find_first_not_of('0'), text.size() - 1));
            return {};
        },
        "");
}

void add_window_options(CLI::App& command, std::uint64_t& period, std::uint64_t& lag) {
    // transform puts its validator ahead of the checks, so Range sees the text without leading
    // zeros: "0030" is checked as 30. The lower bound of 1 keeps out a zero period, for which no
    // window could be computed.
    command.add_option("--period", period, "Window length of the port in seconds, as configured on the server")
        ->transform(decimal())
        ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{86400}))
        ->capture_default_str();
    command.add_option("--lag", lag, "Use the window of (now - lag); see below")
        ->transform(decimal())
        ->check(CLI::Range(std::uint64_t{0}, std::uint64_t{86400}))
        ->capture_default_str();
}

// CLI11 reads unsigned numbers with strtoull, which takes "-1" or 2^64 as 2^64 - 1
// without a word; the text is checked before it is converted. Epoch seconds
// are unsigned 64-bit, like everywhere in the knock scheme.
CLI::Validator epoch_second() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // from_chars takes no sign for an unsigned type and reports a number over the limit as
            // an error, so "-1" and 18446744073709551616 both fail; the test on end refuses
            // trailing characters, as in "12s".
            std::uint64_t seconds = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            if (text.empty() || error != std::errc{} || end != text.data() + text.size())
                return "'" + text + "' is not an epoch second from 0 to " +
                       std::to_string(std::numeric_limits<std::uint64_t>::max());
            text = std::to_string(seconds);  // no leading zero left to be read as octal
            return {};
        },
        "");
}

// A service name becomes its port number before CLI11 converts it.
CLI::Validator port_or_service() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            // The error sentence of tcp_port becomes the validator's failure, and so a parse
            // error. On success "ssh" is replaced by "22"; digits are rewritten as well, so "0022"
            // also becomes "22".
            auto port = tcp_port(text);
            if (!port) return port.error();
            text = std::to_string(*port);
            return {};
        },
        "");
}

// What connect and forward share, as the parser fills it in.
struct ConnectFlags {
    // These fields need work after parsing: finish_connect_options turns the seconds into
    // milliseconds and the two flags into one address family.
    double timeout_seconds = 10;
    bool ipv4_only = false;
    bool ipv6_only = false;
};

// Binds options straight to the caller's connect and flags, so both must outlive the parse. host
// and port are positional and are filled in the order they are added, after any positional the
// command already has.
void add_connect_options(CLI::App& command, ConnectOptions& connect, ConnectFlags& flags) {
    command.add_option("host", connect.host, "Host name or address")->required();
    command.add_option("port", connect.port, "TCP port: a number or a service name such as ssh")
        ->required()
        ->type_name("PORT|SERVICE")
        ->transform(port_or_service());
    add_window_options(command, connect.period, connect.lag);
    command
        .add_option("--timeout", flags.timeout_seconds, "Seconds to wait for the answer to the knock of each address")
        ->check(CLI::Range(0.001, 3600.0))
        ->capture_default_str();
    auto* v4 = command.add_flag("-4", flags.ipv4_only, "IPv4 addresses only");
    // Giving both -4 and -6 is a parse error, so at most one flag is set when the family is
    // chosen.
    command.add_flag("-6", flags.ipv6_only, "IPv6 addresses only")->excludes(v4);
    command.add_flag("--reuse", connect.reuse,
                     "The port has reuse_from_source: send a code already used with this address again at once");
    command.add_flag("-v,--verbose", connect.verbose, "Report each address and knock code on stderr");
    add_key_options(command, connect.key);
    command.footer(std::string{key_rules} + "\n" + lag_rules + "\n" + wait_rules);
}

// Call it once parsing has succeeded, since only then do the flags hold the user's values. On
// false the message is already out and the caller has only to return the usage status. The
// smallest timeout accepted, 0.001, becomes 1 ms, so rounding cannot make it zero.
bool finish_connect_options(ConnectOptions& connect, const ConnectFlags& flags, std::ostream& err) {
    if (!std::isfinite(flags.timeout_seconds)) {  // the range check lets NaN through
        err << "wicketry-knock: --timeout: not a number of seconds\nRun 'wicketry-knock --help' for more "
               "information.\n";
        return false;
    }
    // chrono's rounding rather than llround: libm would be loaded for this one call.
    connect.timeout =
        std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(flags.timeout_seconds));
    // Without either flag, AF_UNSPEC lets resolve return IPv4 and IPv6 addresses alike.
    connect.family = flags.ipv4_only ? AF_INET : flags.ipv6_only ? AF_INET6 : AF_UNSPEC;
    return true;
}

// With the top level taking flags only, the first word that is not an option
// names the subcommand. Empty when that word is a known subcommand or absent.
std::string unknown_subcommand(std::span<const char* const> args, CLI::App& app) {
    // Index 0 is the program's name. In "wicketry-knock conect host 22" the first word is
    // "conect", which matches no subcommand and is returned; the words after it are not looked at.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view word{args[i]};
        if (word.starts_with('-')) continue;
        // The filter that accepts everything makes get_subcommands list the defined subcommands;
        // without a filter CLI11 returns just those already parsed.
        for (const auto* command : app.get_subcommands([](CLI::App*) { return true; }))
            if (command->check_name(std::string{word})) return {};
        return std::string{word};
    }
    return {};
}

// What the subcommands parse into, before the checks that need more than one
// of a subcommand's values. CLI11 writes into it: it stays where it was made.
struct Parsed {
    CodeOptions code;
    std::uint64_t time = 0;
    // Zero is a valid epoch second, so the value of time cannot tell whether --time was given;
    // this pointer, owned by the app, is asked instead.
    CLI::Option* time_option = nullptr;
    ConnectOptions connect;
    ConnectFlags connect_flags;
    ForwardOptions forward;
    ConnectFlags forward_flags;
    std::string listen_text;
    double silent_seconds = 10;
};

CLI::App* add_code_command(CLI::App& app, Parsed& parsed) {
    auto& code = parsed.code;
    auto* command = app.add_subcommand("code", "Print the knock code of a port (decimal)");
    command->add_option("--port", code.port, "TCP port")->required()->transform(decimal());
    add_window_options(*command, code.period, code.lag);
    parsed.time_option =
        command->add_option("--time", parsed.time, "Compute for this epoch second instead of the clock")
            ->option_text("T")
            ->transform(epoch_second());
    command->add_flag("-v,--verbose", code.verbose, "Also print the window index and the seconds left in it");
    add_key_options(*command, code.key);
    command->footer(std::string{key_rules} + "\n" + lag_rules);
    return command;
}

CLI::App* add_forward_command(CLI::App& app, Parsed& parsed) {
    auto& forward = parsed.forward;
    auto* command = app.add_subcommand(
        "forward",
        "Listen on [BIND_ADDRESS:]LOCAL_PORT (127.0.0.1 unless given) and knock and connect to HOST PORT\n"
        "for every accepted connection, relaying both ways; ends on SIGINT or SIGTERM\n"
        "(for example: wicketry-knock forward 8443 panel.example.org 443 --reuse --psk-file ~/.config/knock.key)");
    // Must be added before the connect options, because CLI11 fills positionals in order of
    // definition: in "forward 8443 panel.example.org 443" the 8443 goes to listen and the rest to
    // host and port.
    command
        ->add_option("listen", parsed.listen_text,
                     "Where to listen: a port of 127.0.0.1, or ADDRESS:PORT (an IPv6 address in brackets)")
        ->required()
        ->type_name("[BIND_ADDRESS:]LOCAL_PORT");
    add_connect_options(*command, forward.connect, parsed.forward_flags);
    command
        ->add_option("--max-waiting", forward.limits.max_waiting, "Local connections that may wait for a knock at once")
        ->transform(decimal())
        ->check(CLI::Range(std::size_t{1}, std::size_t{4096}))
        ->capture_default_str();
    command
        ->add_option("--max-relayed", forward.limits.max_relayed,
                     "Connections that may be knocked for or relayed at once (a thread each)")
        ->transform(decimal())
        ->check(CLI::Range(std::size_t{1}, std::size_t{4096}))
        ->capture_default_str();
    command
        ->add_option("--silent-limit", parsed.silent_seconds,
                     "Seconds after which a local connection that has sent nothing is closed")
        ->check(CLI::Range(0.1, 86400.0))
        ->capture_default_str();
    // Replaces the footer that add_connect_options set, repeating its texts and adding the forward
    // rules; set before that call, it would be overwritten.
    command->footer(std::string{key_rules} + "\n" + lag_rules + "\n" + wait_rules + "\n" + forward_rules);
    return command;
}

// --help and --version arrive as "errors" with status 0; CLI11 prints them.
ExitStatus report_parse_error(const CLI::ParseError& error, std::span<const char* const> args, CLI::App& app,
                              std::ostream& out, std::ostream& err) {
    if (error.get_exit_code() == 0) {
        app.exit(error, out, err);
        // The caller gets this ok in the error half of the result: there is no command to run,
        // though nothing went wrong.
        return ExitStatus::ok;
    }
    // Looked for first, so that a mistyped subcommand is named whatever CLI11 made of the words
    // after it.
    if (const std::string unknown = unknown_subcommand(args, app); !unknown.empty())
        err << "wicketry-knock: unknown subcommand '" << unknown
            << "' (the subcommands are code, connect, forward and genkey)\n";
    else
        err << "wicketry-knock: " << error.what() << "\n";
    err << "Run 'wicketry-knock --help' for more information.\n";
    return ExitStatus::usage;
}

// Checks the listen address, then the connect options, then the silent limit, and stops at the
// first failure, so one message is printed. The Command gets a copy of parsed.forward, which is
// complete only after the last step.
std::expected<Command, ExitStatus> finish_forward(Parsed& parsed, std::ostream& err) {
    auto& forward = parsed.forward;
    auto where = parse_listen_address(parsed.listen_text);
    if (!where) {
        err << "wicketry-knock: " << where.error() << "\nRun 'wicketry-knock --help' for more information.\n";
        return std::unexpected(ExitStatus::usage);
    }
    forward.bind_address = where->address;
    forward.local_port = where->port;
    if (!finish_connect_options(forward.connect, parsed.forward_flags, err)) return std::unexpected(ExitStatus::usage);
    if (!std::isfinite(parsed.silent_seconds)) {
        err << "wicketry-knock: --silent-limit: not a number of seconds\nRun 'wicketry-knock --help' for more "
               "information.\n";
        return std::unexpected(ExitStatus::usage);
    }
    // The range check let through nothing below 0.1 s, so the limit is at least 100 ms.
    forward.limits.silent_limit =
        std::chrono::round<std::chrono::milliseconds>(std::chrono::duration<double>(parsed.silent_seconds));
    return Command{forward};
}

}  // namespace

std::expected<Command, ExitStatus> parse_command_line(std::span<const char* const> args, std::ostream& out,
                                                      std::ostream& err) {
    CLI::App app{
        "wicketry-knock: opens TCP ports guarded by wicketry-nftables by sending the knock code\n"
        "as the initial sequence number of the connection's SYN.",
        "wicketry-knock"};
    app.set_version_flag("-V,--version", std::string{"wicketry-knock "} + wicketry::project_version);
    // Exactly one subcommand must be given. The last return of this function relies on it when it
    // takes what is left to be genkey.
    app.require_subcommand(1);
    app.footer(std::string{key_rules} + "\n" + lag_rules + "\n" + wait_rules + "\n" + exit_statuses);

    Parsed parsed;
    auto* code_command = add_code_command(app, parsed);
    auto* connect_command = app.add_subcommand(
        "connect",
        "Connect to HOST PORT with the knock and relay standard input and output\n"
        "(for example: ssh -o ProxyCommand='wicketry-knock connect %h %p --psk-file ~/.ssh/knock.key' host)");
    add_connect_options(*connect_command, parsed.connect, parsed.connect_flags);
    auto* forward_command = add_forward_command(app, parsed);
    app.add_subcommand("genkey", "Print a new random key (32 bytes from getrandom, base64) on one line");

    try {
        app.parse(static_cast<int>(args.size()), args.data());
    } catch (const CLI::ParseError& error) {
        return std::unexpected(report_parse_error(error, args, app, out, err));
    }

    // An App converts to true when its subcommand was named on the command line, and an Option
    // when it was given, so at most one of these three branches is taken.
    if (*code_command) {
        if (*parsed.time_option) parsed.code.time = parsed.time;
        return Command{parsed.code};
    }
    if (*connect_command) {
        if (!finish_connect_options(parsed.connect, parsed.connect_flags, err))
            return std::unexpected(ExitStatus::usage);
        return Command{parsed.connect};
    }
    if (*forward_command) return finish_forward(parsed, err);
    // genkey has no options to carry over, so its App pointer was not kept.
    return Command{GenkeyOptions{}};
}

}  // namespace wicketry::knock
