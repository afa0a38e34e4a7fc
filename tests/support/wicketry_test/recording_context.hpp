#pragma once
// Real libnftables contexts that also note every command they are given, so
// kernel tests can check both what was sent and what the kernel ended up with.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "nftables/context.hpp"

namespace wicketry::test_support {

using namespace wicketry::nft;

class Recorder {
public:
    ContextFactory factory() {
        return [this]() -> Result<std::unique_ptr<Context>> {
            auto real = NftContext::create();
            if (!real) return fail(std::move(real.error()));
            return std::unique_ptr<Context>(new Recording(std::move(*real), commands));
        };
    }

    bool ran_containing(const std::string& part) const {
        return std::ranges::any_of(commands, [&](const std::string& c) { return c.find(part) != std::string::npos; });
    }

    std::vector<std::string> commands;

private:
    class Recording final : public Context {
    public:
        Recording(std::unique_ptr<NftContext> real, std::vector<std::string>& log)
            : real_(std::move(real)), log_(log) {}
        Result<std::string> run_command(std::string_view cmd) override {
            log_.emplace_back(cmd);
            return real_->run_command(cmd);
        }
        void add_handle_output() override { real_->add_handle_output(); }
        void add_numeric_time_output() override { real_->add_numeric_time_output(); }

    private:
        std::unique_ptr<NftContext> real_;
        std::vector<std::string>& log_;
    };
};

}  // namespace wicketry::test_support
