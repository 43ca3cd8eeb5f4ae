#include "quarn_core/host/desktop.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace quarn_core::host::desktop {

namespace pr = quarn_contract::processors;

boost::asio::awaitable<std::expected<void, quarn_library::error::IoError>>
Desktop::trash(fs::path) {
    co_return std::unexpected(quarn_library::error::IoError::of(std::errc::operation_not_supported,
                                                                std::string(kNoTrash)));
}

std::optional<quarn_contract::media::WavFacts>
Desktop::parse_wav(std::span<const std::byte> bytes) {
    if (!media_.parse_wav) return std::nullopt;
    return media_.parse_wav(bytes);
}

boost::asio::awaitable<void> Desktop::cancel_track_work(std::string id) {
    if (auto processors = processors_->get()) co_await processors->cancel_track(id);
    if (auto stems = stems_->get()) co_await stems->cancel_track_stem_work(id);
}

void Desktop::track_added(std::string id) {
    auto processors = processors_->get();
    if (!processors) return;
    auto schedule = [](std::shared_ptr<seams::ProcessorHost> host,
                       std::string track) -> boost::asio::awaitable<void> {
        // Nobody waits for the outcome: a failed scheduling leaves the track without analyses.
        (void)co_await host->schedule_analysis(std::move(track));
    };
    boost::asio::co_spawn(executor_, schedule(std::move(processors), std::move(id)),
                          boost::asio::detached);
}

std::optional<pr::DetectedTrackFacts> Desktop::detected_facts(std::string_view id) {
    auto processors = processors_->get();
    if (!processors) return std::nullopt;
    auto facts = processors->detected_facts_for_track(id);
    return facts ? std::move(*facts) : std::nullopt;
}

std::map<std::string, pr::DetectedTrackFacts> Desktop::detected_facts_by_track() {
    auto processors = processors_->get();
    if (!processors) return {};
    auto facts = processors->detected_facts_by_track();
    return facts ? std::move(*facts) : std::map<std::string, pr::DetectedTrackFacts>{};
}

std::vector<pr::ProcessorResultRecord> Desktop::processor_results(std::string_view id) {
    auto processors = processors_->get();
    if (!processors) return {};
    auto results = processors->results(id);
    return results ? std::move(*results) : std::vector<pr::ProcessorResultRecord>{};
}

std::vector<pr::ProcessorJobView> Desktop::processor_jobs(std::string_view id) {
    auto processors = processors_->get();
    if (!processors) return {};
    auto jobs = processors->jobs();
    if (!jobs) return {};
    std::vector<pr::ProcessorJobView> out;
    for (auto& job : *jobs)
        if (job.track_id == id) out.push_back(std::move(job));
    return out;
}

boost::asio::awaitable<std::set<std::string>>
Desktop::tracks_with_stems(std::vector<std::string> ids) {
    std::set<std::string> out;
    auto stems = stems_->get();
    if (!stems) co_return out;
    for (auto& id : ids) {
        if (out.contains(id)) continue;
        auto listed = co_await stems->track_stems(id);
        if (listed && !listed->sets.empty()) out.insert(std::move(id));
    }
    co_return out;
}

} // namespace quarn_core::host::desktop
