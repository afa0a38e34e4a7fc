#pragma once
// The daemon's publication of what it has in force (install/in_force.hpp),
// beside its instance lock: written after set-up and after each applied
// reload, removed at exit. Holds no key, but is made 0600 all the same.

#include <expected>
#include <string>

namespace wicketry {

// Replaces the file atomically (temporary file, rename); on failure, why.
std::expected<void, std::string> publish_in_force(const std::string& path, const std::string& text);

// Removes the file; one that is not there is no failure.
std::expected<void, std::string> withdraw_in_force(const std::string& path);

}  // namespace wicketry
