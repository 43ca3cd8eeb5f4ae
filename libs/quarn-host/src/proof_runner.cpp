#include "quarn_core/host/proof_runner.hpp"

#include "quarn_core/progress.hpp"

#include "quarn_adapters/store.hpp"
#include "quarn_json/codec.hpp"

namespace quarn_core::host::proof {

namespace {

using quarn_adapters::error::AdapterError;
using quarn_adapters::error::msg;

class Runner final : public seams::ProofRunner {
public:
    boost::asio::awaitable<std::expected<quarn_json::Value, std::string>>
    run(std::string adapter_id, fs::path heavy_root, std::shared_ptr<Proof> host,
        Publish publish) override {
        using quarn_adapters::library::AdapterLibrary;
        ProofHostOver proof_host(std::move(host));
        const auto library =
            AdapterLibrary::with_system_clock(quarn_adapters::library::adapters_root(heavy_root));
        // Each record starts a stage of its own, so every stage is sent; only a stage repeated
        // within the interval would be held back, and its last record still passes.
        quarn_core::progress::Throttle throttle;
        quarn_adapters::proof::RunContext context{
            proof_host, library, heavy_root, &AdapterLibrary::system_clock,
            [&](quarn_contract::adapters::AdapterProofProgress progress) {
                if (throttle.admit(static_cast<std::uint64_t>(progress.stage), true))
                    publish(std::move(progress));
            }};
        auto outcome =
            co_await quarn_adapters::proof::run_adapter_compatibility_proof(context, adapter_id);
        if (!outcome) co_return std::unexpected(outcome.error().display());
        if (!*outcome) co_return quarn_json::Value(nullptr);
        co_return quarn_json::to_value(**outcome);
    }
};

} // namespace

boost::asio::awaitable<bool> ProofHostOver::confirm(std::string) {
    co_return co_await proof_->confirm();
}

boost::asio::awaitable<std::expected<void, AdapterError>> ProofHostOver::begin_engine_mutation() {
    auto begun = co_await proof_->begin_engine_mutation();
    if (!begun) co_return std::unexpected(msg(std::move(begun.error())));
    co_return std::expected<void, AdapterError>{};
}

boost::asio::awaitable<void> ProofHostOver::end_engine_mutation() {
    (void)co_await proof_->end_engine_mutation();
}

std::optional<std::string> ProofHostOver::active_version(std::string_view pack_id) const {
    return proof_->active_version(pack_id);
}

std::optional<PluginManifest>
ProofHostOver::read_installed_manifest(std::string_view pack_id, std::string_view version) const {
    return proof_->read_installed_manifest(pack_id, version);
}

fs::path ProofHostOver::version_dir(std::string_view pack_id, std::string_view version) const {
    return proof_->version_dir(pack_id, version);
}

boost::asio::awaitable<std::expected<void, AdapterError>>
ProofHostOver::hot_swap(PluginManifest manifest) {
    auto swapped = co_await proof_->hot_swap(std::move(manifest));
    if (!swapped) co_return std::unexpected(msg(std::move(swapped.error())));
    co_return std::expected<void, AdapterError>{};
}

boost::asio::awaitable<std::expected<quarn_engine_ace::props::EngineProps, AdapterError>>
ProofHostOver::read_props(std::string pack_id) {
    auto document = co_await proof_->read_props(std::move(pack_id));
    if (!document) co_return std::unexpected(msg(std::move(document.error())));
    auto props = quarn_engine_ace::props::parse_engine_props(*document);
    if (!props) co_return std::unexpected(msg(std::move(props.error())));
    co_return std::move(*props);
}

boost::asio::awaitable<std::optional<std::uint64_t>> ProofHostOver::vram_used_mb() {
    co_return co_await proof_->vram_used_mb();
}

boost::asio::awaitable<std::expected<quarn_adapters::proof::ProofGeneration, AdapterError>>
ProofHostOver::generate(quarn_contract::engine::GenerateRequest request,
                        std::optional<std::string> lm_plan) {
    auto made = co_await proof_->generate(std::move(request), std::move(lm_plan));
    if (!made) co_return std::unexpected(msg(std::move(made.error())));
    co_return quarn_adapters::proof::ProofGeneration{std::move(made->audio),
                                                     std::move(made->blueprint)};
}

std::shared_ptr<seams::ProofRunner> adapter_proof_runner() {
    return std::make_shared<Runner>();
}

} // namespace quarn_core::host::proof
