#include "quarn_library/provenance.hpp"

#include "blocking_io.hpp"
#include "track_writes.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_json/number.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <map>
#include <mutex>

namespace quarn_library::provenance {

namespace {

using json::Json;
using json::JsonMap;

constexpr std::array<std::string_view, 33> kRecipeKeys{"caption",
                                                       "lyrics",
                                                       "lm_negative_prompt",
                                                       "bpm",
                                                       "duration",
                                                       "keyscale",
                                                       "timesignature",
                                                       "vocal_language",
                                                       "seed",
                                                       "lm_seed",
                                                       "inference_steps",
                                                       "guidance_scale",
                                                       "shift",
                                                       "solver",
                                                       "lm_temperature",
                                                       "use_cot_caption",
                                                       "lm_model",
                                                       "synth_model",
                                                       "adapter",
                                                       "adapter_scale",
                                                       "vae",
                                                       "audio_codes",
                                                       "operation",
                                                       "provider_id",
                                                       "plugin_version",
                                                       "descriptor_hash",
                                                       "profile_id",
                                                       "target_duration_sec",
                                                       "engine_family",
                                                       "model_id",
                                                       "model_revision",
                                                       "advanced",
                                                       "preview_output"};

// A bigger analysis document than this is not read for its digest.
constexpr std::size_t kMaxAnalysisFileBytes = 64u << 20;

std::optional<double> finite(const Json* v) {
    if (!v) return std::nullopt;
    auto d = quarn_json::number_as_double(*v);
    if (!d || !std::isfinite(*d)) return std::nullopt;
    return d;
}

bool is_text(const Json* v) {
    return v && v->is_string();
}

bool text_within(const Json* v, std::size_t units) {
    return is_text(v) && quarn_contract::jsstr::utf16_len(v->get_string()) <= units;
}

bool one_of(const Json* v, std::initializer_list<std::string_view> names) {
    if (!is_text(v)) return false;
    const std::string_view s = v->get_string();
    return std::find(names.begin(), names.end(), s) != names.end();
}

std::size_t recipe_limit(std::string_view key) {
    return key == "audio_codes" ? kMaxAudioCodesUnits : kMaxRecipeTextUnits;
}

// A recipe value that may be kept: a boolean, a finite number or a text within its limit.
bool recipe_value(std::string_view key, const Json& v) {
    if (v.is_bool()) return true;
    if (quarn_json::is_number(v)) return std::isfinite(*quarn_json::number_as_double(v));
    if (v.is_string()) return quarn_contract::jsstr::utf16_len(v.get_string()) <= recipe_limit(key);
    return false;
}

std::string compact_array(const std::vector<JsonMap>& recipes) {
    boost::json::array a;
    for (const auto& r : recipes)
        a.push_back(Json(r));
    return json::stringify(Json(std::move(a)));
}

bool valid_phase(const Json& p) {
    if (!p.is_object()) return false;
    const auto started = finite(json::get(p, "startedAt"));
    const auto finished = finite(json::get(p, "finishedAt"));
    if (!started || !finished || *started > *finished) return false;
    if (!one_of(json::get(p, "phase"), {"lm", "synth", "finishing"})) return false;
    const Json* duration = json::get(p, "durationMs");
    const auto d = duration ? quarn_json::number_as_double(*duration) : std::nullopt;
    if (!d || *d != *finished - *started) return false;
    if (const Json* job = json::get(p, "engineJobId"); job && !job->is_string()) return false;
    return true;
}

bool valid_trace_event(const Json& e) {
    if (!e.is_object()) return false;
    if (!finite(json::get(e, "at"))) return false;
    if (!one_of(json::get(e, "event"),
                {"started", "phase_started", "phase_finished", "audio_validated"}))
        return false;
    if (const Json* phase = json::get(e, "phase");
        phase && !one_of(phase, {"lm", "synth", "finishing"}))
        return false;
    if (const Json* job = json::get(e, "engineJobId"); job && !job->is_string()) return false;
    return true;
}

bool valid_recipe(const Json& r) {
    if (!r.is_object()) return false;
    for (const auto& kv : r.get_object())
        if (!is_recipe_key(kv.key()) || !recipe_value(kv.key(), kv.value())) return false;
    return true;
}

// Scalars of the track's audio facts that the record's copy must repeat.
bool same_scalar(const Json& a, const Json& b) {
    if (quarn_json::is_number(a)) return quarn_json::is_number(b) && json::equal(a, b);
    if (a.kind() != b.kind()) return false;
    return json::equal(a, b);
}

bool belongs(const Json& record, std::string_view id, const std::optional<Json>& audio) {
    if (!is_str(json::get(*json::get(record, "result"), "trackId"), id)) return false;
    if (!audio || !audio->is_object()) return false;
    const Json* copy = json::get(*json::get(record, "output"), "audio");
    if (!copy || !copy->is_object()) return false;
    const auto& mine = audio->get_object();
    const auto& theirs = copy->get_object();
    if (mine.size() != theirs.size()) return false;
    for (const auto& kv : mine) {
        const Json& v = kv.value();
        if (v.is_array() || v.is_object()) return false;
        const Json* other = theirs.if_contains(kv.key());
        if (!other || !same_scalar(v, *other)) return false;
    }
    return true;
}

// Whole file of at most `cap` bytes, opened without following a link; none on any failure or
// when the file changes size while it is read.
std::optional<std::string> read_capped_fd(const quarn_storage::UniqueFd& fd, std::size_t cap) {
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > cap)
        return std::nullopt;
    // Capped at the size seen here, so growth shows as well as loss.
    const auto size = static_cast<std::size_t>(st.st_size);
    auto out = quarn_storage::read_document_fd(fd.get(), size);
    if (!out || out->size() != size) return std::nullopt;
    return std::move(*out);
}

std::optional<std::string> read_capped(const fs::path& path, std::size_t cap) {
    return read_capped_fd(
        quarn_storage::open_regular(path, false).value_or(quarn_storage::UniqueFd()), cap);
}

// The record in these bytes when it is valid and belongs to the track.
std::optional<Json> record_of(const std::optional<std::string>& bytes, std::string_view id,
                              const std::optional<Json>& audio) {
    if (!bytes || !quarn_storage::utf8::valid(*bytes)) return std::nullopt;
    auto value = json::parse(*bytes);
    if (!value || !valid_record(*value) || !belongs(*value, id, audio)) return std::nullopt;
    return std::move(*value);
}

std::optional<Json> read_record_blocking(const fs::path& file, const store::TrackRecord& track) {
    return record_of(read_capped(file, kMaxFileBytes), track.id, track.audio);
}

std::optional<std::string> analysis_digest_blocking(const fs::path& file) {
    auto bytes = read_capped(file, kMaxAnalysisFileBytes);
    if (!bytes) return std::nullopt;
    auto value = json::parse(*bytes);
    if (!value) return std::nullopt;
    const Json* identity = json::get(*value, "identity");
    const Json* sha = identity ? json::get(*identity, "sha256") : nullptr;
    if (!sha || !sha->is_string()) return std::nullopt;
    return std::string(sha->get_string());
}

Task<Unit> write_text(const paths::TrackStorage& storage, std::string text) {
    // Synced: the record is the evidence of how the take was made, and it is written once.
    auto work = [folder = storage.folder(),
                 text = std::move(text)]() -> std::expected<Unit, error::IoError> {
        auto r = detail::write_track_file(folder, kRecordFile,
                                          std::as_bytes(std::span(text.data(), text.size())));
        if (!r) return std::unexpected(std::move(r.error()));
        return Unit{};
    };
    auto written = co_await detail::off_thread(std::move(work));
    if (!written) co_return std::unexpected(LibraryError(std::move(written.error())));
    co_return Unit{};
}

Json summary_of(const quarn_contract::media::AudioAnalysis& analysis,
                const std::optional<std::string>& digest) {
    JsonMap s;
    if (digest && is_sha256(*digest))
        s.emplace("sourceSha256", Json(boost::json::string_view(*digest)));
    s.emplace("peakAmplitude", quarn_json::json_number(analysis.peak_amplitude));
    s.emplace("rmsAmplitude", quarn_json::json_number(analysis.rms_amplitude));
    s.emplace("clippedSamples", Json(analysis.clipped_samples));
    s.emplace("audible", json::from_serialize(analysis.audible));
    return json::canonical(Json(std::move(s)));
}

struct LockTable {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<quarn_async::AsyncMutex>, std::less<>> locks;
};

LockTable& lock_table() {
    static LockTable table;
    return table;
}

} // namespace

