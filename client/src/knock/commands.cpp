// What each subcommand does with its options, and the one place that prints a failure and picks the exit status.
#include "knock/commands.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <wicketry/mac.hpp>

#include "knock/capabilities.hpp"
#include "knock/command_line.hpp"
#include "knock/forward.hpp"
#include "knock/key_source.hpp"
#include "knock/knock_connect.hpp"
#include "knock/knock_window.hpp"
#include "knock/listen_address.hpp"
#include "knock/random_key.hpp"
#include "knock/relay.hpp"
#include "knock/used_windows.hpp"
#include "knock/window_record.hpp"

namespace wicketry::knock {

namespace {

// Each run function turns its options into work: it loads the key, builds a SequenceMac for the
// port and period, and passes that on to print a code, connect or forward; genkey needs no key and
// prints a new one. Errors travel up unchanged as Outcome values until run_knock, which dispatches
// on the Command variant, prints them. The two connecting commands build a Knocker from a MAC, key
// id, window record and reuse state held on their own stack. They differ in when they give up
// capabilities: connect after its socket is open, forward before its loop starts.
constexpr const char* prefix = "wicketry-knock: ";

// A non-empty variable name wins over the file. A loosely protected file is still used: the
// warning goes to err and the load succeeds.
Outcome<Secret> load_key(const KeyChoice& choice, std::ostream& err) {
    if (!choice.env.empty()) return read_key_env(choice.env);
    auto file = read_key_file(choice.file);
    if (!file) return std::unexpected(std::move(file.error()));
    if (file->loosely_protected) err << prefix << permission_warning(choice.file, file->mode) << "\n";
    return std::move(file->key);
}

// The key is only needed to build the keyed context; it is wiped right after.
Outcome<SequenceMac> keyed_mac(const KeyChoice& choice, std::uint16_t port, std::uint64_t period, std::ostream& err) {
    auto key = load_key(choice, err);
    if (!key) return std::unexpected(std::move(key.error()));
    return SequenceMac::create(key->view(), port, period);
}

// What a Knocker needs from the key once the Secret itself is gone.
struct KeyedMac {
    SequenceMac mac;
    std::string key_id;
};

// Both values come from a single load, so the file is read and its warning printed once, and the
// id cannot belong to a different key than the MAC.
Outcome<KeyedMac> keyed_mac_and_id(const ConnectOptions& options, std::ostream& err) {
    auto key = load_key(options.key, err);
    if (!key) return std::unexpected(std::move(key.error()));
    return KeyedMac{SequenceMac::create(key->view(), options.port, options.period), key_fingerprint(key->view())};
}

ConnectTarget target_of(const ConnectOptions& options) {
    return ConnectTarget{options.host, options.port, options.family, options.timeout, options.reuse};
}

// The last field is the stop descriptor. With -1 there is none, since poll skips negative
// descriptors; serve_forward makes its own Voice with an eventfd there.
Voice voice_of(const ConnectOptions& options, std::ostream& err) {
    // The wait for a fresh code is worth a word to a person; a script asks with --verbose.
    return Voice{err, options.verbose, options.verbose || ::isatty(STDERR_FILENO) == 1, -1};
}

}  // namespace

Outcome<void> run_code(const CodeOptions& options, std::ostream& out, std::ostream& err) {
    auto mac = keyed_mac(options.key, options.port, options.period, err);
    if (!mac) return std::unexpected(std::move(mac.error()));
    // The test is on the optional and not on its value, so an explicit time of 0 is honoured.
    const std::uint64_t now = options.time ? *options.time : epoch_seconds();
    const KnockWindow window = knock_window(*mac, options.period, now, options.lag);
    // The code has the first line to itself, with or without the verbose lines after it.
    out << window.code << "\n";
    if (options.verbose) out << "window: " << window.window << "\nseconds left: " << window.seconds_left << "\n";
    return {};
}

Outcome<void> run_connect(const ConnectOptions& options, std::ostream& err) {
    auto keyed = keyed_mac_and_id(options, err);
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    // Declared before the Knocker made from them, so that they are destroyed after it.
    WindowRecord record{default_record_path(), err};
    ReuseSeen reuse;
    const Knocker knocker{keyed->mac, options.period, options.lag, keyed->key_id, record, reuse};
    // Must come before the capabilities are dropped: choosing the initial sequence number takes
    // CAP_NET_ADMIN.
    auto socket = knock_connect(target_of(options), knocker, voice_of(options, err));
    if (!socket) return std::unexpected(std::move(socket.error()));
    // No capability is needed from here on; none is kept while relaying.
    if (auto dropped = drop_capabilities(); !dropped) return std::unexpected(std::move(dropped.error()));
    if (options.verbose) err << prefix << "connected" << std::endl;
    // Standard output is handed over as an owned descriptor, so write nothing to it after this
    // call. The socket is only lent as a number and stays owned here until relay returns.
    return relay(STDIN_FILENO, UniqueFd{STDOUT_FILENO}, socket->get());
}

// The order matters: listen, cut the capabilities, block the signals, then serve. CAP_NET_ADMIN is
// kept for the whole run because later connections need knocks of their own.
Outcome<void> run_forward(const ForwardOptions& options, std::ostream& err) {
    auto keyed = keyed_mac_and_id(options.connect, err);
    if (!keyed) return std::unexpected(std::move(keyed.error()));
    const ListenAddress where{options.bind_address, options.local_port};
    auto listener = listen_on(where);
    if (!listener) return std::unexpected(std::move(listener.error()));
    // Listening may have needed more (a port below 1024); knocking needs CAP_NET_ADMIN alone.
    if (auto kept = keep_only_net_admin(); !kept) return std::unexpected(std::move(kept.error()));

    // Blocked before any thread starts, so that only the loop's signalfd sees them.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    // pthread_sigmask returns the error number and does not set errno, hence the message is made
    // from the result.
    if (const int error = ::pthread_sigmask(SIG_BLOCK, &ending, nullptr); error != 0)
        return fail(ExitStatus::failure, "cannot block SIGINT and SIGTERM: " + os_error_text(error));

    WindowRecord record{default_record_path(), err};
    ReuseSeen reuse;
    // One Knocker serves every connection thread by reference. That holds because serve_forward
    // joins its threads before it returns.
    const Knocker knocker{keyed->mac, options.connect.period, options.connect.lag, keyed->key_id, record, reuse};
    const ConnectOptions& connect = options.connect;
    // Said only once the listener exists and the signals are blocked, so a SIGTERM sent on seeing
    // this line waits for the loop.
    err << prefix << "forwarding " << listen_text(where) << " to " << connect.host << " port " << connect.port
        << std::endl;
    if (!is_loopback(where.address))
        err << prefix << "warning: " << where.address << " is not a loopback address: everyone who can reach it is "
            << "relayed to " << connect.host << " port " << connect.port << " with your key" << std::endl;
    return serve_forward(std::move(*listener), target_of(connect), knocker, options.limits, voice_of(connect, err));
}

Outcome<void> run_genkey(std::ostream& out) {
    auto key = random_key();
    if (!key) return std::unexpected(std::move(key.error()));
    // The newline is not part of the key; strip_line_end takes it off when the output is read back
    // from a key file.
    out << key->view() << "\n";
    return {};
}

int run_knock(std::span<const char* const> args, std::ostream& out, std::ostream& err) {
    auto parsed = parse_command_line(args, out, err);
    if (!parsed) return static_cast<int>(parsed.error());

    const Command& command = *parsed;
    Outcome<void> outcome;
    if (const auto* code = std::get_if<CodeOptions>(&command)) {
        outcome = run_code(*code, out, err);
    } else if (const auto* connect = std::get_if<ConnectOptions>(&command)) {
        out.flush();  // nothing may sit in a stream buffer once the relay owns standard output
        outcome = run_connect(*connect, err);
    } else if (const auto* forward = std::get_if<ForwardOptions>(&command)) {
        outcome = run_forward(*forward, err);
    } else {
        // Takes whatever the tests above leave, so a new alternative in Command needs its own
        // branch before this one or it would print a key.
        outcome = run_genkey(out);
    }
    // Flushed before the failure is printed, so that output already produced comes ahead of the
    // message.
    out.flush();
    if (outcome) return static_cast<int>(ExitStatus::ok);
    err << prefix << outcome.error().message << std::endl;
    return static_cast<int>(outcome.error().status);
}

}  // namespace wicketry::knock
