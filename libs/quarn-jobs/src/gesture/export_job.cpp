#include "quarn_jobs/gesture/export_job.hpp"

#include "quarn_jobs/gesture/reply_objects.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/names.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_library/service.hpp"
#include "quarn_media/export/mapped.hpp"

#include <fmt/format.h>

#include <cmath>
#include <exception>
#include <utility>

namespace quarn_jobs::gesture::exports {

namespace {

constexpr std::string_view kFallbackStem = "Quarn track";
// What a default name adds after the stem (a range, " stems", the extension, a hand-off's
// " (99)") and the tail of the file or folder it is staged under.
constexpr std::size_t kStemRoom = 64;

std::string_view extension_of(AudioFormat format) {
    switch (format) {
    case AudioFormat::Wav:
        return "wav";
    case AudioFormat::Flac:
        return "flac";
    case AudioFormat::Mp3:
        return "mp3";
    }
    return "wav";
}

} // namespace

std::string file_stem(std::string_view name) {
    return quarn_contract::names::file_stem(name, {'-', kFallbackStem, "track", kStemRoom});
}

std::string default_name(const Job& job) {
    std::string name = file_stem(job.track.name);
    if (const auto* audio = job.options.audio()) {
        if (audio->range)
            name += fmt::format(" {:.2f}-{:.2f}s", audio->range->start, audio->range->end);
    } else if (job.options.stems()) {
        name += " stems";
    }
    const std::string_view extension = default_extension(job.options);
    if (!extension.empty()) {
        name += '.';
        name += extension;
    }
    return name;
}

std::string_view default_extension(const ExportOptions& options) {
    if (const auto* audio = options.audio()) return extension_of(audio->format);
    if (options.stems()) return "zip";
    return {};
}

boost::asio::awaitable<Done<Written>>
produce(std::shared_ptr<quarn_library::service::Library> library, Job job,
        std::filesystem::path target) {
    auto located = co_await library->track_audio_file(job.track.id);
    if (!located) co_return std::unexpected(failed_from(located.error()));

    // The read, the encode and the write all block: they run together on the pool. The source is
    // mapped, and the file goes out as it is encoded, so no full-length copy of either is held.
    auto work = [path = *located, job = std::move(job),
                 target = std::move(target)]() -> Done<Written> {
        auto source = quarn_media::export_::MappedFile::open(path);
        if (!source) return std::unexpected(failed_from(source.error()));
        quarn_media::export_::StagingFile file(target);
        auto frames = export_job::encode(source->bytes(), job, file);
        // A write that failed is the system's error, as a failed commit is.
        if (file.error()) return std::unexpected(failed_from(*file.error()));
        if (!frames) return std::unexpected(std::move(frames.error()));
        if (auto committed = file.commit(); !committed)
            return std::unexpected(failed_from(committed.error()));
        return Written{*frames, file.size()};
    };
    std::optional<Done<Written>> outcome;
    std::optional<std::string> task_error;
    try {
        auto op = quarn_async::run_blocking(std::move(work));
        outcome.emplace(co_await std::move(op));
    } catch (const std::exception& e) {
        task_error = e.what();
    } catch (...) {
        task_error = "background task failed";
    }
    if (task_error) co_return std::unexpected(failed(*task_error));
    co_return std::move(*outcome);
}

} // namespace quarn_jobs::gesture::exports

