#pragma once
// The section analysis of a library track: the whole music analysis (tempo, downbeats, key,
// sections, transitions ...) kept beside the track's audio as "mir.v2.json". The stored document
// is answered while it still describes the audio file (its size and modification time) and
// passes the analysis check; otherwise the analysis is computed again on the blocking pool, one
// computation at a time under a time-out, and the document replaced atomically. Concurrent
// requests for one track share one job, which runs to its end whether or not anybody waits.
#include "quarn_library/analysis/sidecar.hpp"
#include "quarn_library/track_record.hpp"

#include "quarn_analysis/schema.hpp"
#include "quarn_async/mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_library::sections::supervisor {

namespace fs = std::filesystem;
using quarn_analysis::schema::AnalysisV1;
using store::TrackRecord;

inline constexpr std::string_view kFileName = "mir.v2.json";
inline constexpr std::string_view kKind = "quarn-mir-sidecar-v1";
// The document's limit (64 MiB), and the largest audio file analysed (512 MiB).
inline constexpr std::size_t kMaxDocumentBytes = 67'108'864;
inline constexpr std::uint64_t kMaxAudioBytes = 536'870'912;

struct SectionsError {
    std::string code;
    std::string message;
    bool operator==(const SectionsError&) const = default;
};
// The code with its fixed user message ("track sections unavailable" for codes not listed).
SectionsError error_for(std::string_view code);
using SectionsResult = std::expected<AnalysisV1, SectionsError>;

// The music analysis of one audio file for a track id, or an error code.
using MirAnalyzer =
    std::function<std::expected<AnalysisV1, std::string>(const fs::path&, const std::string&)>;
// The production analyser over quarn_analysis: input/output failures "sections_failed", decode
// failures "decode_failed", unsupported audio "unsupported_format".
MirAnalyzer mir_analyzer();

// The document beside the record's audio file.
fs::path sidecar_path(const TrackRecord& record);

// The analysis belongs to the track and its sections run forward in time (starts may step back
// by at most 1.5 ms; ends at most 1.5 ms past the duration).
bool analysis_check(const AnalysisV1& analysis, std::string_view track_id);

struct ExpectedIdentity {
    std::string track_id;
    double size = 0;
    double mtime_ms = 0;
};
// Compact JSON and a line feed; none when longer than `max_bytes`; the writer's error text.
std::expected<std::optional<std::string>, std::string>
encode_sections_sidecar(const AnalysisV1& analysis,
                        const analysis::sidecar::AnalysisSourceIdentity& identity,
                        std::size_t max_bytes);
// The stored analysis when the document is ours, describes the expected audio and passes the
// analysis check; otherwise none, without a reason.
std::optional<AnalysisV1> decode_sections_sidecar(std::string_view bytes,
                                                  const ExpectedIdentity& expected,
                                                  std::size_t max_bytes);

struct Options {
    std::size_t max_bytes = kMaxDocumentBytes;
    std::chrono::steady_clock::duration timeout = std::chrono::seconds(120);
};

class TrackSections : public std::enable_shared_from_this<TrackSections> {
    struct Private {};

public:
    struct Job;
    TrackSections(Private, MirAnalyzer analyzer, Options options);
    static std::shared_ptr<TrackSections> create(MirAnalyzer analyzer, Options options = {});
    static std::shared_ptr<TrackSections> with_mir_analyzer();

    // The track's analysis; the job runs as a task of the caller's executor.
    boost::asio::awaitable<SectionsResult> ensure(TrackRecord record);
    // Jobs started so far.
    std::uint64_t jobs_started() const;

private:
    boost::asio::awaitable<void> run_job(TrackRecord record, std::shared_ptr<Job> job);
    boost::asio::awaitable<std::expected<AnalysisV1, std::string>>
    load_or_compute(const TrackRecord& record);
    boost::asio::awaitable<std::expected<AnalysisV1, std::string>>
    compute(const TrackRecord& record);

    MirAnalyzer analyzer_;
    Options options_;
    quarn_async::AsyncMutex compute_lock_;
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_;
    std::uint64_t counter_ = 0;
};

} // namespace quarn_library::sections::supervisor
