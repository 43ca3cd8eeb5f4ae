#pragma once
// The provenance record of a generated track: "generation.json" in the track's folder. It says
// which engine made the take, from which request, when each phase ran, what the engine resolved
// the request into, which track and audio the result became and, once analysed, a summary of the
// audio analysis. Every record is checked by one validator before it is written and after it is
// read; the file never exceeds 262,144 bytes; it is read back only while it still belongs to the
// track and its audio. The file lives in a folder proven by the storage check (paths.hpp).
#include "quarn_library/error.hpp"
#include "quarn_library/json.hpp"
#include "quarn_library/paths.hpp"
#include "quarn_library/track_record.hpp"

#include "quarn_async/mutex.hpp"
#include "quarn_contract/generation_record.hpp"
#include "quarn_contract/media.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn_library::provenance {

namespace fs = std::filesystem;
using error::LibraryError;
using error::Result;
using error::Task;
using error::Unit;
using quarn_contract::generation_record::GenerationPhaseTiming;
using quarn_contract::generation_record::GenerationRecordV1;
using quarn_contract::generation_record::GenerationTraceEvent;

inline constexpr std::string_view kRecordFile = "generation.json";
inline constexpr std::string_view kAnalysisFile = "analysis.v1.json";
inline constexpr std::size_t kMaxFileBytes = 262144;
inline constexpr std::size_t kMaxRecipeTextBytes = 262144;
inline constexpr std::size_t kMaxRecipesBytes = 163840;
inline constexpr std::size_t kMaxRecipes = 4;
inline constexpr std::size_t kMaxRecipeTextUnits = 16384;
inline constexpr std::size_t kMaxAudioCodesUnits = 131072;
inline constexpr std::size_t kMaxPromptUnits = 16384;
inline constexpr std::size_t kMaxLyricsUnits = 32768;
inline constexpr std::size_t kMaxConfigTextUnits = 16384;
inline constexpr std::size_t kMaxPhases = 3;
inline constexpr std::size_t kMaxTraceEvents = 48;

inline constexpr std::string_view kInvalid = "invalid generation provenance";
inline constexpr std::string_view kTooLarge = "generation provenance exceeds its size limit";

struct GenerationEngine {
    std::string plugin_id;
    std::optional<std::string> plugin_version;
};

// What the engine side hands over about a finished job.
struct GenerationEvidenceInput {
    std::string job_id;
    std::vector<GenerationPhaseTiming> phases;
    std::vector<GenerationTraceEvent> trace;
    std::string resolved_synth_text; // one recipe object or an array of them, as JSON text
    GenerationEngine engine;
    json::Json request;
    json::Json effective_request; // only its members with recipe keys are used
    double started_at = 0;
    double finished_at = 0;
};

// The 33 engine parameter names a resolved recipe may hold.
bool is_recipe_key(std::string_view key);

// The recipes of an engine's resolved text: at most the first 4 array elements (or the one
// value), each reduced to recipe keys with a boolean, finite number or text value within its
// limit; none at all when an element is not an object, the text does not parse or is over
// 262,144 bytes. Empty recipes are skipped, and so is a recipe that would take the kept ones
// past 163,840 bytes of compact JSON.
std::vector<json::JsonMap> resolved_recipes(std::string_view text);
bool fit_recipe(const std::vector<json::JsonMap>& kept, const json::JsonMap& candidate);

bool valid_record(const json::Json& value);
bool valid_request(const json::Json& value);
// An absent summary (nullptr) passes.
bool valid_analysis_summary(const json::Json* value);

json::Json obj(std::initializer_list<std::pair<std::string_view, json::Json>> members);
bool is_str(const json::Json* value, std::string_view text);
LibraryError invalid();
bool is_sha256(std::string_view text);

fs::path record_path(const paths::TrackStorage& storage);

// The document's indented text within the size limit. Over it, a document with recipes has its
// "resolvedRecipes" emptied (in place) when `may_drop_recipes`; still over, kTooLarge.
Result<std::pair<json::Json, std::string>> fit_document(json::Json document, bool may_drop_recipes);

// Builds, checks and writes the record of a track (its folder proven by `storage`) and returns
// it as written. Every check, the size limit and the typed reading of the final document come
// before the write, so a refusal leaves no file behind.
Task<GenerationRecordV1> write_generation_record(const paths::TrackStorage& storage,
                                                 const store::TrackRecord& track,
                                                 const GenerationEvidenceInput& evidence);

// The valid record that belongs to this track and its audio, or none; never fails.
boost::asio::awaitable<std::optional<json::Json>>
read_generation_json(const paths::TrackStorage& storage, const store::TrackRecord& track);
boost::asio::awaitable<std::optional<GenerationRecordV1>>
read_generation_record(const paths::TrackStorage& storage, const store::TrackRecord& track);
// read_generation_record on the calling thread, of the record in the track's proven folder held
// open (paths::StorageProver::prove_open), for the track with this identifier and audio facts.
std::optional<GenerationRecordV1> read_generation_record_at(int folder_fd, std::string_view id,
                                                            const std::optional<json::Json>& audio);
// The record beneath the proven folder, opened without following a link (invalid when absent).
quarn_storage::UniqueFd open_generation_record_at(int folder_fd);
// read_generation_record_at of the record already open.
std::optional<GenerationRecordV1> read_generation_record_fd(const quarn_storage::UniqueFd& record,
                                                            std::string_view id,
                                                            const std::optional<json::Json>& audio);

// When a take's engine ran, as its generation record says: what a pass over the whole library
// shows of each record (Library::generation_times), valid only while it is shown.
struct GenerationTimesView {
    std::string_view track_id;
    std::string_view name; // the track's
    double started_at = 0;
    double finished_at = 0;
    std::span<const double> phase_durations_ms;
};

// Writes the document (fit_document with recipes dropped when needed) atomically.
Task<Unit> persist(const paths::TrackStorage& storage, json::Json document);

// How an analysis summary is added.
enum class SummaryMode {
    // After the track's analysis finished: the record is rewritten, its recipes emptied when the
    // summary would take it past the size limit.
    Save,
    // On a read of the track's detail: written only when the summary changed and the record
    // stays within the limit with everything it holds; otherwise nothing is written.
    Cache,
};
enum class SummaryOutcome { Written, NoRecord, Unchanged, NotStored };

// Adds or replaces output.analysis under the track's lock. The digest is the given one, else
// the "identity" "sha256" of "analysis.v1.json" beside the record. A summary that the record's
// validator would refuse (a non-finite amplitude) is refused with "invalid generation
// provenance" and nothing is written.
Task<SummaryOutcome> add_generation_analysis(const paths::TrackStorage& storage,
                                             const store::TrackRecord& track,
                                             const quarn_contract::media::AudioAnalysis& analysis,
                                             std::optional<std::string> source_digest,
                                             SummaryMode mode);

// The per-track lock of every read-modify-write of a track's record: one process-wide table
// whose entries live only while someone holds or waits for them.
class TrackLockGuard {
public:
    TrackLockGuard() = default;

private:
    friend boost::asio::awaitable<TrackLockGuard> lock_track(std::string id);
    std::shared_ptr<quarn_async::AsyncMutex> share_;
    quarn_async::AsyncMutex::Guard guard_;
};
std::shared_ptr<quarn_async::AsyncMutex> track_lock(std::string_view id);
boost::asio::awaitable<TrackLockGuard> lock_track(std::string id);
// Entries of the table (tests).
std::size_t track_lock_entries();

} // namespace quarn_library::provenance