bool is_recipe_key(std::string_view key) {
    return std::find(kRecipeKeys.begin(), kRecipeKeys.end(), key) != kRecipeKeys.end();
}

bool fit_recipe(const std::vector<JsonMap>& kept, const JsonMap& candidate) {
    std::vector<JsonMap> all = kept;
    all.push_back(candidate);
    return compact_array(all).size() <= kMaxRecipesBytes;
}

std::vector<JsonMap> resolved_recipes(std::string_view text) {
    if (text.size() > kMaxRecipeTextBytes) return {};
    auto value = json::parse(text);
    if (!value) return {};
    std::vector<const Json*> elements;
    if (value->is_array()) {
        for (const auto& e : value->get_array()) {
            if (elements.size() == kMaxRecipes) break;
            elements.push_back(&e);
        }
    } else {
        elements.push_back(&*value);
    }
    std::vector<JsonMap> kept;
    for (const Json* e : elements) {
        if (!e->is_object()) return {};
        JsonMap recipe;
        for (const auto& kv : e->get_object())
            if (is_recipe_key(kv.key()) && recipe_value(kv.key(), kv.value()))
                recipe.insert_or_assign(kv.key(), kv.value());
        if (recipe.empty()) continue;
        if (fit_recipe(kept, recipe)) kept.push_back(std::move(recipe));
    }
    return kept;
}

