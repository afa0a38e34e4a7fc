// The only file that calls libnftables.
#include <nftables/libnftables.h>

#include "base/log.hpp"
#include "nftables/context.hpp"
#include "nftables/outcome.hpp"

namespace wicketry::nft {

// unique_ptr calls this only for a non-null handle, so a failed nft_ctx_new never reaches
// nft_ctx_free.
void NftContext::Free::operator()(nft_ctx* ctx) const noexcept { nft_ctx_free(ctx); }

NftContext::NftContext(std::unique_ptr<nft_ctx, Free> handle) : handle_(std::move(handle)) {}

Result<std::unique_ptr<NftContext>> NftContext::create() {
    std::unique_ptr<nft_ctx, Free> handle(nft_ctx_new(NFT_CTX_DEFAULT));
    if (!handle) return fail(DaemonError::Nftables{"Unable to create nftables context"});
    // Keep nft's text in memory rather than on our stdout/stderr. Failure here
    // would only mean the text goes missing, which the result mapping handles.
    nft_ctx_buffer_output(handle.get());
    nft_ctx_buffer_error(handle.get());
    return std::unique_ptr<NftContext>(new NftContext(std::move(handle)));
}

// A command that cannot become a C string is refused before nft sees it. Otherwise the return code
// and both buffers go to interpret_outcome, which decides between text and error.
Result<std::string> NftContext::run_command(std::string_view cmd) {
    auto c_cmd = to_c_command(cmd);
    if (!c_cmd) return fail(std::move(c_cmd.error()));
    log::nftables().debug("Running nft command: {}", cmd);
    const int rc = nft_run_cmd_from_buffer(handle_.get(), c_cmd->c_str());
    // Both pointers refer to memory owned by the context, so they are used up here, before another
    // command can refill the buffers.
    const char* output = nft_ctx_get_output_buffer(handle_.get());
    const char* error = nft_ctx_get_error_buffer(handle_.get());
    return interpret_outcome(rc, output, error, cmd);
}

void NftContext::add_output_flag(unsigned int flag) {
    // Setting flags replaces the whole mask, so the current flags are read and OR-ed in. Handle
    // output and numeric time can therefore be turned on in either order without undoing each
    // other.
    nft_ctx_output_set_flags(handle_.get(), nft_ctx_output_get_flags(handle_.get()) | flag);
}

void NftContext::add_handle_output() { add_output_flag(NFT_CTX_OUTPUT_HANDLE); }

void NftContext::add_numeric_time_output() { add_output_flag(NFT_CTX_OUTPUT_NUMERIC_TIME); }

ContextFactory real_contexts() {
    return []() -> Result<std::unique_ptr<Context>> {
        auto made = NftContext::create();
        if (!made) return fail(std::move(made.error()));
        return std::unique_ptr<Context>(std::move(*made));
    };
}

}  // namespace wicketry::nft
