#pragma once
// The stored stem set record ("set.v1.json" in the set's folder under the track) and its stem
// file records. The caller parses the file and checks its shape (schema, ids, non-empty files,
// role and file names) first; these readers fix the keys, types, defaults and refusals.
#include "quarn_contract/sdk_types.hpp"
#include "quarn_contract/stems.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"
#include "quarn_processor_api/transform.hpp"
#include "quarn_stems/error.hpp"
#include "quarn_stems/measure.hpp"
#include "quarn_stems/provider.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn_stems::promote {

using quarn_contract::sdk_types::StemRole;
using quarn_contract::stems::StemMeasuredFacts;
using quarn_contract::stems::StemPeaks;
using quarn_json::field;
using quarn_json::Finite;

// Only "role" and "file" are required; a defaulted key given with a value of the wrong type
// (null included) is refused, not defaulted.
struct StemFileRecord {
    StemRole role = StemRole::Vocals;
    std::string file;
    std::string sha256;
    std::uint64_t bytes = 0;
    std::uint32_t sample_rate_hz = 0;
    std::uint32_t channels = 0;
    std::uint64_t frames = 0;
    Finite duration_sec;
    Finite peak_db; // a silent stem's peak (minus infinity) has to be clamped by the builder
    Finite rms_db;
    bool silent = false;
    StemPeaks peaks;
    StemMeasuredFacts measured;

    bool operator==(const StemFileRecord&) const = default;
    static constexpr std::string_view json_name = "StemFileRecord";
    template <class = void> static constexpr auto json_fields() {
        using F = StemFileRecord;
        return quarn_json::Fields{field("role", &F::role),
                                  field("file", &F::file),
                                  field("sha256", &F::sha256).defaulted(),
                                  field("bytes", &F::bytes).defaulted(),
                                  field("sampleRateHz", &F::sample_rate_hz).defaulted(),
                                  field("channels", &F::channels).defaulted(),
                                  field("frames", &F::frames).defaulted(),
                                  field("durationSec", &F::duration_sec).defaulted(),
                                  field("peakDb", &F::peak_db).defaulted(),
                                  field("rmsDb", &F::rms_db).defaulted(),
                                  field("silent", &F::silent).defaulted(),
                                  field("peaks", &F::peaks).defaulted(),
                                  field("measured", &F::measured).defaulted()};
    }
};

// "schema", "id", "trackId" and "files" are required; only "notice" takes null (as none). The
// reader keeps what it finds, a "schema" other than 1 and an empty "files" included.
struct StemSetRecordV1 {
    std::uint8_t schema = 1;
    std::string id;
    std::string track_id;
    std::int64_t created_at = 0;
    std::string source_sha256;
    std::string provider_id;
    std::string provider_name;
    std::string provider_version;
    std::string model;
    std::string model_label;
    std::string backend;
    std::optional<std::string> notice;
    Finite compute_ms;
    Finite residual_db;
    std::vector<StemFileRecord> files;

    bool operator==(const StemSetRecordV1&) const = default;
    static constexpr std::string_view json_name = "StemSetRecordV1";
    static constexpr auto json_short_array = quarn_json::ShortArray::DefaultsOnly;
    template <class = void> static constexpr auto json_fields() {
        using S = StemSetRecordV1;
        return quarn_json::Fields{field("schema", &S::schema),
                                  field("id", &S::id),
                                  field("trackId", &S::track_id),
                                  field("createdAt", &S::created_at).defaulted(),
                                  field("sourceSha256", &S::source_sha256).defaulted(),
                                  field("providerId", &S::provider_id).defaulted(),
                                  field("providerName", &S::provider_name).defaulted(),
                                  field("providerVersion", &S::provider_version).defaulted(),
                                  field("model", &S::model).defaulted(),
                                  field("modelLabel", &S::model_label).defaulted(),
                                  field("backend", &S::backend).defaulted(),
                                  field("notice", &S::notice).defaulted(),
                                  field("computeMs", &S::compute_ms).defaulted(),
                                  field("residualDb", &S::residual_db).defaulted(),
                                  field("files", &S::files)};
    }
};

