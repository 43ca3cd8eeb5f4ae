#pragma once
// The user's acknowledgements of model licence notices, in "model-licenses.json" in the Core's
// data folder: which notices of a manifest are still pending, the refusal text that stops an
// install while one is, and the recording of new acknowledgements.
//
// A file that exists but cannot be used is never written over: one that does not parse (or is
// too large) is moved aside under a unique time-stamped name before the first write; one that
// cannot be read, or that a newer version wrote, stays untouched and acknowledgements are then
// refused with an error.
#include "quarn_contract/model_license.hpp"
#include "quarn_sdk/manifest.hpp"
#include "quarn_storage/clock.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace quarn_storage::document {
template <class Codec> class Store;
}

namespace quarn_plugins::model_licenses {

using quarn_contract::model_license::ModelLicenseAcknowledgement;
using quarn_contract::model_license::ModelLicenseNotice;
using quarn_sdk::manifest::PluginManifest;

inline constexpr std::string_view kFileName = "model-licenses.json";
inline constexpr std::size_t kMaxAcknowledgements = 512;
inline constexpr std::uint64_t kMaxFileBytes = 262'144;

class LicenseStoreError {
public:
    enum class Kind : std::uint8_t {
        Io,           // folder creation or the write failed
        Unreadable,   // the file exists but could not be read
        NewerVersion, // the file was written by a newer version
        SetAside,     // the damaged file could not be moved aside
    };
    LicenseStoreError(Kind kind, std::error_code error = {}) : kind_(kind), error_(error) {}

    Kind kind() const noexcept { return kind_; }
    std::error_code error() const noexcept { return error_; }
    // Io: the system error's text. Unreadable: "model-licenses.json could not be read (<error>);
    // acknowledgements are not saved over it". NewerVersion: "model-licenses.json was written by
    // a newer version of Quarn; acknowledgements are not saved over it". SetAside:
    // "model-licenses.json is damaged and could not be moved aside (<error>); acknowledgements are
    // not saved over it".
    std::string display() const;

private:
    Kind kind_;
    std::error_code error_;
};

class ModelLicenseStore {
public:
    // `clock` names a set-aside copy ("model-licenses.json.<millis>.corrupt").
    explicit ModelLicenseStore(
        std::filesystem::path file,
        quarn_storage::clock::UnixMillis clock = quarn_storage::clock::system_unix_millis);
    ~ModelLicenseStore();

    const std::filesystem::path& path() const noexcept { return file_; }

    // The file is loaded on first use and then kept; changes by anyone else are not seen.
    bool is_acknowledged(std::string_view key);
    // Oldest first.
    std::vector<ModelLicenseAcknowledgement> list();
    // Merges (a renewed acknowledgement moves to the end with its new time), keeps the newest
    // 512, and rewrites the file atomically. On failure the list in memory stays as it was.
    std::expected<void, LicenseStoreError>
    record(const std::vector<ModelLicenseAcknowledgement>& acks);

private:
    struct Codec;

    std::filesystem::path file_;
    // The file and the list held from it, kept by the profile's one document store.
    std::unique_ptr<quarn_storage::document::Store<Codec>> store_;
};

// The manifest's notices whose key (with the manifest's id) is not acknowledged, in order.
std::vector<ModelLicenseNotice> pending_notices(const PluginManifest& manifest,
                                                ModelLicenseStore& store);

// None when nothing is pending; else "license-acknowledgement-required: read and acknowledge the
// licence for <model> (<spdx>), ... before downloading".
std::optional<std::string> model_license_refusal(const PluginManifest& manifest,
                                                 ModelLicenseStore& store);
std::optional<std::string> model_license_refusal_for(std::string_view plugin_id,
                                                     const std::vector<ModelLicenseNotice>& notices,
                                                     ModelLicenseStore& store);

using AcceptedPair = std::pair<std::string, std::string>; // (model, revision)

// For each accepted pair, the first notice with that model and revision becomes an
// acknowledgement at `acknowledged_at`; those made are recorded (nothing is written when none).
std::expected<std::vector<ModelLicenseAcknowledgement>, LicenseStoreError>
acknowledge_from_notices(ModelLicenseStore& store, std::string_view plugin_id,
                         const std::vector<ModelLicenseNotice>& notices,
                         const std::vector<AcceptedPair>& accepted, double acknowledged_at);
std::expected<std::vector<ModelLicenseAcknowledgement>, LicenseStoreError>
acknowledge_from_manifest(ModelLicenseStore& store, const PluginManifest& manifest,
                          const std::vector<AcceptedPair>& accepted, double acknowledged_at);

} // namespace quarn_plugins::model_licenses
