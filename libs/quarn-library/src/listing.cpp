// Track listing, detail and audio lookup: the read operations of the facade.
#include "quarn_library/service.hpp"

#include "quarn_library/lineage_request.hpp"
#include "quarn_library/provenance.hpp"

#include "quarn_json/writer.hpp"

#include "blocking_io.hpp"
#include "generation_index.hpp"
#include "store_parallel.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <span>
#include <thread>
#include <time.h>
#include <unordered_map>
#include <utility>

namespace quarn_library::service {

namespace {

std::optional<ProcessorInput::AudioFacts> audio_facts(const TrackRecord& record) {
    if (!record.audio || !record.audio->is_object()) return std::nullopt;
    const json::Json* rate = json::get(*record.audio, "sampleRateHz");
    const json::Json* duration = json::get(*record.audio, "durationSec");
    const auto r = rate ? quarn_json::number_as_double(*rate) : std::nullopt;
    const auto d = duration ? quarn_json::number_as_double(*duration) : std::nullopt;
    if (!r || !d || !std::isfinite(*r) || !std::isfinite(*d)) return std::nullopt;
    return ProcessorInput::AudioFacts{*r, *d};
}

// The indices of the document's tracks newest first, those made at the same time in document
// order: the order of every listing.
std::vector<std::size_t> newest_first_order(const store::LibraryData& doc) {
    std::vector<std::size_t> order(doc.tracks.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&doc](std::size_t a, std::size_t b) {
        return doc.tracks[a].created_at.value() > doc.tracks[b].created_at.value();
    });
    return order;
}

// How many threads share a pass over the records: below a thousand tracks or so a thread costs
// more than it saves.
std::size_t record_parts(std::size_t tracks) {
    constexpr std::size_t kTracksPerPart = 1000;
    constexpr std::size_t kMostParts = 4;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(std::min(cores, tracks / kTracksPerPart), 1, kMostParts);
}

LibraryTrack listed_row(const TrackRecord& record) {
    LibraryTrack row = views::to_renderer_track(record);
    if (row.lineage && record.lineage && record.lineage->request)
        row.lineage->request = lineage_request::renderer_request(*record.lineage->request);
    return row;
}

// A listed row's text and the host's facts it was written with. The text is shared with the
// listings being sent, which may outlast the next change of the row.
struct RowText {
    std::optional<DetectedTrackFacts> facts;
    std::shared_ptr<const std::string> text;
};

std::shared_ptr<const std::string> row_text(const TrackRecord& record,
                                            const std::optional<DetectedTrackFacts>& facts) {
    LibraryTrack row = listed_row(record);
    views::add_detected_facts(row, facts);
    auto out = std::make_shared<std::string>();
    quarn_json::append_value(*out, quarn_json::to_value(row), {});
    out->shrink_to_fit(); // kept until the row changes: the room it grew by would be kept too
    return out;
}

} // namespace

// The rows of the last listing (without the host's facts) by the stamps of their records: a
// record that did not change since is not converted again, which decodes its free-form members.
// Only the records of the last listing are kept. So are the texts of the last listing's rows,
// by the same stamps. Beside them, what the last pass over the generation records kept of each.
class ListedRows {
public:
    std::unordered_map<std::uint64_t, LibraryTrack> rows;
    std::unordered_map<std::uint64_t, RowText> texts;
    // The last listing's text, with the stamps and the facts it was made from.
    std::shared_ptr<const Library::ListedText> last_text;
    std::vector<std::uint64_t> last_stamps;
    std::map<std::string, DetectedTrackFacts> last_facts;
    GenerationIndex generations;
};