// Reads a stem set from the value parsed from "set.v1.json" (object or array form).
quarn_json::Result<StemSetRecordV1> read_stem_set(const quarn_json::Value& value);

// The record in its stored form: keys in declaration order, "notice" left out when none.
quarn_json::Value stem_set_value(const StemSetRecordV1& record);

// The role of the exact wire words "stem.vocals" ... "stem.piano" (case matters), or none.
std::optional<StemRole> stem_role_from_str(std::string_view text);

// The shape a stored set must have before it is read: "schema" the number 1, "id" the folder's
// name, "trackId" the track's id, and "files" a non-empty array whose every element names a known
// stem role in "role" and a stem file name in "file".
bool valid_record(const quarn_json::Value& value, std::string_view folder_name,
                  std::string_view track_id);

// Largest "set.v1.json" that is read.
inline constexpr std::size_t kMaxSetRecordBytes = 1 << 20;

// The verified stem sets in the "stems" folder of a track's folder, newest "createdAt" first (equal
// times in ascending order of their folder names). The
// folders are opened one piece at a time without following links; names that are not UTF-8,
// begin with "." or are not set ids, entries that are not real folders, and records that cannot
// be read, parsed or checked are skipped without a message. A folder that cannot be listed gives
// no sets; a listing that fails part-way keeps the names read before. Blocking: callers run it on
// the blocking pool.
std::vector<StemSetRecordV1> read_stem_sets(const std::filesystem::path& track_folder,
                                            std::string_view track_id);

// ---- Staging and promotion -------------------------------------------------------------------
//
// A job's separator writes into "stems/.staging/<job id>" under the track folder; promotion checks
// what it left there against what it declared, measures and hashes every stem, writes
// "set.v1.json" and moves the folder to "stems/<job id>" with one rename. Folders below the track
// folder are opened one step at a time without following links.

using error::StemError;
using error::StemResult;
using quarn_processor_api::transform::StemMetricsV2;
using quarn_processor_api::transform::StemOutputV2;

inline constexpr std::string_view kStemsFolder = "stems";
inline constexpr std::string_view kStagingFolder = ".staging";
inline constexpr std::string_view kRecordFile = "set.v1.json";
inline constexpr std::uint64_t kMinStemBytes = 45;
inline constexpr std::uint64_t kMaxStemBytes = 536'870'912;
// Largest gap between a stem's duration and the track's.
inline constexpr double kDurationTolerance = 0.05;

inline constexpr std::string_view kInvalidJobId = "invalid stem job id";
inline constexpr std::string_view kUndeclaredFile = "processor wrote an undeclared file";
inline constexpr std::string_view kMissingFile = "declared stem file is missing";
inline constexpr std::string_view kSizeOutOfRange = "stem file size is out of range";
inline constexpr std::string_view kMeasurementMissing = "stem measurement is missing";
inline constexpr std::string_view kRateDiffers = "stem sample rate differs from the track";
inline constexpr std::string_view kChannelsUnsupported = "stem channel count is unsupported";
inline constexpr std::string_view kDurationDiffers = "stem duration differs from the track";
// A blocking job that ended abnormally.
inline constexpr std::string_view kBackgroundFailed = "background task failed";

// "stems/.staging/<job id>" inside the track folder; "invalid stem job id" for a refused id.
StemResult<std::filesystem::path> staging_path(const std::filesystem::path& track_folder,
                                               std::string_view job_id);

// Removes a leftover of the job's staging folder, then makes it (and its parents); its path.
boost::asio::awaitable<StemResult<std::filesystem::path>>
create_staging(std::filesystem::path track_folder, std::string job_id);

// Removes the job's staging folder, or with no job id the whole staging area. Nothing there to
// remove is success.
boost::asio::awaitable<StemResult<void>> discard_staging(std::filesystem::path track_folder,
                                                         std::optional<std::string> job_id);

