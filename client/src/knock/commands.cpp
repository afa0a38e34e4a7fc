#include "knock/commands.hpp"

#include <unistd.h>

#include <wicketry/mac.hpp>

#include "knock/command_line.hpp"
#include "knock/key_source.hpp"
#include "knock/knock_connect.hpp"
#include "knock/knock_window.hpp"
#include "knock/random_key.hpp"
#include "knock/relay.hpp"

namespace wicketry::knock {

namespace {

constexpr const char* prefix = "wicketry-knock: ";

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

}  // namespace

Outcome<void> run_code(const CodeOptions& options, std::ostream& out, std::ostream& err) {
    auto mac = keyed_mac(options.key, options.port, options.period, err);
    if (!mac) return std::unexpected(std::move(mac.error()));
    const std::uint64_t now = options.time ? *options.time : epoch_seconds();
    const KnockWindow window = knock_window(*mac, options.period, now, options.lag);
    out << window.code << "\n";
    if (options.verbose) out << "window: " << window.window << "\nseconds left: " << window.seconds_left << "\n";
    return {};
}

Outcome<void> run_connect(const ConnectOptions& options, std::ostream& err) {
    auto mac = keyed_mac(options.key, options.port, options.period, err);
    if (!mac) return std::unexpected(std::move(mac.error()));
    const ConnectTarget target{options.host, options.port, options.family, options.timeout};
    auto socket = knock_connect(
        target, [&] { return knock_window(*mac, options.period, epoch_seconds(), options.lag).code; },
        options.verbose ? &err : nullptr);
    if (!socket) return std::unexpected(std::move(socket.error()));
    if (options.verbose) err << prefix << "connected" << std::endl;
    return relay(STDIN_FILENO, UniqueFd{STDOUT_FILENO}, socket->get());
}

Outcome<void> run_genkey(std::ostream& out) {
    auto key = random_key();
    if (!key) return std::unexpected(std::move(key.error()));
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
    } else {
        outcome = run_genkey(out);
    }
    out.flush();
    if (outcome) return static_cast<int>(ExitStatus::ok);
    err << prefix << outcome.error().message << std::endl;
    return static_cast<int>(outcome.error().status);
}

}  // namespace wicketry::knock