Task<std::vector<LibraryTrack>> Library::list_tracks() {
    auto facts = host_->detected_facts_by_track();
    auto s = co_await store();
    // Rows are made from the stored records in newest-first order without copying the records.
    // Under the store's lock, so one listing at a time uses the rows of the last.
    auto rows_of = [&facts, this](const store::LibraryData& doc,
                                  std::span<const std::uint64_t> stamps) {
        // The answer's room is taken first, while the room of the last answer (over 10 MB at
        // 10,000 tracks, freed by its reader) is still whole: taken after the smaller blocks
        // below, it is cut from that room and the answer takes memory afresh from the system.
        std::vector<LibraryTrack> rows;
        rows.reserve(doc.tracks.size());
        const std::vector<std::size_t> order = newest_first_order(doc);
        const bool stamped = stamps.size() == doc.tracks.size();
        if (!listed_) listed_ = std::make_shared<ListedRows>();
        std::unordered_map<std::uint64_t, LibraryTrack> kept;
        if (stamped) kept.reserve(order.size());
        // Each row is copied once, into its place in the answer: a row is over a kilobyte with
        // several members of its own on the heap, and at thousands of tracks every further copy
        // or move of it shows in the time of a listing.
        for (std::size_t i : order) {
            const TrackRecord& record = doc.tracks[i];
            if (!stamped) {
                rows.push_back(listed_row(record));
            } else if (auto node = listed_->rows.extract(stamps[i])) {
                rows.push_back(node.mapped());
                kept.insert(std::move(node));
            } else {
                rows.push_back(kept.emplace(stamps[i], listed_row(record)).first->second);
            }
            if (auto node = facts.extract(record.id))
                views::add_detected_facts(rows.back(), std::move(node.mapped()));
        }
        listed_->rows = std::move(kept);
        return rows;
    };
    co_return co_await s->read_stamped<std::vector<LibraryTrack>>(rows_of);
}

std::string Library::ListedText::joined() const {
    std::string out;
    out.reserve(size);
    for (const auto piece : pieces)
        out += piece;
    return out;
}

Task<std::shared_ptr<const Library::ListedText>> Library::list_tracks_text() {
    auto facts = host_->detected_facts_by_track();
    auto s = co_await store();
    // Under the store's lock, as list_tracks makes its rows: the answer holds each row's text
    // as it is now, whatever later listings keep.
    auto text_of = [&facts, this](const store::LibraryData& doc,
                                  std::span<const std::uint64_t> stamps) {
        const bool stamped = stamps.size() == doc.tracks.size();
        if (!listed_) listed_ = std::make_shared<ListedRows>();
        ListedRows& listed = *listed_;
        // The same records in the same order with the same facts list as they did.
        if (stamped && listed.last_text && std::ranges::equal(stamps, listed.last_stamps) &&
            facts == listed.last_facts)
            return listed.last_text;
        const std::vector<std::size_t> order = newest_first_order(doc);
        auto out = std::make_shared<ListedText>();
        out->rows.reserve(order.size());
        std::unordered_map<std::uint64_t, RowText> kept;
        kept.reserve(stamped ? order.size() : 0);
        for (std::size_t i : order) {
            const TrackRecord& record = doc.tracks[i];
            std::optional<DetectedTrackFacts> detected;
            if (auto it = facts.find(record.id); it != facts.end()) detected = it->second;
            if (!stamped) {
                out->rows.push_back(row_text(record, detected));
                continue;
            }
            auto node = listed.texts.extract(stamps[i]);
            if (!node) {
                auto [at, added] = kept.try_emplace(stamps[i], RowText{detected, nullptr});
                if (!added) { // two records of one stamp: the text is this listing's alone
                    out->rows.push_back(row_text(record, detected));
                    continue;
                }
                at->second.text = row_text(record, detected);
                out->rows.push_back(at->second.text);
                continue;
            }
            if (node.mapped().facts != detected)
                node.mapped() = RowText{detected, row_text(record, detected)};
            out->rows.push_back(node.mapped().text);
            kept.insert(std::move(node));
        }
        listed.texts = std::move(kept);
        static constexpr std::string_view kOpen = "[", kBetween = ",", kClose = "]";
        out->pieces.reserve(2 * out->rows.size() + 1);
        out->pieces.push_back(kOpen);
        for (std::size_t k = 0; k < out->rows.size(); ++k) {
            if (k > 0) out->pieces.push_back(kBetween);
            out->pieces.push_back(*out->rows[k]);
        }
        out->pieces.push_back(kClose);
        for (const auto piece : out->pieces)
            out->size += piece.size();
        listed.last_text = stamped ? out : nullptr;
        listed.last_stamps.assign(stamps.begin(), stamps.end());
        listed.last_facts = std::move(facts);
        return std::shared_ptr<const ListedText>(std::move(out));
    };
    co_return co_await s->read_stamped<std::shared_ptr<const ListedText>>(text_of);
}