bool valid_request(const Json& v) {
    if (!v.is_object() || v.get_object().empty()) return false;
    if (!text_within(json::get(v, "prompt"), kMaxPromptUnits)) return false;
    if (const Json* lyrics = json::get(v, "lyrics");
        lyrics && !text_within(lyrics, kMaxLyricsUnits))
        return false;
    if (const Json* seed = json::get(v, "seed"); seed && !finite(seed)) return false;
    if (!finite(json::get(v, "durationSec"))) return false;
    if (!is_text(json::get(v, "preset"))) return false;
    if (const Json* config = json::get(v, "config")) {
        if (!config->is_object()) return false;
        for (const auto& kv : config->get_object()) {
            const Json& c = kv.value();
            const bool ok = c.is_bool() || finite(&c) || text_within(&c, kMaxConfigTextUnits);
            if (!ok) return false;
        }
    }
    return true;
}

bool valid_analysis_summary(const Json* v) {
    if (!v) return true;
    if (!v->is_object() || v->get_object().empty()) return false;
    if (const Json* sha = json::get(*v, "sourceSha256")) {
        bool ok = false;
        if (sha->is_null())
            ok = true;
        else if (sha->is_bool())
            ok = !sha->get_bool();
        else if (quarn_json::is_number(*sha))
            ok = *quarn_json::number_as_double(*sha) == 0.0;
        else if (sha->is_string())
            ok = sha->get_string().empty() || is_sha256(sha->get_string());
        if (!ok) return false;
    }
    const Json* audible = json::get(*v, "audible");
    if (!audible || !audible->is_object()) return false;
    const auto peak = finite(json::get(*v, "peakAmplitude"));
    const auto rms = finite(json::get(*v, "rmsAmplitude"));
    const auto clipped = finite(json::get(*v, "clippedSamples"));
    if (!peak || *peak < 0 || !rms || *rms < 0) return false;
    if (!clipped || *clipped < 0 || *clipped != std::trunc(*clipped)) return false;
    if (!one_of(json::get(*audible, "classification"), {"audible", "silent", "indeterminate"}))
        return false;
    const auto leading = finite(json::get(*audible, "leadingSilenceSec"));
    const auto trailing = finite(json::get(*audible, "trailingSilenceSec"));
    if (!leading || *leading < 0 || !trailing || *trailing < 0) return false;
    if (const Json* d = json::get(*audible, "audibleDurationSec"); d && !finite(d)) return false;
    return true;
}

