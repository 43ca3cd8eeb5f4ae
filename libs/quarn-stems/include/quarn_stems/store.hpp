#pragma once
// The stem job store: every stem separation job and the two stem settings in one document,
// "stem-jobs.json" (at most 200 jobs, oldest first). It is the only writer of that file. Stored
// jobs keep the keys and the key order they were read with, so keys of a newer release survive.
//
// A document that cannot be parsed, or whose shape is foreign, is set aside under a unique name
// and the store starts empty; one written by a newer version (a larger "version") is left as it
// is and every change is refused (quarn_storage::document::refusal's texts); a file that exists
// but cannot be read, or could not be set aside, likewise. The document is the storage library's
// held document: a change is written first and held only once the write reached the disk, so a
// change answered with an error leaves the store as it was.
#include "quarn_contract/sdk_types.hpp"
#include "quarn_contract/stems.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/finite.hpp"
#include "quarn_stems/error.hpp"
#include "quarn_storage/document.hpp"
#include "quarn_storage/ordered.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_stems::store {

using error::StemError;
using error::StemResult;
using quarn_contract::sdk_types::StemBackend;
using quarn_contract::stems::StemJobStatus;
using quarn_contract::stems::StemJobView;
using quarn_contract::stems::StemSettings;
using quarn_json::field;
using quarn_json::Finite;

inline constexpr std::size_t kMaxJobs = 200;

// One stem separation job: the renderer's job view plus the provider's version and the hash of
// the audio that is split. Written in this key order; absent optional texts are left out.
struct StemJob {
    std::string id;
    std::string track_id;
    std::string provider_id;
    std::string provider_name;
    std::string provider_version;
    StemBackend backend = StemBackend::Auto;
    std::string source_sha256;
    StemJobStatus status = StemJobStatus::Queued;
    Finite progress;
    std::optional<std::string> stage;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::string> running_on;
    std::optional<std::string> notice;
    std::optional<std::string> error;

    bool operator==(const StemJob&) const = default;

    // Queued or running.
    bool pending() const {
        return status == StemJobStatus::Queued || status == StemJobStatus::Running;
    }
    // The job without its provider version and source hash.
    StemJobView view() const;

    static constexpr std::string_view json_name = "StemJob";
    static constexpr auto json_short_array = quarn_json::ShortArray::DefaultsOnly;
    template <class = void> static constexpr auto json_fields() {
        using J = StemJob;
        return quarn_json::Fields{field("id", &J::id),
                                  field("trackId", &J::track_id),
                                  field("providerId", &J::provider_id),
                                  field("providerName", &J::provider_name),
                                  field("providerVersion", &J::provider_version),
                                  field("backend", &J::backend),
                                  field("sourceSha256", &J::source_sha256),
                                  field("status", &J::status),
                                  field("progress", &J::progress),
                                  field("stage", &J::stage),
                                  field("createdAt", &J::created_at),
                                  field("updatedAt", &J::updated_at),
                                  field("runningOn", &J::running_on),
                                  field("notice", &J::notice),
                                  field("error", &J::error)};
    }
};

using Entry = quarn_storage::ordered::Ordered<StemJob>;

struct Document {
    std::vector<Entry> jobs; // oldest save first
    StemSettings settings;
};

// What to change in the settings: a backend replaces the stored one; a default provider that is
// empty clears it, any other text sets it; none leaves either as it is.
struct SettingsPatch {
    std::optional<std::string> default_provider;
    std::optional<StemBackend> backend;
    bool operator==(const SettingsPatch&) const = default;
};

// The stored settings object: "backend" exactly "gpu" or "cpu" (else auto), "defaultProvider" a
// non-empty text (else none). Anything that is not an object gives the defaults.
StemSettings settings_of(const quarn_json::Value* value);

// Usable from any task: changes take their turn in the order they were asked for, and the
// blocking reads never wait for a write.
class StemStore {
public:
    explicit StemStore(std::filesystem::path path);
    ~StemStore();
    StemStore(const StemStore&) = delete;
    StemStore& operator=(const StemStore&) = delete;

    const std::filesystem::path& path() const noexcept;

    // Reads the file once per store; later calls return at once. Failures leave the document
    // empty (see the header comment for what becomes of the file). The reads below see the
    // empty document before it.
    boost::asio::awaitable<void> load();
    // What the load found (Unopened before it), as the last write left it.
    quarn_storage::document::State load_outcome() const;

    // The newest stored job of the track, searching from the last entry back.
    std::optional<StemJob> job(std::string_view track_id) const;
    std::vector<StemJob> jobs() const;
    StemSettings settings() const;
    // The whole document as it would be written now.
    std::string snapshot() const;

    // Inserts or replaces the job (it moves to the newest place, keeping its stored keys'
    // order) and drops the oldest entries beyond 200. Each change is written atomically (the
    // folder made when needed) before it is held; one that is refused or not written answers
    // its error and changes nothing.
    boost::asio::awaitable<StemResult<void>> save_job(StemJob job);
    boost::asio::awaitable<StemResult<void>> set_settings(SettingsPatch patch);
    // Every job of the track removed.
    boost::asio::awaitable<StemResult<void>> remove_track(std::string track_id);

private:
    struct Inner;
    std::shared_ptr<Inner> inner_;
};

} // namespace quarn_stems::store