Task<Unit> Library::generation_times(GenerationVisit visit) {
    auto s = co_await store();
    // Under the store's lock, as a listing makes its rows: the entries of records that changed
    // are made from the document, the others are those of the last pass.
    auto state_of = [this](const store::LibraryData& doc, std::span<const std::uint64_t> stamps) {
        if (!listed_) listed_ = std::make_shared<ListedRows>();
        IndexState state = listed_->generations.take();
        const bool same = !stamps.empty() && state.entries.size() == stamps.size() &&
                          std::equal(stamps.begin(), stamps.end(), state.stamps.begin());
        if (!same) {
            state = index_for(doc, stamps, std::move(state));
            state.order = newest_first_order(doc);
        }
        return state;
    };
    auto state = co_await s->read_stamped<IndexState>(state_of);
    if (!state) co_return std::unexpected(std::move(state.error()));
    auto work = [root = root_, state = std::move(*state), listed = listed_,
                 visit = std::move(visit)]() mutable -> std::expected<Unit, IoError> {
        timespec pass_start{};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &pass_start);
        const paths::StorageProver prover(root);
        auto& entries = state.entries;
        store::internal::run_ranges(entries.size(), record_parts(entries.size()),
                                    [&](std::size_t from, std::size_t to) {
                                        for (std::size_t i = from; i < to; ++i)
                                            refresh(entries[i], prover, pass_start);
                                    });
        std::vector<provenance::GenerationTimesView> takes;
        takes.reserve(entries.size());
        for (std::size_t i : state.order) {
            const IndexEntry& e = entries[i];
            if (!e.times) continue;
            takes.push_back({e.id, e.name, e.times->started_at, e.times->finished_at,
                             e.times->phase_durations_ms});
        }
        visit(takes);
        listed->generations.keep(std::move(state));
        return Unit{};
    };
    auto done = co_await detail::off_thread(std::move(work));
    if (!done) co_return std::unexpected(LibraryError(std::move(done.error())));
    co_return Unit{};
}

Task<TrackDetail> Library::get_track_detail(std::string id, bool include_analysis) {
    auto record = co_await known(id);
    if (!record) co_return std::unexpected(std::move(record.error()));
    auto checked = co_await authorized_storage(std::move(*record));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    const TrackRecord& track = checked->record;

    TrackDetail detail;
    auto generation = co_await provenance::read_generation_record(checked->storage, track);
    if (include_analysis) {
        auto analysis = co_await analysis_->ensure(track);
        if (!analysis) {
            detail.analysis_error = analysis.error();
        } else {
            detail.analysis = *analysis;
            if (generation) {
                // A detail read caches the summary only when it changed and the record keeps all
                // it holds within its size limit; otherwise the analysis is served unstored.
                std::optional<std::string> digest; // taken from the analysis file
                auto stored = co_await provenance::add_generation_analysis(
                    checked->storage, track, *analysis, std::move(digest),
                    provenance::SummaryMode::Cache);
                if (!stored) detail.analysis_error = stored.error().display();
            }
        }
    }
    if (generation) {
        if (auto again = co_await provenance::read_generation_record(checked->storage, track);
            again)
            generation = std::move(again);
    }
    detail.provenance =
        quarn_contract::generation_record::track_provenance(generation.has_value(), track.tags);
    detail.generation = std::move(generation);
    auto results = host_->processor_results(track.id);
    if (!results.empty()) {
        detail.processor_results = std::move(results);
    }
    auto jobs = host_->processor_jobs(track.id);
    if (!jobs.empty()) {
        detail.processor_jobs = std::move(jobs);
    }
    detail.track = views::to_renderer_track(track);
    co_return detail;
}

Task<fs::path> Library::track_audio_file(std::string id) {
    auto record = co_await known(id);
    if (!record) co_return std::unexpected(std::move(record.error()));
    auto checked = co_await paths::track_storage(root_, record->id, record->file_path);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return checked->audio();
}

Task<std::optional<ProcessorInput>> Library::get_processor_input(std::string id) {
    auto s = co_await store();
    auto record = co_await s->get(id);
    if (!record) co_return std::unexpected(std::move(record.error()));
    if (!*record) co_return std::optional<ProcessorInput>{};
    auto checked = co_await authorized_storage(std::move(**record));
    if (!checked) co_return std::optional<ProcessorInput>{};
    const TrackRecord& track = checked->record;
    co_return ProcessorInput{track.id, checked->storage.audio(), track.format, audio_facts(track)};
}

} // namespace quarn_library::service
