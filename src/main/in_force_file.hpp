#pragma once
// The daemon's publications beside its instance lock: what it has in force
// (install/in_force.hpp), written after set-up and after each applied reload,
// and why it does not learn spent codes, while it does not; both removed at
// exit. They hold no key, but are made 0600 all the same.

#include <expected>
#include <string>

namespace wicketry {

// Replaces the file atomically (sys::replace_file); on failure, why.
std::expected<void, std::string> publish_in_force(const std::string& path, const std::string& text);

// Removes the file; one that is not there is no failure.
std::expected<void, std::string> withdraw_in_force(const std::string& path);

}  // namespace wicketry
