#pragma once
// A scripted stand-in for libnftables: records every command and flag change
// in one event list and answers commands from a table (success with empty
// output when a command is not in it).

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nftables/context.hpp"
#include "wicketry_test/result_printer.hpp"

namespace wicketry::test_support {

using namespace wicketry::nft;

inline constexpr const char* handle_flag = "<handle output>";
inline constexpr const char* numeric_time_flag = "<numeric time output>";

struct FakeNft {
    std::vector<std::string> events;
    std::map<std::string, Result<std::string>, std::less<>> answers;
    int contexts_made = 0;
    int contexts_freed = 0;

    // Any command (a batch included) that contains one of these parts fails with its error.
    std::vector<std::pair<std::string, DaemonError>> fail_containing;

    void answer(const std::string& cmd, Result<std::string> result) {
        answers.insert_or_assign(cmd, std::move(result));
    }

    ContextFactory factory() {
        return [this]() -> Result<std::unique_ptr<Context>> {
            ++contexts_made;
            return std::unique_ptr<Context>(new Fake(*this));
        };
    }

    class Fake final : public Context {
    public:
        explicit Fake(FakeNft& owner) : owner_(owner) {}
        ~Fake() override { ++owner_.contexts_freed; }
        Result<std::string> run_command(std::string_view cmd) override {
            owner_.events.emplace_back(cmd);
            if (const auto it = owner_.answers.find(cmd); it != owner_.answers.end()) return it->second;
            for (const auto& [part, error] : owner_.fail_containing)
                if (cmd.find(part) != std::string_view::npos) return std::unexpected(error);
            return std::string();
        }
        void add_handle_output() override { owner_.events.emplace_back(handle_flag); }
        void add_numeric_time_output() override { owner_.events.emplace_back(numeric_time_flag); }

    private:
        FakeNft& owner_;
    };
};

inline std::unexpected<DaemonError> nft_error(std::string msg) { return fail(DaemonError::Nftables{std::move(msg)}); }

}  // namespace wicketry::test_support
