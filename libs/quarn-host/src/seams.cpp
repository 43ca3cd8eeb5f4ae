#include "quarn_core/host/seams.hpp"

namespace quarn_core::host::seams {

namespace {

class NoTrackAnalysis final : public TrackAnalysisService {
public:
    boost::asio::awaitable<Outcome> ensure(quarn_library::store::TrackRecord) override {
        co_return std::unexpected(std::string("waveform analysis is not available"));
    }
    void schedule(quarn_library::store::TrackRecord, FollowUp) override {}
    boost::asio::awaitable<void> cancel_jobs(std::string) override { co_return; }
    void release(std::string_view) override {}
    boost::asio::awaitable<void> shutdown() override { co_return; }
};

} // namespace

std::shared_ptr<TrackAnalysisService> no_track_analysis() {
    return std::make_shared<NoTrackAnalysis>();
}

} // namespace quarn_core::host::seams
