#include "quarn_engine/defaults.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/number.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/document.hpp"
#include "quarn_storage/ordered.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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

// What the file held when it was last read, and the document it is read as: the file's when it
// was read, else the default document (missing, damaged, newer or out of reach alike).
struct Reading {
    DefaultsDocument document = default_document();
    document::Found found;
};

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

Reading read_file(document::File& file) {
    Reading r;
    auto opened = file.open<DefaultsDocument>(judge);
    if (opened.doc) r.document = std::move(*opened.doc);
    r.found = std::move(opened.found);
    return r;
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

// One cache and one lock per file, shared by every EngineDefaults made for it.
std::mutex registry_mutex;
std::map<std::string, std::weak_ptr<void>>& registry() {
    static std::map<std::string, std::weak_ptr<void>> map;
    return map;
}

} // namespace

struct EngineDefaults::Shared {
    Shared(std::filesystem::path path, quarn_storage::clock::UnixMillis now)
        : file(spec_of(std::move(path), std::move(now))) {}

    std::mutex mutex;
    document::File file;
    std::optional<Reading> cache; // guarded by mutex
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
    std::lock_guard lock(shared_->mutex);
    return read_file(shared_->file).document;
}

std::optional<std::string> EngineDefaults::default_engine_for(std::string_view operation) const {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->cache) shared_->cache = read_file(shared_->file);
    return lookup(shared_->cache->document, operation);
}

std::expected<void, EngineDefaultsError>
EngineDefaults::set_default_engine(std::string_view operation,
                                   std::optional<std::string_view> plugin_id) const {
    if (!is_operation_id(operation))
        return std::unexpected(EngineDefaultsError::UnknownOperation{std::string(operation)});
    if (plugin_id && !is_plugin_id(*plugin_id))
        return std::unexpected(EngineDefaultsError::NotPluginId{});

    std::lock_guard lock(shared_->mutex);
    // An unreadable file may have become readable since: read it again rather than refuse
    // forever.
    const auto out_of_reach = [](const Reading& r) {
        return r.found.state == document::State::Unreadable ||
               r.found.state == document::State::TooLarge;
    };
    if (!shared_->cache || out_of_reach(*shared_->cache)) shared_->cache = read_file(shared_->file);
    Reading& current = *shared_->cache;
    switch (current.found.state) {
    case document::State::Newer:
        return std::unexpected(EngineDefaultsError::NewerVersion{
            quarn_json::js_number_to_string(current.found.newer_version)});
    case document::State::Unreadable:
        return std::unexpected(EngineDefaultsError::Unreadable{current.found.error});
    case document::State::TooLarge:
        return std::unexpected(
            EngineDefaultsError::Unreadable{std::make_error_code(std::errc::file_too_large)});
    default:
        break;
    }

    DefaultsDocument next = changed(current.document, operation, plugin_id);
    // A damaged file goes aside first, under a unique name.
    auto written = shared_->file.write(quarn_storage::ordered::stringify(Value(next), 1));
    if (!written) {
        const document::WriteError& e = written.error();
        if (e.kind == document::WriteError::Kind::Refused &&
            e.found.state == document::State::NotSetAside)
            return std::unexpected(EngineDefaultsError::NotSetAside{e.found.error});
        if (e.kind == document::WriteError::Kind::Io)
            return std::unexpected(EngineDefaultsError::Io{e.error});
        return std::unexpected(
            EngineDefaultsError::Io{std::make_error_code(std::errc::file_too_large)});
    }
    current.document = std::move(next);
    current.found = shared_->file.found();
    return {};
}

} // namespace quarn_engine::defaults
