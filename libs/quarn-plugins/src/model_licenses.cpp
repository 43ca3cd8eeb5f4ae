#include "quarn_plugins/model_licenses.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_plugins/log.hpp"
#include "quarn_sdk/model_license.hpp"
#include "quarn_storage/document/store.hpp"
#include "quarn_storage/ordered.hpp"

#include <algorithm>
#include <set>

namespace quarn_plugins::model_licenses {
namespace {

constexpr std::string_view kTarget = "quarn_plugins::model_licenses";
constexpr std::string_view kNotSaved = "; acknowledgements are not saved over it";

namespace document = quarn_storage::document;

std::string key_of(const ModelLicenseAcknowledgement& a) {
    return quarn_sdk::model_license::model_license_key(a.plugin_id, a.model, a.revision);
}

using Acknowledgements = std::vector<ModelLicenseAcknowledgement>;

document::Verdict<Acknowledgements> judge(std::string_view bytes) {
    auto value = quarn_json::parse(bytes, {quarn_json::DuplicateKeys::LastWins, 128});
    if (!value || !value->is_object()) return document::Unparsable{"not a JSON object"};
    const auto& doc = value->get_object();
    const auto* version = doc.if_contains("version");
    const auto number = version ? quarn_json::number_as_double(*version) : std::nullopt;
    if (!number) return document::Unparsable{"no version"};
    if (*number != 1) return document::Unparsable{"version is not 1"};
    const auto* acks = doc.if_contains("acknowledgements");
    if (acks == nullptr || !acks->is_array()) return document::Unparsable{"no acknowledgements"};
    Acknowledgements out;
    for (const auto& element : acks->get_array()) {
        if (!element.is_object()) continue;
        auto ack = quarn_json::from_value<ModelLicenseAcknowledgement>(element);
        if (ack) out.push_back(std::move(*ack));
    }
    return out;
}

document::Spec spec_of(std::filesystem::path file, quarn_storage::clock::UnixMillis clock) {
    // The user's decisions, synced before the call returns; one writer, under the store's lock.
    auto spec = document::Spec::of(std::move(file), kMaxFileBytes, "model licence acknowledgements",
                                   std::string(kTarget))
                    .sole_writer();
    spec.version = document::Version{1};
    // Reading never moves the file: a damaged one goes aside when the next record takes its place.
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    spec.clock = std::move(clock);
    return spec;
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

// The acknowledgements, the oldest first; a change that is refused or not written answers the
// store's own error.
struct ModelLicenseStore::Codec {
    using Doc = Acknowledgements;
    using Error = LicenseStoreError;
    Doc empty() const { return {}; }
    document::Verdict<Doc> parse(std::string_view text) const { return judge(text); }
    document::Printed serialize(const Doc& acks) const {
        quarn_json::Array items;
        for (const auto& a : acks)
            items.push_back(quarn_json::to_value(a));
        quarn_json::Object doc;
        doc.emplace("version", 1);
        doc.emplace("acknowledgements", std::move(items));
        return {quarn_json::Value(std::move(doc)),
                {.indent = 1, .numbers = quarn_json::NumberStyle::Js}};
    }
    Error failed(const document::WriteError& e) const {
        using Kind = LicenseStoreError::Kind;
        switch (e.kind) {
        case document::WriteError::Kind::Refused:
            switch (e.found.state) {
            case document::State::Newer:
                return LicenseStoreError(Kind::NewerVersion);
            case document::State::NotSetAside:
                return LicenseStoreError(Kind::SetAside, e.found.error);
            case document::State::TooLarge:
                return LicenseStoreError(Kind::Unreadable,
                                         std::make_error_code(std::errc::file_too_large));
            default:
                return LicenseStoreError(Kind::Unreadable, e.found.error);
            }
        case document::WriteError::Kind::Io:
            return LicenseStoreError(Kind::Io, e.error);
        default:
            return LicenseStoreError(Kind::Io, std::make_error_code(std::errc::value_too_large));
        }
    }
};

ModelLicenseStore::ModelLicenseStore(std::filesystem::path file,
                                     quarn_storage::clock::UnixMillis clock)
    : file_(file),
      store_(std::make_unique<document::Store<Codec>>(spec_of(std::move(file), clock), Codec{})) {}

ModelLicenseStore::~ModelLicenseStore() = default;

bool ModelLicenseStore::is_acknowledged(std::string_view key) {
    return store_->read([&](const Acknowledgements& list) {
        return std::any_of(list.begin(), list.end(),
                           [&](const auto& a) { return key_of(a) == key; });
    });
}

std::vector<ModelLicenseAcknowledgement> ModelLicenseStore::list() {
    return store_->copy();
}

std::expected<void, LicenseStoreError>
ModelLicenseStore::record(const std::vector<ModelLicenseAcknowledgement>& acks) {
    std::set<std::string> fresh;
    for (const auto& a : acks)
        fresh.insert(key_of(a));
    // A file that cannot be read, or a newer one, is never written over; a damaged one is set
    // aside first.
    auto recorded =
        store_->update([&](Acknowledgements& list) -> std::expected<void, LicenseStoreError> {
            std::erase_if(list, [&](const auto& a) { return fresh.contains(key_of(a)); });
            list.insert(list.end(), acks.begin(), acks.end());
            if (list.size() > kMaxAcknowledgements)
                list.erase(list.begin(),
                           list.end() - static_cast<std::ptrdiff_t>(kMaxAcknowledgements));
            return {};
        });
    if (!recorded) return recorded;
    if (const auto aside = store_->found().set_aside_as; !aside.empty())
        log::emit(log::LogLevel::Warn, kTarget, "model licence acknowledgements set aside",
                  {{"file", quarn_json::Value(quarn_json::String(aside))}});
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
