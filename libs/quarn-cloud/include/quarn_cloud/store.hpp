#pragma once
// The assistance providers' documents in one folder: the provider settings
// ("cloud-providers.json"), one model cache per outside service ("cloud-models-<id>.json") and
// the old plain keys file ("cloud-provider-keys.json"), which is only read and shrunk while its
// keys move into the secret store. The load operations give raw JSON (null when there is
// nothing usable); the tolerant readers below turn it into valid records.
//
// Every write is an atomic replacement, synced with its folder before it returns (a model cache,
// fetched again when lost, is the one exception). A document that does not parse is set aside under
// a unique time-stamped name before anything is written in its place; a settings document of a
// newer version is never replaced: saving it fails with kNewerSettings.
#include "quarn_cloud/error.hpp"

#include "quarn_contract/cloud_providers.hpp"
#include "quarn_json/value.hpp"
#include "quarn_storage/atomic/options.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_cloud::store {

namespace cp = quarn_contract::cloud_providers;

inline constexpr std::string_view kSettingsFile = "cloud-providers.json";
inline constexpr std::string_view kKeysFile = "cloud-provider-keys.json";
inline constexpr std::string_view kNewerSettings =
    "the cloud provider settings were written by a newer version of Quarn and are left unchanged";

struct ProviderSettings {
    bool enabled = false;
    bool consented = false;
    std::map<cp::CloudTask, bool> tasks;
    std::optional<std::string> last_error;
    std::optional<bool> key_reentry_notified;

    friend bool operator==(const ProviderSettings&, const ProviderSettings&) = default;
};

using ProviderSettingsMap = std::map<cp::CloudProviderId, ProviderSettings>;

struct CloudSettingsDocument {
    std::uint32_t version = 1;
    ProviderSettingsMap providers;
    std::map<cp::CloudTask, std::string> defaults;

    // Both providers off, unconsented, every task off; no defaults.
    static CloudSettingsDocument fresh();
    friend bool operator==(const CloudSettingsDocument&, const CloudSettingsDocument&) = default;
};

struct ModelCacheEntry {
    std::uint64_t updated_at = 0;
    std::vector<cp::ModelSummaryV1> models;
    std::optional<std::string> etag;
};

// The old keys file: provider → its stored (prefixed) value.
using LegacyKeys = std::map<cp::CloudProviderId, std::string>;

inline constexpr cp::CloudProviderId kProviders[] = {cp::CloudProviderId::Openrouter,
                                                     cp::CloudProviderId::Imagerouter};
inline constexpr cp::CloudTask kTasks[] = {
    cp::CloudTask::SongIdeas, cp::CloudTask::LyricsAssistance, cp::CloudTask::CoverGeneration};

std::string_view provider_id(cp::CloudProviderId provider);
std::string_view task_name(cp::CloudTask task);
// "cloud-models-" + the provider id + ".json".
std::string cache_file(cp::CloudProviderId provider);

// Shared, thread-safe; every operation runs its file work on the blocking pool.
class CloudStore {
public:
    virtual ~CloudStore() = default;
    virtual boost::asio::awaitable<quarn_json::Value> load_settings() const = 0;
    virtual boost::asio::awaitable<CloudResult<void>>
    save_settings(CloudSettingsDocument document) const = 0;
    virtual boost::asio::awaitable<quarn_json::Value>
    load_cache(cp::CloudProviderId provider) const = 0;
    virtual boost::asio::awaitable<CloudResult<void>> save_cache(cp::CloudProviderId provider,
                                                                 ModelCacheEntry entry) const = 0;
    virtual boost::asio::awaitable<quarn_json::Value> load_keys() const = 0;
    virtual boost::asio::awaitable<CloudResult<void>> save_keys(LegacyKeys keys) const = 0;
    // The old file as given, owner-only: what a rewrite leaves of the file it read, so members
    // this version does not count survive.
    virtual boost::asio::awaitable<CloudResult<void>>
    save_keys_object(quarn_json::Object keys) const = 0;
    // Owner-only permissions for the old keys file, changed on the file itself (never through a
    // link), its content untouched. A missing file is no failure.
    virtual boost::asio::awaitable<CloudResult<void>> restrict_keys() const = 0;
};

class FileCloudStore final : public CloudStore {
public:
    // Removes the temporaries a write that died left beside the documents.
    explicit FileCloudStore(std::filesystem::path folder);

    const std::filesystem::path& folder() const noexcept { return folder_; }

    boost::asio::awaitable<quarn_json::Value> load_settings() const override;
    boost::asio::awaitable<CloudResult<void>>
    save_settings(CloudSettingsDocument document) const override;
    boost::asio::awaitable<quarn_json::Value>
    load_cache(cp::CloudProviderId provider) const override;
    boost::asio::awaitable<CloudResult<void>> save_cache(cp::CloudProviderId provider,
                                                         ModelCacheEntry entry) const override;
    boost::asio::awaitable<quarn_json::Value> load_keys() const override;
    boost::asio::awaitable<CloudResult<void>> save_keys(LegacyKeys keys) const override;
    boost::asio::awaitable<CloudResult<void>>
    save_keys_object(quarn_json::Object keys) const override;
    boost::asio::awaitable<CloudResult<void>> restrict_keys() const override;

private:
    std::filesystem::path folder_;
};

// The file's JSON, or null for anything else (missing, unreadable, not JSON, a link). Never
// fails and never moves anything.
boost::asio::awaitable<quarn_json::Value> read_json(std::filesystem::path path);

// How a guarded document is loaded and replaced.
struct DocumentRules {
    // A newer version's document: a JSON object whose "version" is a number above this.
    // Zero: the document has no version.
    std::uint32_t current_version = 0;
    std::string_view newer_message;
    quarn_storage::atomic::Durability durability = quarn_storage::atomic::Durability::Synced;
};

// read_json, except that a document which does not parse is set aside under a unique name
// (null is returned either way). Runs on the blocking pool.
boost::asio::awaitable<quarn_json::Value> load_document(std::filesystem::path path);

// Creates the folder, then replaces the file atomically with `value` written with one space of
// indent. Without `mode` the file gets the default permissions.
boost::asio::awaitable<CloudResult<void>> write_json(
    std::filesystem::path path, quarn_json::Value value,
    std::optional<std::uint32_t> mode = std::nullopt,
    quarn_storage::atomic::Durability durability = quarn_storage::atomic::Durability::Synced);

// write_json, unless what is on disk must not be replaced: a newer version's document fails
// with the rules' message; one that does not parse is set aside first, and when that fails the
// write fails instead of covering it.
boost::asio::awaitable<CloudResult<void>>
write_document(std::filesystem::path path, quarn_json::Value value, DocumentRules rules);

CloudSettingsDocument parse_settings(const quarn_json::Value& value);
std::optional<ModelCacheEntry> parse_model_cache(cp::CloudProviderId provider,
                                                 const quarn_json::Value& value);

quarn_json::Value settings_json(const CloudSettingsDocument& document);
quarn_json::Value cache_json(const ModelCacheEntry& entry);
quarn_json::Value keys_json(const LegacyKeys& keys);

} // namespace quarn_cloud::store
