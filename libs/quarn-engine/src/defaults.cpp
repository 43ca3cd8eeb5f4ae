#include "quarn_engine/defaults.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/number.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/document/store.hpp"
#include "quarn_storage/ordered.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>

namespace quarn_engine::defaults {

namespace {

using quarn_json::Object;
using quarn_json::Value;

constexpr std::array<std::string_view, 8> kOperations{
    "music.generate", "music.cover",     "music.extend",        "music.inpaint",
    "music.complete", "music.add-layer", "music.extract-layer", "audio.loop"};

namespace document = quarn_storage::document;

bool valid_operations(Value& operations) {
    if (operations.is_array()) {
        if (!operations.get_array().empty()) return false;
        operations = Object{}; // an empty list reads as an empty object, in place
        return true;
    }
    if (!operations.is_object()) return false;
    for (const auto& m : operations.get_object()) {
        const std::string_view key(m.key().data(), m.key().size());
        if (!is_operation_id(key) || !m.value().is_string()) return false;
        const auto& id = m.value().get_string();
        if (!is_plugin_id(std::string_view(id.data(), id.size()))) return false;
    }
    return true;
}

document::Verdict<DefaultsDocument> judge(std::string_view bytes) {
    quarn_json::ParseOptions options;
    options.duplicates = quarn_json::DuplicateKeys::LastWins;
    auto parsed = quarn_json::parse(bytes, options);
    if (!parsed || !parsed->is_object()) return document::Unparsable{"not a JSON object"};
    Object& doc = parsed->as_object();
    const Value* version = doc.if_contains("version");
    const auto v = version ? quarn_json::number_as_double(*version) : std::nullopt;
    if (!v) return document::Unparsable{"no version"};
    if (*v != 1) return document::Unparsable{"version is not 1"};
    Value* operations = doc.if_contains("operations");
    if (!operations || !valid_operations(*operations))
        return document::Unparsable{"operations are not operation and pack ids"};
    return std::move(doc);
}

document::Spec spec_of(std::filesystem::path path, quarn_storage::clock::UnixMillis now) {
    auto spec = document::Spec::of(std::move(path), kMaxDocumentBytes, std::string(kFileName),
                                   "quarn_engine::defaults");
    spec.version = document::Version{1};
    // Read without a word and never moved by a read: a damaged file goes aside when the next
    // change takes its place, so its content is not lost.
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    spec.log = std::make_shared<quarn_log::NullSink>();
    spec.clock = std::move(now);
    return spec;
}

std::optional<std::string> lookup(const DefaultsDocument& doc, std::string_view operation) {
    const Value* operations = doc.if_contains("operations");
    if (!operations || !operations->is_object()) return std::nullopt;
    const Value* id = operations->get_object().if_contains(operation);
    if (!id || !id->is_string()) return std::nullopt;
    return std::string(id->get_string());
}

DefaultsDocument changed(DefaultsDocument doc, std::string_view operation,
                         std::optional<std::string_view> plugin_id) {
    Value* operations = doc.if_contains("operations");
    if (!operations) {
        doc.emplace("operations", Object{});
        operations = doc.if_contains("operations");
    } else if (!operations->is_object()) {
        *operations = Object{};
    }
    Object& ops = operations->as_object();
    if (plugin_id)
        ops[operation] = Value(boost::json::string_view(plugin_id->data(), plugin_id->size()));
    else
        ops.stable_erase(operation);
    return doc;
}

// A change refused or not written, in the store's own words.
EngineDefaultsError failed(const document::WriteError& e) {
    if (e.kind == document::WriteError::Kind::Refused) {
        switch (e.found.state) {
        case document::State::Newer:
            return EngineDefaultsError::NewerVersion{
                quarn_json::js_number_to_string(e.found.newer_version)};
        case document::State::Unreadable:
            return EngineDefaultsError::Unreadable{e.found.error};
        case document::State::TooLarge:
            return EngineDefaultsError::Unreadable{std::make_error_code(std::errc::file_too_large)};
        case document::State::NotSetAside:
            return EngineDefaultsError::NotSetAside{e.found.error};
        default:
            break;
        }
    }
    if (e.kind == document::WriteError::Kind::Io) return EngineDefaultsError::Io{e.error};
    return EngineDefaultsError::Io{std::make_error_code(std::errc::file_too_large)};
}

// One store per file, shared by every EngineDefaults made for it.
std::mutex registry_mutex;
std::map<std::string, std::weak_ptr<void>>& registry() {
    static std::map<std::string, std::weak_ptr<void>> map;
    return map;
}

} // namespace

// The document read forgivingly: whatever the file holds that is no document of this build
// reads as the default one.
struct EngineDefaults::Codec {
    using Doc = DefaultsDocument;
    using Error = EngineDefaultsError;
    Doc empty() const { return default_document(); }
    document::Verdict<Doc> parse(std::string_view text) const { return judge(text); }
    std::string serialize(const Doc& doc) const {
        return quarn_storage::ordered::stringify(Value(doc), 1);
    }
    Error failed(const document::WriteError& e) const { return defaults::failed(e); }
};

struct EngineDefaults::Shared {
    Shared(std::filesystem::path path, quarn_storage::clock::UnixMillis now)
        : store(spec_of(std::move(path), std::move(now)), Codec{}) {}

