#pragma once
// The queue document "generation-queue.json": read when the queue starts (version 2 as it is,
// version 1 migrated, a newer version left untouched, an unusable file set aside), then replaced
// whole, atomically, on every save, over the object last read or written so that members other
// builds wrote survive in their places. The file and the object are the profile's one held
// document (quarn_storage::document::HeldDocument): a save's object is held only once written.
#include "quarn_contract/generation_queue.hpp"
#include "quarn_engine_api/provider.hpp"
#include "quarn_queue/error.hpp"
#include "quarn_queue/types.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

namespace quarn_storage::document {
template <class Codec> class HeldDocument;
}

namespace quarn_queue::store {

using quarn_contract::generation_queue::QueueDocument;
using quarn_engine_api::provider::QueueRecipeRules;
using quarn_json::Value;

inline constexpr std::size_t kSizeCap = 8'388'608;
inline constexpr std::string_view kFileName = "generation-queue.json";
inline constexpr std::string_view kLegacyCode = "legacy_queue_recipe";
inline constexpr std::string_view kLegacyMessage =
    "This queued take predates reproducible runtime profiles and was not started.";
inline constexpr std::string_view kLegacyReason =
    "Earlier queued takes need review after the profile upgrade.";
inline constexpr std::string_view kRefusedCode = "queue_recipe_refused";
inline constexpr std::string_view kRefusedMessage =
    "The engine no longer accepts this queued take's recipe; it was not started.";
inline constexpr std::string_view kRefusedReason =
    "Queued takes the engine no longer accepts need review.";
inline constexpr std::string_view kNewerMessage =
    "queue document was written by a newer version of Quarn";

struct LoadedQueue {
    QueueDocument document;
    // The stored file was unusable and was set aside.
    bool corrupt = false;
    // A version-1 document was read and migrated.
    bool migrated = false;
    // Waiting entries the engine's recipe rules refuse were marked interrupted.
    bool repaired = false;
    // The file was written by a newer version: it stays as it is and is never replaced.
    bool newer = false;
    // The file could not be read (or was larger than the cap, or could not be set aside): it stays
    // as it is and is never replaced.
    bool unreadable = false;
};

class QueueStore {
public:
    virtual ~QueueStore() = default;
    virtual boost::asio::awaitable<std::expected<LoadedQueue, error::StoreError>> load() = 0;
    virtual boost::asio::awaitable<std::expected<void, error::StoreError>>
    replace(QueueDocument document) = 0;
};

class FileQueueStore final : public QueueStore {
public:
    FileQueueStore(std::filesystem::path path, std::shared_ptr<const QueueRecipeRules> rules,
                   types::Clock clock = types::system_clock);
    ~FileQueueStore() override;

    // Never fails. The file is kept by the profile's one document protocol
    // (quarn_storage::document): leftover temporaries of earlier writes are removed at the first
    // load of the process; a document that cannot be used is set aside under a unique,
    // time-stamped ".corrupt" name and an empty document marked corrupt is used; one that cannot
    // be read (larger than the cap included) or set aside is left as it is, marked unreadable,
    // and never written over, as a newer one is. Every load reads the file again.
    boost::asio::awaitable<std::expected<LoadedQueue, error::StoreError>> load() override;
    // Writes the document over the object last read or written, which it becomes only once the
    // write succeeded. A save before any load reads the file first: what may not be written over
    // is refused.
    boost::asio::awaitable<std::expected<void, error::StoreError>>
    replace(QueueDocument document) override;

    const std::filesystem::path& path() const noexcept { return path_; }

private:
    struct Codec;
    std::filesystem::path path_;
    std::unique_ptr<quarn_storage::document::HeldDocument<Codec>> held_;
};

// A version-1 document brought to version 2; the flag says whether it migrated.
std::expected<std::pair<Value, bool>, error::StoreError>
migrate(const Value& value, const QueueRecipeRules& rules, std::int64_t now);
// Marks every waiting or running entry whose request the rules refuse as interrupted, and pauses
// the document for review when it did; true when anything changed. One refused take does not
// cost the rest of the queue.
bool interrupt_refused(Value& value, const QueueRecipeRules& rules, std::int64_t now);
// True for a usable version-2 document.
bool valid(const Value& value, const QueueRecipeRules& rules);

// Removes the "<file>.<uuid>.tmp" and "<file>.tmp" siblings that an interrupted write left behind.
void sweep_temporaries(const std::filesystem::path& path);

} // namespace quarn_queue::store
