#pragma once
// The derived-take engine of the Core host: source audio from the track library, and derive
// jobs on second-generation engine packs through providers of its own (one per plug-in id,
// built on first use and kept for the life of this engine).
#include "quarn_core/host/core_host.hpp"
#include "quarn_core/host/seams.hpp"

#include <map>
#include <mutex>

namespace quarn_core::host::v2::derive {

class CoreDerive final : public derive_dispatch::DeriveEngine {
public:
    explicit CoreDerive(std::shared_ptr<CoreHost> host) : host_(std::move(host)) {}

    boost::asio::awaitable<std::expected<fs::path, std::string>>
    source_audio(std::string track_id) override;
    std::expected<std::string, seams::EngineV2Error> start(std::string_view plugin_id,
                                                           seams::DeriveJob job) override;
    boost::asio::awaitable<std::optional<quarn_contract::engine::JobState>>
    settled(std::string plugin_id, std::string job_id) override;
    boost::asio::awaitable<void> cancel(std::string plugin_id, std::string job_id) override;

    // How many providers have been built so far.
    std::size_t providers() const;

private:
    // The cached provider of the id, built on first use; none without a second-generation
    // driver. The lock is never held across a wait on the engine.
    std::shared_ptr<const seams::V2Provider> provider(std::string_view plugin_id);

    std::shared_ptr<CoreHost> host_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const seams::V2Provider>, std::less<>> cache_;
};

// The refusal when no second-generation driver is wired in.
inline constexpr std::string_view kNoV2Driver = "second-generation engines are not available";

} // namespace quarn_core::host::v2::derive