namespace quarn_jobs::gesture::export_job {

namespace {

using exports::AudioFormat;
using exports::AudioTarget;
using exports::HandoffTarget;
using exports::SecondsRange;
using exports::StemsTarget;

constexpr std::string_view kBadArgs = "bad_args";
constexpr std::string_view kBadFormat = "format must be wav, flac, mp3, stems or handoff";
constexpr std::string_view kBadBits = "bits must be 16 or 24";
constexpr std::string_view kBadRange = "startSec and endSec must be a forward range";

const quarn_json::Value& member(const quarn_json::Value& value, std::string_view key) {
    static const quarn_json::Value null;
    const auto* object = value.if_object();
    if (!object) return null;
    const auto* found = object->if_contains(key);
    return found ? *found : null;
}

quarn_json::Value code(std::string_view text, std::string_view c) {
    return coded(text, c);
}

} // namespace

Done<ExportOptions> options(const quarn_json::Value& value) {
    ExportOptions out;
    if (const auto* artist = member(value, "artist").if_string()) {
        const auto trimmed = quarn_contract::unicode::trim_white_space(std::string_view(*artist));
        if (!trimmed.empty()) out.artist = std::string(trimmed);
    }

    const auto* format = member(value, "format").if_string();
    if (!format) return std::unexpected(code(kBadFormat, kBadArgs));
    const std::string_view name(*format);
    AudioTarget audio;
    if (name == "stems") {
        out.target = StemsTarget{};
        return out;
    }
    if (name == "handoff") {
        out.target = HandoffTarget{};
        return out;
    }
    if (name == "wav")
        audio.format = AudioFormat::Wav;
    else if (name == "flac")
        audio.format = AudioFormat::Flac;
    else if (name == "mp3")
        audio.format = AudioFormat::Mp3;
    else
        return std::unexpected(code(kBadFormat, kBadArgs));

    if (audio.format == AudioFormat::Mp3) {
        audio.bits = 0;
    } else {
        // Only an integer held as one: 16.0 written as a float is refused.
        const auto& bits = member(value, "bits");
        std::optional<std::uint64_t> held;
        if (bits.is_uint64()) held = bits.get_uint64();
        if (bits.is_int64() && bits.get_int64() >= 0)
            held = static_cast<std::uint64_t>(bits.get_int64());
        if (!held || (*held != 16 && *held != 24)) return std::unexpected(code(kBadBits, kBadArgs));
        audio.bits = static_cast<std::uint32_t>(*held);
    }

    const auto& start = member(value, "startSec");
    const auto& end = member(value, "endSec");
    if (!(start.is_null() && end.is_null())) {
        const auto s = quarn_json::number_as_double(start);
        const auto e = quarn_json::number_as_double(end);
        if (!s || !e || !(*s >= 0) || !(*e > *s)) return std::unexpected(code(kBadRange, kBadArgs));
        audio.range = SecondsRange{*s, *e};
    }
    out.target = audio;
    return out;
}

std::string provenance_comment(const quarn_contract::library::LibraryTrack& track) {
    quarn_json::Object comment;
    comment["quarn"] = 1;
    comment["trackId"] = track.id;
    comment["prompt"] = track.prompt;
    comment["preset"] = track.preset ? quarn_json::Value(*track.preset) : quarn_json::Value();
    comment["seed"] = track.seed ? quarn_json::make_signed(*track.seed) : quarn_json::Value();
    comment["config"] = track.config ? quarn_json::to_value(*track.config) : quarn_json::Value();
    comment["lineage"] = track.lineage ? quarn_json::to_value(*track.lineage) : quarn_json::Value();
    return quarn_json::to_string(quarn_json::Value(std::move(comment)));
}

quarn_media::export_::ExportTags tags(const Job& job) {
    quarn_media::export_::ExportTags out;
    const auto& track = job.track;
    if (track.detected) {
        out.bpm = track.detected->bpm;
        if (track.detected->key_pitch_class && track.detected->key_mode) {
            const auto tonic = quarn_json::tag_of(*track.detected->key_pitch_class);
            out.key = quarn_media::export_::tags::key_label(
                tonic, *track.detected->key_mode == quarn_contract::sdk_types::KeyMode::Minor);
        }
    }
    out.title = track.name;
    out.artist = job.options.artist;
    out.lyrics = track.lyrics;
    out.comment = provenance_comment(track);
    return out;
}

Done<std::uint64_t> encode(std::span<const std::byte> wav, const Job& job,
                           quarn_media::export_::ByteSink& sink) {
    namespace ex = quarn_media::export_;
    auto facts = quarn_media::wav::parse_wav(wav);
    if (!facts) return std::unexpected(coded(facts.error().message, facts.error().code));

    const auto* audio = job.options.audio();
    std::optional<ex::ExportRange> range;
    if (audio && audio->range) {
        auto frames = ex::frame_range(audio->range->start, audio->range->end, facts->sample_rate_hz,
                                      facts->frames);
        if (!frames) return std::unexpected(coded(frames.error().message, frames.error().code));
        range = *frames;
    }
    if (!audio)
        return std::unexpected(coded("stems and hand-off are not an audio encode", kBadArgs));

    // A stored boost is never applied on export; only a cut is.
    const double gain = job.track.gain_db && *job.track.gain_db < 0 ? *job.track.gain_db : 0.0;
    ex::ExportRequest request;
    request.range = range;
    request.tags = tags(job);
    request.gain_db = gain;
    request.bits = audio->format == AudioFormat::Mp3 ? 16 : audio->bits;
    switch (audio->format) {
    case AudioFormat::Wav:
        request.format = ex::ExportFormat::Wav;
        break;
    case AudioFormat::Flac:
        request.format = ex::ExportFormat::Flac;
        break;
    case AudioFormat::Mp3:
        request.format = ex::ExportFormat::Mp3;
        break;
    }
    auto done = ex::export_audio(wav, request, sink);
    if (!done) return std::unexpected(coded(done.error().message, done.error().code));
    return range ? range->end_frame - range->start_frame : facts->frames;
}

Done<Encoded> encode(std::span<const std::byte> wav, const Job& job) {
    quarn_media::export_::VectorSink sink;
    auto frames = encode(wav, job, sink);
    if (!frames) return std::unexpected(std::move(frames.error()));
    return Encoded{std::move(sink.bytes), *frames};
}

} // namespace quarn_jobs::gesture::export_job
