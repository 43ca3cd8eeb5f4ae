#pragma once
// The training jobs document "jobs.json" in the training scratch folder: read once when the
// pipeline opens, repaired after a run the previous session left behind, then replaced whole,
// atomically, on every save. Each job keeps the object it was read from, so keys another version
// wrote survive with their places.
//
// The file is kept by the profile's one document protocol (quarn_storage::document). A file that
// cannot be parsed is set aside under a unique ".corrupt" name and the store starts empty. A file
// that could not be read (permissions, I/O, larger than the cap), could not be set aside, or was
// written by a newer version is left exactly as it is: the store answers an empty list and
// refuses every replace with the reason, so nothing is saved over it.
#include "quarn_training/error.hpp"
#include "quarn_training/store_keys.hpp"

#include "quarn_json/value.hpp"
#include "quarn_storage/clock.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_storage::document {
class File;
}

namespace quarn_training::store {

using error::TrainingError;
using error::TrainingResult;
using store_keys::TrainingJobRecord;

inline constexpr std::string_view kFileName = "jobs.json";
inline constexpr std::size_t kSizeCap = 4'194'304;
inline constexpr std::uint8_t kDocumentVersion = 1;

inline constexpr std::string_view kSizeCapText = "training store exceeds the size cap";
inline constexpr std::string_view kInterruptedError =
    "A previous Quarn session closed while this training was running.";
inline constexpr std::string_view kInterruptedDetail =
    "Interrupted \u2014 will re-run from this stage.";
inline constexpr std::string_view kNewerText =
    "the training store was written by a newer version of Quarn and is left unchanged";
inline constexpr std::string_view kBeyondSafeIntegerText =
    "the training store holds an integer beyond 2^53";

struct TrainingDocument {
    std::uint8_t version = kDocumentVersion;
    std::vector<TrainingJobRecord> jobs; // newest first

    // `TrainingJobRecord::sync_keys` on every job in order, stopping at the first failure.
    TrainingResult<void> sync_keys();
};

struct LoadedTrainingDocument {
    TrainingDocument document;
    // The file existed but could not be used; the service saves at once so a valid file exists.
    bool quarantined = false;
    // Set when the file is kept as it is: every replace fails with this text.
    std::optional<std::string> read_only;
    // The jobs were read from the file (not missing, set aside or kept as it is): they are every
    // job of the profile.
    bool from_file = false;
};

class TrainingStore {
public:
    virtual ~TrainingStore() = default;
    // Never fails; see FileTrainingStore.
    virtual boost::asio::awaitable<LoadedTrainingDocument> load() = 0;
    virtual boost::asio::awaitable<TrainingResult<void>> replace(TrainingDocument document) = 0;
};

class FileTrainingStore final : public TrainingStore {
public:
    // No file access. `clock` stamps the name of a set-aside file.
    explicit FileTrainingStore(
        std::filesystem::path path,
        quarn_storage::clock::UnixMillis clock = quarn_storage::clock::system_unix_millis);

    // Removes temporaries of earlier writes (the first load of the process), then reads at most
    // kSizeCap bytes. Missing: an empty document. Unparsable (not UTF-8, not JSON, a broken rule):
    // set aside and quarantined. Unreadable (oversized included), not set aside, or a newer
    // version: read-only.
    boost::asio::awaitable<LoadedTrainingDocument> load() override;
    // The whole document through a unique temporary, mode 0600, synced with its folder. Refused
    // while read-only, above the size cap, or when an integer lies beyond 2^53 - 1. A replace
    // before any load reads the file first.
    boost::asio::awaitable<TrainingResult<void>> replace(TrainingDocument document) override;

    const std::filesystem::path& path() const noexcept { return path_; }
    // The path with `suffix` appended to the whole file name.
    std::filesystem::path sibling(std::string_view suffix) const;
    // The reason every replace is refused, when there is one.
    std::optional<std::string> read_only() const;

private:
    std::filesystem::path path_;
    std::shared_ptr<quarn_storage::document::File> file_;
};

// The document, or none when any rule of the format is broken.
std::optional<TrainingDocument> parse_document(const quarn_json::Value& value);
// The file's text: one-space indent, no trailing newline.
TrainingResult<std::string> serialize_document(const TrainingDocument& document);
// Marks every job left running as interrupted, its active stages queued; true when any changed.
bool recover_training_jobs(TrainingDocument& document);

} // namespace quarn_training::store
