#pragma once
// Secret: key bytes that are wiped from memory when their owner goes away.

#include <string>
#include <string_view>
#include <vector>

namespace wicketry::knock {

class Secret final {
public:
    Secret() = default;
    // Copies the bytes; the caller wipes its own copy (wipe_string).
    explicit Secret(std::string_view bytes) : bytes_(bytes.begin(), bytes.end()) {}
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();

    std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
    bool empty() const { return bytes_.empty(); }

private:
    void wipe();
    // A vector, not a string: a short string keeps its bytes inside the object
    // and a move copies them, leaving a copy behind that nothing wipes.
    std::vector<char> bytes_;
};

// Wipes every byte a string may hold, the unused capacity included, and empties it.
void wipe_string(std::string& text);

}  // namespace wicketry::knock
