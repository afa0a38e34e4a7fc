#include "sys/private_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace wicketry::sys {

std::optional<std::string> why_not_private(const std::string& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return std::nullopt;
    const auto quoted = "'" + folder + "'";
    if (status.st_uid != ::geteuid() && status.st_uid != 0)
        return quoted + " belongs to user " + std::to_string(status.st_uid);
    if ((status.st_mode & S_IWOTH) != 0) return quoted + " can be written by every user";
    if ((status.st_mode & S_IWGRP) != 0) return quoted + " can be written by its group";
    return std::nullopt;
}

}  // namespace wicketry::sys
