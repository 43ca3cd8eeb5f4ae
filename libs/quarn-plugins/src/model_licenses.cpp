#include "quarn_plugins/model_licenses.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_plugins/log.hpp"
#include "quarn_sdk/model_license.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/ordered.hpp"
#include "quarn_storage/read_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

namespace quarn_plugins::model_licenses {
namespace {

constexpr std::string_view kTarget = "quarn_plugins::model_licenses";
constexpr std::string_view kNotSaved = "; acknowledgements are not saved over it";

std::string key_of(const ModelLicenseAcknowledgement& a) {
    return quarn_sdk::model_license::model_license_key(a.plugin_id, a.model, a.revision);
}

} // namespace

std::string LicenseStoreError::display() const {
    switch (kind_) {
    case Kind::Io:
        return error_.message();
    case Kind::Unreadable:
        return "model-licenses.json could not be read (" + error_.message() + ")" +
               std::string(kNotSaved);
    case Kind::NewerVersion:
        return "model-licenses.json was written by a newer version of Quarn" +
               std::string(kNotSaved);
    case Kind::SetAside:
        return "model-licenses.json is damaged and could not be moved aside (" + error_.message() +
               ")" + std::string(kNotSaved);
    }
    return error_.message();
}

ModelLicenseStore::ModelLicenseStore(std::filesystem::path file,
                                     quarn_storage::clock::UnixMillis clock)
    : file_(std::move(file)), clock_(std::move(clock)) {}

void ModelLicenseStore::load_locked() {
    if (loaded_) return;
    loaded_ = true;
    list_.clear();
    state_ = FileState::Fine;

    // Nothing of ours writes the file before it is loaded: a temporary is left over.
    quarn_storage::atomic::sweep_temporaries(file_);
    const auto bytes = quarn_storage::read_document(file_, kMaxFileBytes);
    if (!bytes && bytes.error() == std::errc::file_too_large) {
        state_ = FileState::Damaged; // too large to be ours
        return;
    }
    if (!bytes) {
        const int err = bytes.error().value();
        if (err != ENOENT && err != ENOTDIR) { // either way the file is not there
            state_ = FileState::Unreadable;
            read_error_ = bytes.error();
        }
        return;
    }
    auto value = quarn_json::parse(*bytes, {quarn_json::DuplicateKeys::LastWins, 128});
    if (!value || !value->is_object()) {
        state_ = FileState::Damaged;
        return;
    }
    const auto& doc = value->get_object();
    const auto* version = doc.if_contains("version");
    const auto number = version ? quarn_json::number_as_double(*version) : std::nullopt;
    if (!number) {
        state_ = FileState::Damaged;
        return;
    }
    if (*number != 1) {
        state_ = *number > 1 ? FileState::Newer : FileState::Damaged;
        return;
    }
    const auto* acks = doc.if_contains("acknowledgements");
    if (acks == nullptr || !acks->is_array()) {
        state_ = FileState::Damaged;
        return;
    }
    for (const auto& element : acks->get_array()) {
        if (!element.is_object()) continue;
        auto ack = quarn_json::from_value<ModelLicenseAcknowledgement>(element);
        if (ack) list_.push_back(std::move(*ack));
    }
}

bool ModelLicenseStore::is_acknowledged(std::string_view key) {
    std::lock_guard lock(mutex_);
    load_locked();
    return std::any_of(list_.begin(), list_.end(), [&](const auto& a) { return key_of(a) == key; });
}

std::vector<ModelLicenseAcknowledgement> ModelLicenseStore::list() {
    std::lock_guard lock(mutex_);
    load_locked();
    return list_;
}

std::expected<void, LicenseStoreError>
ModelLicenseStore::record(const std::vector<ModelLicenseAcknowledgement>& acks) {
    using Kind = LicenseStoreError::Kind;
    std::lock_guard lock(mutex_);
    load_locked();
    if (state_ == FileState::Unreadable)
        return std::unexpected(LicenseStoreError(Kind::Unreadable, read_error_));
    if (state_ == FileState::Newer) return std::unexpected(LicenseStoreError(Kind::NewerVersion));
    if (state_ == FileState::Damaged) {
        const std::int64_t millis = clock_();
        std::error_code moved;
        std::string aside;
        for (std::uint32_t counter = 0; counter < 10000; ++counter) {
            aside = file_.filename().string() + "." + std::to_string(millis) +
                    (counter == 0 ? std::string() : "-" + std::to_string(counter)) + ".corrupt";
            moved = quarn_storage::atomic::rename_no_replace(file_, file_.parent_path() / aside);
            if (moved != std::errc::file_exists) break;
        }
        if (moved && moved != std::errc::no_such_file_or_directory)
            return std::unexpected(LicenseStoreError(Kind::SetAside, moved));
        if (!moved)
            log::emit(log::LogLevel::Warn, kTarget, "model licence acknowledgements set aside",
                      {{"file", quarn_json::Value(quarn_json::String(aside))}});
        state_ = FileState::Fine;
    }

    std::set<std::string> fresh;
    for (const auto& a : acks)
        fresh.insert(key_of(a));
    std::vector<ModelLicenseAcknowledgement> next;
    for (const auto& a : list_) {
        if (!fresh.contains(key_of(a))) next.push_back(a);
    }
    next.insert(next.end(), acks.begin(), acks.end());
    if (next.size() > kMaxAcknowledgements)
        next.erase(next.begin(), next.end() - static_cast<std::ptrdiff_t>(kMaxAcknowledgements));

    std::error_code ec;
    if (file_.has_parent_path()) {
        std::filesystem::create_directories(file_.parent_path(), ec);
        if (ec) return std::unexpected(LicenseStoreError(Kind::Io, ec));
    }
    quarn_json::Array items;
    for (const auto& a : next)
        items.push_back(quarn_json::to_value(a));
    quarn_json::Object doc;
    doc.emplace("version", 1);
    doc.emplace("acknowledgements", std::move(items));
    const std::string text =
        quarn_storage::ordered::stringify(quarn_json::Value(std::move(doc)), 1);
    // The user's decisions: synced with the folder before the call returns.
    quarn_storage::atomic::AtomicOptions options;
    auto written = quarn_storage::atomic::blocking::write_atomic_blocking(file_, text, options);
    if (!written) return std::unexpected(LicenseStoreError(Kind::Io, written.error()));
    list_ = std::move(next);
    return {};
}

std::vector<ModelLicenseNotice> pending_notices(const PluginManifest& manifest,
                                                ModelLicenseStore& store) {
    std::vector<ModelLicenseNotice> out;
    if (!manifest.model_licenses) return out;
    for (const auto& n : *manifest.model_licenses) {
        if (!store.is_acknowledged(
                quarn_sdk::model_license::model_license_key(manifest.id, n.model, n.revision)))
            out.push_back(n);
    }
    return out;
}

std::optional<std::string> model_license_refusal_for(std::string_view plugin_id,
                                                     const std::vector<ModelLicenseNotice>& notices,
                                                     ModelLicenseStore& store) {
    std::string names;
    for (const auto& n : notices) {
        if (store.is_acknowledged(
                quarn_sdk::model_license::model_license_key(plugin_id, n.model, n.revision)))
            continue;
        if (!names.empty()) names += ", ";
        names += n.model + " (" + n.spdx + ")";
    }
    if (names.empty()) return std::nullopt;
    return "license-acknowledgement-required: read and acknowledge the licence for " + names +
           " before downloading";
}

std::optional<std::string> model_license_refusal(const PluginManifest& manifest,
                                                 ModelLicenseStore& store) {
    if (!manifest.model_licenses) return std::nullopt;
    return model_license_refusal_for(manifest.id, *manifest.model_licenses, store);
}

std::expected<std::vector<ModelLicenseAcknowledgement>, LicenseStoreError>
acknowledge_from_notices(ModelLicenseStore& store, std::string_view plugin_id,
                         const std::vector<ModelLicenseNotice>& notices,
                         const std::vector<AcceptedPair>& accepted, double acknowledged_at) {
    std::vector<ModelLicenseAcknowledgement> made;
    const auto at = quarn_json::Finite::or_zero(acknowledged_at);
    for (const auto& [model, revision] : accepted) {
        auto it = std::find_if(notices.begin(), notices.end(), [&](const auto& n) {
            return n.model == model && n.revision == revision;
        });
        if (it == notices.end()) continue;
        made.push_back({std::string(plugin_id), it->model, it->revision, it->spdx, at});
    }
    if (made.empty()) return made;
    if (auto r = store.record(made); !r) return std::unexpected(r.error());
    return made;
}

std::expected<std::vector<ModelLicenseAcknowledgement>, LicenseStoreError>
acknowledge_from_manifest(ModelLicenseStore& store, const PluginManifest& manifest,
                          const std::vector<AcceptedPair>& accepted, double acknowledged_at) {
    static const std::vector<ModelLicenseNotice> kNone;
    return acknowledge_from_notices(store, manifest.id,
                                    manifest.model_licenses ? *manifest.model_licenses : kNone,
                                    accepted, acknowledged_at);
}

} // namespace quarn_plugins::model_licenses