    document::Store<Codec> store;
};

DefaultsDocument default_document() {
    Object doc;
    doc.emplace("version", std::uint64_t{1});
    doc.emplace("operations", Object{});
    return doc;
}

bool is_operation_id(std::string_view text) {
    return std::find(kOperations.begin(), kOperations.end(), text) != kOperations.end();
}

bool is_plugin_id(std::string_view text) {
    std::size_t parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part = text.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (char c : part) {
            const bool ok = quarn_json::ascii::is_lower(c) || quarn_json::ascii::is_digit(c) ||
                            (parts > 0 && c == '-');
            if (!ok) return false;
        }
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts >= 2;
}

std::string EngineDefaultsError::display() const {
    struct Visit {
        std::string operator()(const UnknownOperation& e) const {
            return "unknown operation " + e.operation;
        }
        std::string operator()(const NotPluginId&) const { return "engine id is not a plugin id"; }
        std::string operator()(const Io& e) const { return e.error.message(); }
        std::string operator()(const NewerVersion& e) const {
            return std::string(kFileName) + " is from a newer Quarn (version " + e.version +
                   "); not rewritten";
        }
        std::string operator()(const Unreadable& e) const {
            return "could not read " + std::string(kFileName) + ": " + e.error.message() +
                   "; not rewritten";
        }
        std::string operator()(const NotSetAside& e) const {
            return "could not set aside the damaged " + std::string(kFileName) + ": " +
                   e.error.message() + "; not rewritten";
        }
    };
    return std::visit(Visit{}, value_);
}

EngineDefaults::EngineDefaults(std::filesystem::path path, quarn_storage::clock::UnixMillis now)
    : path_(std::move(path)), now_(std::move(now)) {
    quarn_storage::atomic::sweep_temporaries_once(path_);
    std::error_code ec;
    std::filesystem::path key = std::filesystem::absolute(path_, ec);
    if (ec) key = path_;
    const std::string k = key.lexically_normal().string();
    std::lock_guard lock(registry_mutex);
    auto& map = registry();
    if (auto existing = map[k].lock()) {
        shared_ = std::static_pointer_cast<Shared>(existing);
    } else {
        shared_ = std::make_shared<Shared>(path_, now_);
        map[k] = shared_;
    }
    // Forget files whose objects are all gone.
    std::erase_if(map, [](const auto& kv) { return kv.second.expired(); });
}

DefaultsDocument EngineDefaults::read() const {
    return shared_->store.copy();
}

std::optional<std::string> EngineDefaults::default_engine_for(std::string_view operation) const {
    return shared_->store.read([&](const DefaultsDocument& doc) { return lookup(doc, operation); });
}

std::expected<void, EngineDefaultsError>
EngineDefaults::set_default_engine(std::string_view operation,
                                   std::optional<std::string_view> plugin_id) const {
    if (!is_operation_id(operation))
        return std::unexpected(EngineDefaultsError::UnknownOperation{std::string(operation)});
    if (plugin_id && !is_plugin_id(*plugin_id))
        return std::unexpected(EngineDefaultsError::NotPluginId{});
    // A damaged file goes aside first, under a unique name; a newer or unreadable one is refused.
    return shared_->store.update(
        [&](DefaultsDocument& doc) -> std::expected<void, EngineDefaultsError> {
            doc = changed(std::move(doc), operation, plugin_id);
            return {};
        });
}

} // namespace quarn_engine::defaults
