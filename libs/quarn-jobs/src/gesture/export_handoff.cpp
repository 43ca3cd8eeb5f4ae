#include "quarn_jobs/gesture/export_handoff.hpp"

#include "quarn_jobs/gesture/export_reveal.hpp"
#include "quarn_jobs/gesture/export_stems.hpp"
#include "quarn_jobs/gesture/reply_objects.hpp"

#include "quarn_analysis/schema.hpp"
#include "quarn_async/blocking.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_library/service.hpp"
#include "quarn_storage/utf8.hpp"

#include <fmt/format.h>

#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace quarn_jobs::gesture::exports::handoff {

namespace {

namespace media = quarn_media::handoff;

constexpr int kLastNumber = 99;

const quarn_json::Value* member(const quarn_json::Value& value, std::string_view key) {
    const auto* object = value.if_object();
    return object ? object->if_contains(key) : nullptr;
}

// A non-negative JSON integer that fits `T`.
template <class T> std::optional<T> unsigned_of(const quarn_json::Value* value) {
    if (!value) return std::nullopt;
    std::uint64_t held = 0;
    if (value->is_uint64())
        held = value->get_uint64();
    else if (value->is_int64() && value->get_int64() >= 0)
        held = static_cast<std::uint64_t>(value->get_int64());
    else
        return std::nullopt;
    if (held > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(held);
}

std::optional<std::vector<Segment>> read_segments(const quarn_json::Value* value) {
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<Segment> out;
    for (const auto& element : value->get_array()) {
        const auto start = member(element, "start");
        const auto end = member(element, "end");
        const auto s = start ? quarn_json::number_as_double(*start) : std::nullopt;
        const auto e = end ? quarn_json::number_as_double(*end) : std::nullopt;
        const auto cluster = unsigned_of<std::uint32_t>(member(element, "cluster"));
        const auto bars = unsigned_of<std::uint32_t>(member(element, "bars"));
        if (!s || !e || !cluster || !bars || *cluster > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        out.push_back(Segment{*s, *e, static_cast<std::int32_t>(*cluster), *bars});
    }
    return out;
}

bool already_exists(const media::Result<media::HandoffResult>& result) {
    return !result &&
           std::holds_alternative<media::HandoffError::DestExists>(result.error().variant());
}

} // namespace

quarn_json::Value spec() {
    quarn_json::Object out;
    out["title"] = "Export hand-off folder (DAW)";
    out["filters"] = quarn_json::Array{};
    out["mayCreate"] = true;
    return out;
}

AnalysisFacts analysis_facts(const quarn_json::Value& analysis) {
    AnalysisFacts facts;
    if (auto segments = read_segments(member(analysis, "segments")))
        facts.segments = std::move(*segments);
    if (const auto* tempo = member(analysis, "tempo")) {
        if (const auto* bpm = member(*tempo, "bpm")) {
            const auto v = quarn_json::number_as_double(*bpm);
            if (v && *v > 0) facts.bpm = *v;
        }
    }
    if (const auto* key = member(analysis, "key")) {
        const auto* tonic = member(*key, "key");
        const auto* scale = member(*key, "scale");
        if (tonic && scale && tonic->is_string() && scale->is_string())
            facts.key = fmt::format("{} {}", std::string_view(tonic->get_string()),
                                    std::string_view(scale->get_string()));
    }
    if (const auto* duration = member(analysis, "duration"))
        facts.duration = quarn_json::number_as_double(*duration);
    return facts;
}

std::vector<media::HandoffMarker> markers(std::span<const Segment> segments) {
    std::vector<std::int32_t> clusters;
    clusters.reserve(segments.size());
    for (const auto& s : segments)
        clusters.push_back(s.cluster);
    const auto names = media::markers::section_names(clusters);
    std::vector<media::HandoffMarker> out;
    out.reserve(segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i)
        out.push_back(media::HandoffMarker{i < names.size() ? names[i] : std::string(),
                                           segments[i].start, segments[i].end, segments[i].bars});
    return out;
}

boost::asio::awaitable<Done<media::HandoffInput>> gather(Sources sources, Job job) {
    if (!sources.library) co_return std::unexpected(no_library());
    auto mix = co_await sources.library->track_audio_file(job.track.id);
    if (!mix) co_return std::unexpected(failed_from(mix.error()));

    // A missing or failing analysis only leaves the markers and the duration out.
    AnalysisFacts analysis;
    auto sections = co_await sources.library->get_track_sections(job.track.id);
    if (sections) analysis = analysis_facts(quarn_analysis::schema::to_value(*sections));

    const auto tags = export_job::tags(job);
    media::HandoffInput input;
    input.name = file_stem(job.track.name);
    input.title = job.track.name;
    input.mix = *mix;
    input.bpm = tags.bpm ? tags.bpm : analysis.bpm;
    input.key = tags.key ? tags.key : analysis.key;
    if (analysis.duration) input.duration_sec = *analysis.duration;
    input.markers = markers(analysis.segments);

    auto set = co_await stems::newest_set(sources.library, job.track.id);
    if (set) {
        for (std::size_t i = 0; i < set->view.stems.size(); ++i) {
            auto path = stems::resolve_file(*set, i);
            if (!path) co_return std::unexpected(std::move(path.error()));
            input.stems.push_back(
                media::HandoffSource{stems::entry_name(set->view.stems[i].role, *path), *path});
        }
    }
    co_return input;
}

media::Result<media::HandoffResult> write_free(const std::filesystem::path& parent,
                                               media::HandoffInput input) {
    const std::string plain = input.name;
    for (int n = 1; n <= kLastNumber; ++n) {
        input.name = n == 1 ? plain : fmt::format("{} ({})", plain, n);
        auto result = media::write_handoff(parent, input);
        if (!already_exists(result)) return result;
    }
    input.name = plain;
    return std::unexpected(media::HandoffError(
        media::HandoffError::DestExists{parent / (plain + std::string(" hand-off"))}));
}

std::string bad_name(std::string_view name) {
    return "bad name " + quarn_contract::unicode::quoted_literal(name);
}

boost::asio::awaitable<Reply> finish(Sources sources, Job job, std::filesystem::path parent) {
    auto input = co_await gather(sources, job);
    if (!input) co_return std::move(input.error());

    std::optional<media::Result<media::HandoffResult>> written;
    std::optional<std::string> task_error;
    try {
        // The writer sweeps what earlier exports left in the folder first.
        auto op = quarn_async::run_blocking([parent, input = std::move(*input)]() mutable {
            return write_free(parent, std::move(input));
        });
        written.emplace(co_await std::move(op));
    } catch (const std::exception& e) {
        task_error = e.what();
    } catch (...) {
        task_error = "background task failed";
    }
    if (task_error) co_return failed(*task_error);
    if (!*written) {
        const auto& error = written->error();
        if (const auto* bad = std::get_if<media::HandoffError::NotPlainName>(&error.variant()))
            co_return coded(bad_name(bad->name), "bad_args");
        co_return failed_from(error);
    }
    const auto& result = **written;
    export_reveal::remember(sources.data_dir, result.folder);
    quarn_json::Object data;
    data["folder"] = quarn_storage::utf8::lossy(result.folder.native());
    data["files"] = static_cast<std::uint64_t>(result.files.size() + 1);
    data["bytes"] = result.bytes;
    co_return ok(quarn_json::Value(std::move(data)));
}

} // namespace quarn_jobs::gesture::exports::handoff
