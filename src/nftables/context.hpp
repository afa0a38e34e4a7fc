#pragma once
// The seam between firewall logic and libnftables. Everything above this
// header talks to a Context, so tests can record or script the commands that
// a real NftContext would hand to the library.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct nft_ctx;

namespace wicketry::nft {

class Context {
public:
    virtual ~Context() = default;

    // The output text of the command (possibly empty), or why it failed.
    virtual Result<std::string> run_command(std::string_view cmd) = 0;
    // Rules are listed with a trailing "# handle N" comment from now on.
    virtual void add_handle_output() = 0;
    // Durations are listed as whole seconds ("50s") from now on.
    virtual void add_numeric_time_output() = 0;
};

// Makes a fresh context; each top-level firewall operation asks for its own.
using ContextFactory = std::function<Result<std::unique_ptr<Context>>()>;

// One libnftables context, buffering output and error text in memory.
class NftContext final : public Context {
public:
    // Fails only when the library cannot allocate a context.
    static Result<std::unique_ptr<NftContext>> create();

    Result<std::string> run_command(std::string_view cmd) override;
    void add_handle_output() override;
    void add_numeric_time_output() override;

private:
    struct Free {
        void operator()(nft_ctx* ctx) const noexcept;
    };
    explicit NftContext(std::unique_ptr<nft_ctx, Free> handle);
    void add_output_flag(unsigned int flag);

    std::unique_ptr<nft_ctx, Free> handle_;
};

// The factory of real libnftables contexts.
ContextFactory real_contexts();

inline Result<std::string> run_command(Context& context, std::string_view cmd) { return context.run_command(cmd); }

}  // namespace wicketry::nft