bool valid_record(const Json& v) {
    if (!v.is_object() || v.get_object().empty()) return false;
    const auto started = finite(json::get(v, "startedAt"));
    const auto finished = finite(json::get(v, "finishedAt"));
    const Json* engine = json::get(v, "engine");
    const Json* phases = json::get(v, "phases");
    const Json* trace = json::get(v, "trace");
    const Json* recipes = json::get(v, "resolvedRecipes");
    const Json* result = json::get(v, "result");
    const Json* output = json::get(v, "output");
    if (!started || !finished || !engine || !engine->is_object() || !phases ||
        !phases->is_array() || !trace || !trace->is_array() || !recipes || !recipes->is_array() ||
        !result || !result->is_object() || !output || !output->is_object())
        return false;
    const auto size = finite(json::get(*output, "sizeBytes"));
    if (!size) return false;
    const Json* schema = json::get(v, "schema");
    if (!schema || !quarn_json::is_number(*schema) || *quarn_json::number_as_double(*schema) != 1.0)
        return false;
    if (!is_text(json::get(v, "jobId"))) return false;
    const Json* request = json::get(v, "request");
    if (!request || !valid_request(*request)) return false;
    if (*started > *finished) return false;

    if (!is_text(json::get(*engine, "pluginId"))) return false;
    const Json* version = json::get(*engine, "pluginVersion");
    if (!version || !(version->is_string() || version->is_null())) return false;

    for (const auto& p : phases->get_array())
        if (!valid_phase(p)) return false;
    if (trace->get_array().size() > kMaxTraceEvents) return false;
    for (const auto& e : trace->get_array())
        if (!valid_trace_event(e)) return false;
    if (recipes->get_array().size() > kMaxRecipes) return false;
    for (const auto& r : recipes->get_array())
        if (!valid_recipe(r)) return false;

    if (!is_str(json::get(*result, "status"), "done") || !is_text(json::get(*result, "trackId")) ||
        !is_str(json::get(*result, "format"), "wav") || !is_str(json::get(*output, "codec"), "wav"))
        return false;
    if (!valid_analysis_summary(json::get(*output, "analysis"))) return false;
    const Json* audio = json::get(*output, "audio");
    if (!audio) return false;
    const Json* container = json::get(*audio, "containerBytes");
    const auto bytes = container ? quarn_json::number_as_double(*container) : std::nullopt;
    return bytes && *bytes == *size;
}

Json obj(std::initializer_list<std::pair<std::string_view, Json>> members) {
    JsonMap m;
    m.reserve(members.size());
    for (const auto& [k, v] : members)
        json::set(m, k, v);
    return Json(std::move(m));
}

bool is_str(const Json* value, std::string_view text) {
    return value && value->is_string() && value->get_string() == text;
}

LibraryError invalid() {
    return LibraryError::msg(kInvalid);
}

bool is_sha256(std::string_view text) {
    return quarn_contract::digest::is_sha256_hex(text);
}

fs::path record_path(const paths::TrackStorage& storage) {
    return storage.folder() / kRecordFile;
}

