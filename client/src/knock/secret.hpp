#pragma once
// Secret: key bytes that are wiped from memory when their owner goes away.

#include <string>
#include <string_view>

namespace wicketry::knock {

class Secret final {
public:
    Secret() = default;
    explicit Secret(std::string bytes) : bytes_(std::move(bytes)) {}
    Secret(Secret&& other) noexcept;
    Secret& operator=(Secret&& other) noexcept;
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    ~Secret();

    std::string_view view() const { return bytes_; }
    bool empty() const { return bytes_.empty(); }

private:
    void wipe();
    std::string bytes_;
};

}  // namespace wicketry::knock
