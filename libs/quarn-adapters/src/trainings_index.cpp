#include "quarn_adapters/trainings_index.hpp"

#include "quarn_adapters/library.hpp"
#include "quarn_contract/digest.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/utf8.hpp"

namespace quarn_adapters::styles::trainings_index {

namespace {

using quarn_json::Value;

const Value* member(const Value& v, std::string_view key) {
    return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

std::optional<std::string> string(const Value& o, std::string_view key) {
    const Value* v = member(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    return std::string(v->get_string());
}

// nothing for null, the text for a string; a missing key or another type fails
std::optional<std::optional<std::string>> nullable_string(const Value& o, std::string_view key) {
    const Value* v = member(o, key);
    if (!v) return std::nullopt;
    if (v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return std::nullopt;
    return std::optional<std::string>(std::string(v->get_string()));
}

bool hex64(const Value& o, std::string_view key) {
    const Value* v = member(o, key);
    return v && v->is_string() && quarn_contract::digest::is_sha256_hex(v->get_string());
}

std::optional<std::int64_t> safe(const Value& o, std::string_view key) {
    const Value* v = member(o, key);
    return v ? library::safe_integer(*v) : std::nullopt;
}

bool training_id(std::string_view id) {
    if (id.size() != 19 || !id.starts_with("tr-")) return false;
    for (const char c : id.substr(3))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool file_name(std::string_view name) {
    if (name.empty()) return false;
    for (const char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
            return false;
    return true;
}

error::AdapterError invalid() {
    return error::msg("trainings index entries are invalid");
}

} // namespace

std::optional<TrainingsIndexFile> parse_file(const Value& file, std::string_view file_prefix) {
    TrainingsIndexFile out;
    auto name = string(file, "name");
    if (!name || !file_name(*name)) return std::nullopt;
    auto bytes = safe(file, "bytes");
    if (!bytes || *bytes < 1) return std::nullopt;
    if (!hex64(file, "sha256")) return std::nullopt;
    auto url = string(file, "url");
    if (!url || !url->starts_with(file_prefix)) return std::nullopt;
    out.name = std::move(*name);
    out.bytes = static_cast<std::uint64_t>(*bytes);
    out.sha256 = *string(file, "sha256");
    out.url = std::move(*url);
    return out;
}

std::optional<TrainingsIndexEntry> parse_entry(const Value& entry, std::string_view file_prefix) {
    TrainingsIndexEntry out;
    auto id = string(entry, "id");
    if (!id || !training_id(*id)) return std::nullopt;
    auto name = string(entry, "name");
    if (!name) return std::nullopt;
    auto version = safe(entry, "version");
    if (!version || *version < 1) return std::nullopt;
    const Value* categories = member(entry, "categories");
    if (!categories || !categories->is_array()) return std::nullopt;
    for (const Value& c : categories->get_array()) {
        if (!c.is_string()) return std::nullopt;
        if (c.get_string() == "texture")
            out.categories.push_back(quarn_contract::training::TrainingCategory::Texture);
        else if (c.get_string() == "groove")
            out.categories.push_back(quarn_contract::training::TrainingCategory::Groove);
        else
            return std::nullopt;
    }
    const Value* tags = member(entry, "tags");
    if (!tags || !tags->is_array()) return std::nullopt;
    for (const Value& t : tags->get_array()) {
        if (!t.is_string() || quarn_contract::jsstr::utf16_len(t.get_string()) > 48)
            return std::nullopt;
        out.tags.emplace_back(t.get_string());
    }
    auto bytes = safe(entry, "bytes");
    if (!bytes) return std::nullopt;
    if (!hex64(entry, "sha256")) return std::nullopt;
    const Value* files = member(entry, "files");
    if (!files || !files->is_array() || files->get_array().empty()) return std::nullopt;
    for (const Value& f : files->get_array()) {
        auto file = parse_file(f, file_prefix);
        if (!file) return std::nullopt;
        out.files.push_back(std::move(*file));
    }
    auto preview = nullable_string(entry, "previewUrl");
    if (!preview) return std::nullopt;
    auto created = string(entry, "createdAt");
    auto updated = string(entry, "updatedAt");
    if (!created || !updated) return std::nullopt;
    auto downloads = safe(entry, "downloadCount");
    if (!downloads) return std::nullopt;
    auto min_app = nullable_string(entry, "minAppVersion");
    if (!min_app) return std::nullopt;
    if (!hex64(entry, "originHash")) return std::nullopt;

    out.id = std::move(*id);
    out.name = std::move(*name);
    out.version = static_cast<std::uint64_t>(*version);
    out.bytes = *bytes;
    out.sha256 = *string(entry, "sha256");
    out.preview_url = std::move(*preview);
    out.created_at = std::move(*created);
    out.updated_at = std::move(*updated);
    out.download_count = *downloads;
    out.min_app_version = std::move(*min_app);
    out.origin_hash = *string(entry, "originHash");
    return out;
}

std::expected<TrainingsIndex, error::AdapterError>
parse_trainings_index(std::string_view bytes, std::string_view file_prefix) {
    if (bytes.size() > kMaxIndexBytes)
        return std::unexpected(error::msg("trainings index is oversized"));
    auto parsed = quarn_json::parse(quarn_storage::utf8::lossy(bytes));
    if (!parsed)
        return std::unexpected(
            error::msg("trainings index is not valid JSON: " + parsed.error().display()));
    const Value* schema = member(*parsed, "schema");
    const auto schema_number = schema ? quarn_json::number_as_double(*schema) : std::nullopt;
    auto generated = string(*parsed, "generatedAt");
    if (!schema_number || *schema_number != 1 || !generated)
        return std::unexpected(error::msg("trainings index has an unknown schema"));
    const Value* trainings = member(*parsed, "trainings");
    if (!trainings || !trainings->is_array()) return std::unexpected(invalid());
    TrainingsIndex out;
    out.generated_at = std::move(*generated);
    for (const Value& e : trainings->get_array()) {
        auto entry = parse_entry(e, file_prefix);
        if (!entry) return std::unexpected(invalid());
        out.trainings.push_back(std::move(*entry));
    }
    return out;
}

std::expected<TrainingsIndex, error::AdapterError>
verify_trainings_index(std::string_view bytes, std::string_view signature,
                       const SignatureVerifier& verifier, std::string_view file_prefix) {
    if (!verifier || !verifier(bytes, quarn_contract::jsstr::js_trim(signature)))
        return std::unexpected(error::msg("trainings index signature verification failed"));
    return parse_trainings_index(bytes, file_prefix);
}

std::string origin_hash_of(std::string_view install_id) {
    return quarn_storage::hash::sha256_hex(install_id);
}

std::expected<download::PinnedSource, error::AdapterError>
adapter_file_of(const TrainingsIndexEntry& entry) {
    for (const auto& f : entry.files)
        if (f.name.ends_with(".safetensors"))
            return download::PinnedSource{f.url, f.sha256, f.bytes};
    return std::unexpected(error::msg("this training publishes no adapter file"));
}

} // namespace quarn_adapters::styles::trainings_index
