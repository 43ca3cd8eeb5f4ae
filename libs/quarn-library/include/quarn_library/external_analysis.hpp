#pragma once
// The store of analyses that sibling applications handed back, one folder per track beside the
// track library:
//
//   <data folder>/vexlo/analysis/<track id>/
//       <record id>.json        one accepted result's record (compact JSON)
//       <record id>.data.json   the result's analysis document, byte for byte as it was sent
//       applied.json            the last tempo and key the user applied from one record
//
// Record ids have the shape of track ids, so only "<26-character id>.json" names are records.
// The store keeps nothing but its root: every operation reads the disk, on the blocking pool.
// It knows nothing of the library; external_analysis_library.hpp adds the track check.
#include "quarn_library/external_analysis_types.hpp"

#include "quarn_async/mutex.hpp"

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quarn_library::external_analysis {

namespace fs = std::filesystem;
using external_analysis_types::AnalysisResult;
using external_analysis_types::AppliedBpmKey;
using external_analysis_types::ExternalAnalysisError;
using external_analysis_types::ExternalAnalysisRecord;
using external_analysis_types::Outcome;
using external_analysis_types::StoredAnalysis;

inline constexpr std::string_view kAppliedFile = "applied.json";
inline constexpr std::string_view kRecordSuffix = ".json";
inline constexpr std::string_view kDataSuffix = ".data.json";

template <class T> using Task = boost::asio::awaitable<Outcome<T>>;

class ExternalAnalysisStore {
public:
    explicit ExternalAnalysisStore(fs::path root)
        : root_(std::move(root)), writing_(std::make_shared<quarn_async::AsyncMutex>()) {}
    // "vexlo/analysis" in the data folder. Touches no file.
    static ExternalAnalysisStore for_profile(const fs::path& data_folder);

    const fs::path& root() const noexcept { return root_; }

    // root/trackId, or Gone "Quarn no longer has this track" for an id of another shape.
    Outcome<fs::path> track_dir(std::string_view track_id) const;
    // Whether an input/output error says the file or folder does not exist.
    static bool missing(const error::IoError& error);

    // The record file's record: Gone "analysis result not found" when the file is missing or
    // does not read as a record, Storage for any other read failure.
    Task<ExternalAnalysisRecord> read_record(fs::path folder, std::string record_id) const;
    // The record and its data file's bytes (not checked).
    Task<StoredAnalysis> get(std::string track_id, std::string record_id) const;
    // Every readable record of the track by receivedAt, then record id; none for a track that
    // never received a result.
    Task<std::vector<ExternalAnalysisRecord>> list_for_track(std::string track_id) const;
    // Checks the result, then gives back the record of an earlier result of the same hand-off, or
    // writes the data file and then the record file of a new one. Stores through one store object
    // run one at a time, so one hand-off never gets two records from two racing calls.
    Task<ExternalAnalysisRecord> store(std::string track_id, AnalysisResult result) const;
    // Records the record's tempo and key as "applied.json", replacing the earlier choice.
    Task<AppliedBpmKey> apply_bpm_key(std::string track_id, std::string record_id) const;
    // Removes the track's folder with everything in it; a missing folder is no error.
    Task<void> forget(std::string track_id) const;

private:
    fs::path root_;
    std::shared_ptr<quarn_async::AsyncMutex> writing_;
};

} // namespace quarn_library::external_analysis