Result<std::pair<Json, std::string>> fit_document(Json document, bool may_drop_recipes) {
    std::string text = json::stringify(document, 1u);
    if (text.size() > kMaxFileBytes && may_drop_recipes && document.is_object()) {
        auto& o = document.get_object();
        if (auto* recipes = o.if_contains("resolvedRecipes");
            recipes && recipes->is_array() && !recipes->get_array().empty()) {
            *recipes = boost::json::array();
            text = json::stringify(document, 1u);
        }
    }
    if (text.size() > kMaxFileBytes) return error::fail(kTooLarge);
    return std::pair{std::move(document), std::move(text)};
}

Task<Unit> persist(const paths::TrackStorage& storage, Json document) {
    auto fitted = fit_document(std::move(document), true);
    if (!fitted) co_return std::unexpected(std::move(fitted.error()));
    co_return co_await write_text(storage, std::move(fitted->second));
}

Task<GenerationRecordV1> write_generation_record(const paths::TrackStorage& storage,
                                                 const store::TrackRecord& track,
                                                 const GenerationEvidenceInput& evidence) {
    // The base recipe keeps the recipe keys of the effective request.
    boost::json::array wrapped;
    wrapped.push_back(evidence.effective_request);
    const auto base_list = resolved_recipes(json::stringify(Json(std::move(wrapped))));
    const JsonMap base = base_list.empty() ? JsonMap{} : base_list.front();

    auto recipes = resolved_recipes(evidence.resolved_synth_text);
    if (recipes.empty()) recipes.emplace_back();
    boost::json::array kept;
    for (const auto& recipe : recipes) {
        JsonMap merged = base;
        for (const auto& kv : recipe)
            json::set(merged, kv.key(), kv.value());
        if (compact_array({merged}).size() <= kMaxRecipesBytes)
            kept.push_back(Json(std::move(merged)));
    }

    if (!track.audio) co_return std::unexpected(invalid());
    const Json* container = json::get(*track.audio, "containerBytes");
    const Json size = container ? *container : Json(nullptr);

    boost::json::array phases;
    for (std::size_t i = 0; i < evidence.phases.size() && i < kMaxPhases; ++i)
        phases.push_back(json::from_serialize(evidence.phases[i]));
    boost::json::array trace;
    for (std::size_t i = 0; i < evidence.trace.size() && i < kMaxTraceEvents; ++i)
        trace.push_back(json::from_serialize(evidence.trace[i]));

    const Json version = evidence.engine.plugin_version
                             ? Json(boost::json::string_view(*evidence.engine.plugin_version))
                             : Json(nullptr);
    Json document = obj({
        {"schema", Json(1u)},
        {"jobId", Json(boost::json::string_view(evidence.job_id))},
        {"request", json::canonical(evidence.request)},
        {"startedAt", quarn_json::json_number(evidence.started_at)},
        {"finishedAt", quarn_json::json_number(evidence.finished_at)},
        {"engine", obj({{"pluginId", Json(boost::json::string_view(evidence.engine.plugin_id))},
                        {"pluginVersion", version}})},
        {"phases", Json(std::move(phases))},
        {"trace", Json(std::move(trace))},
        {"resolvedRecipes", Json(std::move(kept))},
        {"result", obj({{"status", Json("done")},
                        {"trackId", Json(boost::json::string_view(track.id))},
                        {"format", Json("wav")}})},
        {"output", obj({{"codec", Json("wav")}, {"sizeBytes", size}, {"audio", *track.audio}})},
    });
    if (!valid_record(document)) co_return std::unexpected(invalid());
    auto fitted = fit_document(std::move(document), true);
    if (!fitted) co_return std::unexpected(std::move(fitted.error()));
    auto typed = json::decode<GenerationRecordV1>(fitted->first);
    if (!typed) co_return std::unexpected(invalid());
    auto written = co_await write_text(storage, std::move(fitted->second));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::move(*typed);
}

boost::asio::awaitable<std::optional<Json>> read_generation_json(const paths::TrackStorage& storage,
                                                                 const store::TrackRecord& track) {
    auto work = [file = record_path(storage),
                 &track]() -> std::expected<std::optional<Json>, error::IoError> {
        return read_record_blocking(file, track);
    };
    auto read = co_await detail::off_thread(std::move(work));
    if (!read) co_return std::nullopt;
    co_return std::move(*read);
}

