#include "quarn_core/host/derive.hpp"

namespace quarn_core::host::v2::derive {

boost::asio::awaitable<std::expected<fs::path, std::string>>
CoreDerive::source_audio(std::string track_id) {
    auto audio = co_await host_->library()->track_audio_file(std::move(track_id));
    if (!audio) co_return std::unexpected(audio.error().display());
    co_return std::move(*audio);
}

std::shared_ptr<const seams::V2Provider> CoreDerive::provider(std::string_view plugin_id) {
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(plugin_id); it != cache_.end()) return it->second;
    const auto& make = host_->services().engine_v2;
    if (!make) return nullptr;
    auto made = make(std::string(plugin_id), host_, host_->executor());
    if (made) cache_.emplace(std::string(plugin_id), made);
    return made;
}

std::size_t CoreDerive::providers() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

std::expected<std::string, seams::EngineV2Error> CoreDerive::start(std::string_view plugin_id,
                                                                   seams::DeriveJob job) {
    auto p = provider(plugin_id);
    if (!p) return std::unexpected(seams::EngineV2Error{"engine_error", std::string(kNoV2Driver)});
    return p->derive(std::move(job));
}

boost::asio::awaitable<std::optional<quarn_contract::engine::JobState>>
CoreDerive::settled(std::string plugin_id, std::string job_id) {
    auto p = provider(plugin_id);
    if (!p) co_return std::nullopt;
    auto state = co_await p->settled(std::move(job_id));
    if (!state) co_return std::nullopt; // a failed poll reads as not settled yet
    co_return std::move(*state);
}

boost::asio::awaitable<void> CoreDerive::cancel(std::string plugin_id, std::string job_id) {
    auto p = provider(plugin_id);
    if (!p) co_return;
    (void)co_await p->cancel_direct(std::move(job_id));
}

} // namespace quarn_core::host::v2::derive