// Removes what is at `path` without following links: a folder with everything in it, anything
// else (a link included) as one entry. Nothing there is success.
boost::asio::awaitable<StemResult<void>> remove_all(std::filesystem::path path);
StemResult<void> remove_all_blocking(const std::filesystem::path& path);

// Removes the set's folder "stems/<set id>" with everything in it, reaching it from the track
// folder without following links. A set id that breaks the id rule is refused ("invalid stem
// job id"); nothing there is success.
boost::asio::awaitable<StemResult<void>> remove_stem_set(std::filesystem::path track_folder,
                                                         std::string set_id);

// Starts each file's write-back to the device as the separator closes it in the staging folder,
// while the separation goes on, so that the syncs before the set is published find little left to
// write: a separator writes its stems at the end of minutes of work, and the kernel would hold
// them in memory for a long while yet. Only the start of the write-back, of regular files and of
// at most kMaxStagedWriteback closes of them: the promotion still checks and syncs every stem.
// Stopped when destroyed; `started`, when given, is told each file's name once its write-back is
// started, and `closed`, when given, is told as soon as the watch reads that files were closed
// after writing (before their write-backs start; on the watch's strand), so that the job asks the
// separator whether it is done without waiting for its next poll.
inline constexpr std::size_t kMaxStagedWriteback = 32;
class StagedWriteback {
public:
    // None when the folder cannot be watched; the promotion's syncs then do all the writing.
    static std::unique_ptr<StagedWriteback>
    watch(boost::asio::any_io_executor executor, const std::filesystem::path& staging,
          std::function<void(const std::string&)> started = {}, std::function<void()> closed = {});
    ~StagedWriteback();
    StagedWriteback(const StagedWriteback&) = delete;
    StagedWriteback& operator=(const StagedWriteback&) = delete;
    struct State;

private:
    explicit StagedWriteback(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

// Every entry of the staging folder is one of the declared names (byte for byte), and every
// declared name is a regular file (not followed through a link) of 45 bytes to 512 MiB.
// Blocking.
StemResult<void> check_staged_entries(const std::filesystem::path& staging,
                                      const std::vector<std::string>& declared);

// The measured rate equals the track's, the channels are 1 or 2, the duration is within 0.05 s.
StemResult<void> check_facts(const measure::StemMeasurement& measured, double track_duration_sec,
                             std::uint32_t track_sample_rate_hz);

// That the job's source is still what was separated: its failure, or a pass.
using SourceCheck = std::function<boost::asio::awaitable<StemResult<void>>()>;

struct PromoteArgs {
    std::filesystem::path track_folder;
    std::string track_id;
    std::string job_id; // becomes the set id
    std::string source_sha256;
    std::vector<StemOutputV2> outputs; // as the separator declared them
    StemMetricsV2 metrics;
    PromoteProvider provider;
    std::string backend;
    std::shared_ptr<measure::StemMeasurer> measurer;
    double track_duration_sec = 0;
    std::uint32_t track_sample_rate_hz = 0;
    std::optional<std::string> notice;
    std::int64_t created_at = 0;
    // That the job's source is still what was separated, checked beside the measuring; none when
    // the caller has checked it. Its failure is the promotion's, ahead of every other, and
    // nothing is written before it has passed.
    SourceCheck verify_source;
};

// Checks, measures, hashes and records the staged stems, then publishes the set with one rename
// (record and folders synced first). Nothing is removed on failure: the caller discards the
// staging folder.
boost::asio::awaitable<StemResult<StemSetRecordV1>> promote_stem_set(PromoteArgs args);

// The file of the stem with `role` in the set `set_id`, when it is a regular file. Blocking.
std::optional<std::filesystem::path> stem_file_path(const std::filesystem::path& track_folder,
                                                    std::string_view track_id,
                                                    std::string_view set_id, StemRole role);

// The renderer's view of a set; an empty notice is none.
quarn_contract::stems::StemSetView to_stem_set_view(const StemSetRecordV1& record);

} // namespace quarn_stems::promote

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_stems::promote::StemFileRecord);
QUARN_JSON_EXTERN_RECORD(quarn_stems::promote::StemSetRecordV1);
