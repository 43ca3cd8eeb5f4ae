#include "quarn_core/host/take_sink.hpp"

#include "quarn_contract/generation_evidence.hpp"
#include "quarn_core/host/core_host.hpp"

namespace quarn_core::host {

namespace take_sink = quarn_engine_api::take_sink;
using take_sink::SinkAsync;

namespace {

constexpr std::string_view kNoLibrary = "the track library is not available";

std::expected<void, std::string> done(std::optional<std::string> error) {
    if (error) return std::unexpected(std::move(*error));
    return {};
}

} // namespace

SinkAsync<std::string> HostTakeSink::add_take(take_sink::Take take) {
    auto host = host_.lock();
    if (!host) co_return std::unexpected(std::string(kNoLibrary));
    if (take.derive_result) {
        auto op = host->add_derived(std::move(*take.derive_result), std::move(take.request),
                                    std::move(take.wav), std::move(take.facts),
                                    std::move(take.engine), std::move(take.job_id));
        co_return co_await std::move(op);
    }
    auto op = host->add_generated(std::move(take.request), std::move(take.wav),
                                  std::move(take.facts), std::move(take.engine.id),
                                  std::move(take.engine.version), std::move(take.job_id));
    co_return co_await std::move(op);
}

SinkAsync<void> HostTakeSink::save_preview(std::string track_id, take_sink::Bytes wav) {
    auto host = host_.lock();
    if (!host) co_return std::unexpected(std::string(kNoLibrary));
    auto op = host->library()->save_track_sibling_output(std::move(track_id), std::move(wav));
    auto saved = co_await std::move(op);
    if (!saved) co_return std::unexpected(saved.error().display());
    co_return std::expected<void, std::string>();
}

SinkAsync<void> HostTakeSink::save_evidence(std::string track_id,
                                            take_sink::EngineGenerationEvidence evidence) {
    auto host = host_.lock();
    if (!host) co_return std::unexpected(std::string(kNoLibrary));
    auto op = host->save_generation(std::move(track_id), evidence);
    co_return done(co_await std::move(op));
}

boost::asio::awaitable<void> HostTakeSink::discard(std::string track_id) {
    auto host = host_.lock();
    if (!host) co_return;
    auto op = host->library()->delete_track(track_id);
    auto removed = co_await std::move(op);
    if (!removed)
        host->log().error(kLogTarget, "a take without its evidence could not be removed",
                          {{"trackId", quarn_json::Value(track_id)},
                           {"error", quarn_json::Value(removed.error().display())}});
}

SinkAsync<void> HostTakeSink::record_prompt(std::string prompt) {
    auto host = host_.lock();
    if (!host) co_return std::unexpected(std::string(kNoLibrary));
    auto op = host->prompt_used(std::move(prompt));
    co_return done(co_await std::move(op));
}

} // namespace quarn_core::host
