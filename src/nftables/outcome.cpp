// Turning a command into a C string, and libnftables' return code and buffers into a result.
#include "nftables/outcome.hpp"

#include "base/log.hpp"
#include "base/text.hpp"

namespace wicketry::nft {

Result<std::string> to_c_command(std::string_view cmd) {
    // A C string ends at its first zero byte, so the rest of the command would be lost silently.
    // The error carries the byte's position and the whole command.
    if (const auto nul = cmd.find('\0'); nul != std::string_view::npos)
        return fail(DaemonError::NulError{NulByteError{nul, std::string(cmd)}, std::string(cmd)});
    return std::string(cmd);
}

Result<std::string> interpret_outcome(int return_code, const char* output, const char* error, std::string_view cmd) {
    auto& log = log::nftables();
    // The return code alone decides: on success the error buffer is not looked at, on failure the
    // output is not.
    if (return_code == 0) {
        if (output == nullptr) {
            log.debug("Command gave no output");
            return std::string();
        }
        const std::string_view text(output);
        // Checked before logging, so only valid UTF-8 reaches the log. A command that took effect
        // still returns an error here.
        if (auto bad = text::check_utf8(text)) return fail(DaemonError::Utf8Error{*bad, std::string(cmd)});
        log.debug("Command gave output: {}", text);
        return std::string(text);
    }
    if (error == nullptr) {
        log.debug("Command errored with no output");
        return fail(DaemonError::Nftables{"Unspecified error"});
    }
    const std::string_view text(error);
    if (auto bad = text::check_utf8(text)) return fail(DaemonError::Utf8Error{*bad, std::string(cmd)});
    log.debug("Command errored with output: {}", text);
    // Copied, so the result does not depend on the library's buffer.
    return fail(DaemonError::Nftables{std::string(text)});
}

}  // namespace wicketry::nft