quarn_storage::UniqueFd open_generation_record_at(int folder_fd) {
    return quarn_storage::open_regular_at(folder_fd, kRecordFile, false)
        .value_or(quarn_storage::UniqueFd());
}

std::optional<GenerationRecordV1> read_generation_record_at(int folder_fd, std::string_view id,
                                                            const std::optional<Json>& audio) {
    return read_generation_record_fd(open_generation_record_at(folder_fd), id, audio);
}

std::optional<GenerationRecordV1> read_generation_record_fd(const quarn_storage::UniqueFd& record,
                                                            std::string_view id,
                                                            const std::optional<Json>& audio) {
    auto value = record_of(read_capped_fd(record, kMaxFileBytes), id, audio);
    if (!value) return std::nullopt;
    auto typed = json::decode<GenerationRecordV1>(*value);
    if (!typed) return std::nullopt;
    return std::move(*typed);
}

boost::asio::awaitable<std::optional<GenerationRecordV1>>
read_generation_record(const paths::TrackStorage& storage, const store::TrackRecord& track) {
    auto value = co_await read_generation_json(storage, track);
    if (!value) co_return std::nullopt;
    auto typed = json::decode<GenerationRecordV1>(*value);
    if (!typed) co_return std::nullopt;
    co_return std::move(*typed);
}

Task<SummaryOutcome> add_generation_analysis(const paths::TrackStorage& storage,
                                             const store::TrackRecord& track,
                                             const quarn_contract::media::AudioAnalysis& analysis,
                                             std::optional<std::string> source_digest,
                                             SummaryMode mode) {
    auto held = co_await lock_track(track.id);
    auto document = co_await read_generation_json(storage, track);
    if (!document) co_return SummaryOutcome::NoRecord;
    if (!source_digest) {
        auto work =
            [file = storage.folder() /
                    kAnalysisFile]() -> std::expected<std::optional<std::string>, error::IoError> {
            return analysis_digest_blocking(file);
        };
        auto digest = co_await detail::off_thread(std::move(work));
        if (digest) source_digest = std::move(*digest);
    }
    Json summary = summary_of(analysis, source_digest);
    if (!valid_analysis_summary(&summary)) co_return std::unexpected(invalid());

    auto& output = document->get_object()["output"].get_object();
    if (mode == SummaryMode::Cache) {
        if (const Json* stored = json::get(output, "analysis");
            stored && json::equal(*stored, summary))
            co_return SummaryOutcome::Unchanged;
    }
    json::set(output, "analysis", std::move(summary));
    auto fitted = fit_document(std::move(*document), mode == SummaryMode::Save);
    if (!fitted) {
        if (mode == SummaryMode::Cache) co_return SummaryOutcome::NotStored;
        co_return std::unexpected(std::move(fitted.error()));
    }
    auto written = co_await write_text(storage, std::move(fitted->second));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return SummaryOutcome::Written;
}

std::shared_ptr<quarn_async::AsyncMutex> track_lock(std::string_view id) {
    auto& table = lock_table();
    std::lock_guard lock(table.mutex);
    for (auto it = table.locks.begin(); it != table.locks.end();) {
        if (it->second.use_count() == 1)
            it = table.locks.erase(it);
        else
            ++it;
    }
    auto it = table.locks.find(id);
    if (it == table.locks.end())
        it =
            table.locks.emplace(std::string(id), std::make_shared<quarn_async::AsyncMutex>()).first;
    return it->second;
}

boost::asio::awaitable<TrackLockGuard> lock_track(std::string id) {
    TrackLockGuard held;
    held.share_ = track_lock(id);
    held.guard_ = co_await held.share_->lock();
    co_return held;
}

std::size_t track_lock_entries() {
    auto& table = lock_table();
    std::lock_guard lock(table.mutex);
    return table.locks.size();
}

} // namespace quarn_library::provenance
