// Wiping key bytes with explicit_bzero, which the compiler cannot leave out.
#include "knock/secret.hpp"

#include <string.h>  // explicit_bzero

namespace wicketry::knock {

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

Secret& Secret::operator=(Secret&& other) noexcept {
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

Secret::~Secret() { wipe(); }

void Secret::wipe() {
    if (!bytes_.empty()) ::explicit_bzero(bytes_.data(), bytes_.size());
    bytes_.clear();
}

void wipe_string(std::string& text) {
    ::explicit_bzero(text.data(), text.capacity());
    text.clear();
}

}  // namespace wicketry::knock
