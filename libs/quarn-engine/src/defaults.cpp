#include "quarn_engine/defaults.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/number.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"
#include "quarn_storage/ordered.hpp"
#include "quarn_storage/quarantine.hpp"
#include "quarn_storage/read_file.hpp"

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

// What the file held when it was last read.
enum class Found : std::uint8_t {
    Missing,    // no file: the default document
    Valid,      // the file's document
    Damaged,    // too large, unparsable or invalid: the default document; set aside before a write
    Newer,      // a version above 1: the default document; never written over
    Unreadable, // could not be read: the default document; never written over
};

struct Reading {
    DefaultsDocument document = default_document();
    Found found = Found::Missing;
    std::error_code error; // Unreadable
    std::string version;   // Newer
};

std::error_code last_error() {
    return {errno, std::system_category()};
}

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

Reading read_file(const std::filesystem::path& path) {
    Reading r;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            r.found = Found::Unreadable;
            r.error = last_error();
        }
        return r;
    }
    r.found = Found::Damaged;
    if (static_cast<std::uintmax_t>(st.st_size) > kMaxDocumentBytes) return r;
    auto bytes = quarn_storage::read_document(path, kMaxDocumentBytes);
    if (!bytes && bytes.error() == std::errc::file_too_large) return r; // grew since the stat
    if (!bytes) {
        r.found = bytes.error() == std::errc::no_such_file_or_directory ? Found::Missing
                                                                        : Found::Unreadable;
        r.error = bytes.error();
        return r;
    }
    quarn_json::ParseOptions options;
    options.duplicates = quarn_json::DuplicateKeys::LastWins;
    auto parsed = quarn_json::parse(*bytes, options);
    if (!parsed || !parsed->is_object()) return r;
    Object& doc = parsed->as_object();
    const Value* version = doc.if_contains("version");
    const auto v = version ? quarn_json::number_as_double(*version) : std::nullopt;
    if (!v) return r;
    if (*v > 1) {
        r.found = Found::Newer;
        r.version = quarn_json::js_number_to_string(*v);
        return r;
    }
    if (*v != 1) return r;
    Value* operations = doc.if_contains("operations");
    if (!operations || !valid_operations(*operations)) return r;
    r.document = std::move(doc);
    r.found = Found::Valid;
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
    std::mutex mutex;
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
        shared_ = std::make_shared<Shared>();
        map[k] = shared_;
    }
    // Forget files whose objects are all gone.
    std::erase_if(map, [](const auto& kv) { return kv.second.expired(); });
}

DefaultsDocument EngineDefaults::read() const {
    return read_file(path_).document;
}

std::optional<std::string> EngineDefaults::default_engine_for(std::string_view operation) const {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->cache) shared_->cache = read_file(path_);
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
    if (!shared_->cache || shared_->cache->found == Found::Unreadable)
        shared_->cache = read_file(path_);
    Reading& current = *shared_->cache;
    switch (current.found) {
    case Found::Newer:
        return std::unexpected(EngineDefaultsError::NewerVersion{current.version});
    case Found::Unreadable:
        return std::unexpected(EngineDefaultsError::Unreadable{current.error});
    case Found::Damaged:
        if (auto moved = quarn_storage::quarantine::set_aside(path_.parent_path(),
                                                              path_.filename().string(), now_());
            !moved && moved.error() != std::errc::no_such_file_or_directory)
            return std::unexpected(EngineDefaultsError::NotSetAside{moved.error()});
        current.found = Found::Missing;
        break;
    case Found::Missing:
    case Found::Valid:
        break;
    }

    DefaultsDocument next = changed(current.document, operation, plugin_id);
    const std::string text = quarn_storage::ordered::stringify(Value(next), 1);
    if (const auto parent = path_.parent_path(); !parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(EngineDefaultsError::Io{ec});
    }
    auto written = quarn_storage::atomic::blocking::write_atomic_blocking(
        path_, text, quarn_storage::atomic::TmpName::Unique);
    if (!written) return std::unexpected(EngineDefaultsError::Io{written.error()});
    current.document = std::move(next);
    current.found = Found::Valid;
    return {};
}

} // namespace quarn_engine::defaults
