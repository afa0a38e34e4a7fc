// Reading the pre-shared key from a file or an environment variable, as the exact bytes given.
#include "knock/key_source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "knock/unique_fd.hpp"
#include "sys/read.hpp"

namespace wicketry::knock {

namespace {

// Loads a key into a Secret and refuses an empty one. A file is opened, inspected and read through
// one descriptor, then loses at most one line end; an environment value is taken whole. Loose
// permissions are only recorded in the KeyFile, and the caller decides whether to print
// permission_warning.
std::string octal_mode(unsigned mode) {
    char text[8];
    // The mask leaves at most four octal digits, which fit the buffer: 0100644 gives "0644".
    std::snprintf(text, sizeof text, "%04o", mode & 07777u);
    return text;
}

}  // namespace

// "\r\n" is tested first, or the "\r" would stay in the key. Only one line end goes: "abc\n\n"
// gives "abc\n". The result points into text, which must outlive it.
std::string_view strip_line_end(std::string_view text) {
    if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
    if (text.ends_with('\n')) return text.substr(0, text.size() - 1);
    return text;
}

Outcome<KeyFile> read_key_file(const std::string& path) {
    const std::string where = "key file '" + path + "'";
    UniqueFd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return fail(ExitStatus::failure, "cannot open " + where + ": " + os_error_text(errno));

    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return fail(ExitStatus::failure, "cannot inspect " + where + ": " + os_error_text(errno));
    // Opening a directory read-only succeeds, so it has to be caught here.
    if (S_ISDIR(info.st_mode)) return fail(ExitStatus::failure, where + " is a directory");

    // Read one byte more than allowed to notice an oversized file (pipes have no size).
    std::string content(max_key_file_size + 1, '\0');
    const auto read = sys::read_up_to(fd.get(), content);
    if (!read) {
        // A failed read may already have stored part of the key.
        wipe_string(content);
        return fail(ExitStatus::failure, "cannot read " + where + ": " + os_error_text(read.error()));
    }
    const std::size_t filled = *read;
    content.resize(filled);
    Secret whole{content};
    // Wiped before the size check, so the oversized case leaves no plain copy either.
    wipe_string(content);
    if (filled > max_key_file_size)
        return fail(ExitStatus::failure, where + " is larger than " + std::to_string(max_key_file_size) + " bytes");

    KeyFile result{Secret{strip_line_end(whole.view())}, false, 0};
    if (result.key.empty()) return fail(ExitStatus::failure, where + " holds an empty key");
    result.mode = static_cast<unsigned>(info.st_mode) & 07777u;
    // 066 covers read and write for group and others: 0640 is flagged, 0711 is not. Pipes and
    // devices are not judged.
    result.loosely_protected = S_ISREG(info.st_mode) && (info.st_mode & 066) != 0;
    return result;
}

Outcome<Secret> read_key_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return fail(ExitStatus::failure, "environment variable '" + name + "' is not set");
    Secret key{std::string_view{value}};
    if (key.empty()) return fail(ExitStatus::failure, "environment variable '" + name + "' holds an empty key");
    return key;
}

std::string permission_warning(const std::string& path, unsigned mode) {
    return "warning: key file '" + path + "' is accessible by group or others (mode " + octal_mode(mode) +
           "); restrict it with: chmod 600 '" + path + "'";
}

}  // namespace wicketry::knock
