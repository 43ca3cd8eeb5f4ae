// Edits of one track's record and its waveform analysis on demand.
#include "quarn_library/service.hpp"

#include "quarn_contract/names.hpp"

namespace quarn_library::service {

Task<TrackRecord> Library::rename_track(std::string id, std::string name) {
    const std::string trimmed = quarn_contract::names::capped(name);
    std::function<bool(TrackRecord&)> change = [&trimmed](TrackRecord& track) {
        // A blank name would leave a row nobody can read or click; it is not a rename.
        if (trimmed.empty()) return false;
        track.name = trimmed;
        return true;
    };
    auto s = co_await store();
    co_return co_await s->touch(std::move(id), std::move(change));
}

Task<TrackRecord> Library::rate_track(std::string id, std::int8_t rating) {
    auto s = co_await store();
    co_return co_await s->rate(std::move(id), static_cast<double>(rating));
}

Task<AudioAnalysis> Library::get_track_analysis(std::string id) {
    auto record = co_await known(std::move(id));
    if (!record) co_return std::unexpected(std::move(record.error()));
    auto checked = co_await authorized(std::move(*record));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto ensuring = analysis_->ensure(std::move(*checked));
    auto analysis = co_await std::move(ensuring);
    if (!analysis) co_return error::fail(analysis.error());
    co_return std::move(*analysis);
}

} // namespace quarn_library::service
