// Reading the forwarding sysctls of this network namespace.
#include "install/forwarding.hpp"

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <expected>
#include <string_view>

#include "sys/read.hpp"
#include "sys/unique_fd.hpp"

namespace wicketry::install {
namespace {

// One switch of /proc/sys, or the errno of the failed read (EINVAL for
// anything but "0" or "1" and a newline).
std::expected<bool, int> read_switch(const std::string& path) {
    const sys::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) return std::unexpected(errno);
    std::array<char, 4> buffer{};
    const auto got = sys::read_up_to(file.get(), buffer);
    if (!got) return std::unexpected(got.error());
    std::string_view text(buffer.data(), *got);
    if (text.ends_with('\n')) text.remove_suffix(1);
    if (text == "1") return true;
    if (text == "0") return false;
    return std::unexpected(EINVAL);
}

}  // namespace

std::optional<Forwarding> read_forwarding(const std::string& root) {
    const auto ipv4 = read_switch(root + "/net/ipv4/ip_forward");
    if (!ipv4) return std::nullopt;
    auto ipv6 = read_switch(root + "/net/ipv6/conf/all/forwarding");
    // Booted with ipv6.disable=1 the whole net/ipv6 folder is absent.
    if (!ipv6 && ipv6.error() == ENOENT) ipv6 = false;
    if (!ipv6) return std::nullopt;
    return Forwarding{*ipv4, *ipv6};
}

}  // namespace wicketry::install
