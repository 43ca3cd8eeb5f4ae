#include "quarn_adapters/library.hpp"

#include "quarn_adapters/error.hpp"
#include "quarn_contract/digest.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace quarn_adapters::library {

namespace {

using quarn_json::Value;

bool is_lower_hex64(const Value* v) {
    return v != nullptr && v->is_string() && quarn_contract::digest::is_sha256_hex(v->get_string());
}

// A JSON number without a fractional part whose magnitude is at most 2^53 - 1.
std::optional<std::int64_t> safe_integer(const Value* v) {
    if (v == nullptr) return std::nullopt;
    if (v->is_int64()) {
        const auto i = v->get_int64();
        if (i < -kMaxSafeInteger || i > kMaxSafeInteger) return std::nullopt;
        return i;
    }
    if (v->is_uint64()) {
        const auto u = v->get_uint64();
        if (u > static_cast<std::uint64_t>(kMaxSafeInteger)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_double()) {
        const double d = v->get_double();
        if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > kMaxSafeInteger)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::int64_t> positive_safe_integer(const Value* v) {
    auto i = safe_integer(v);
    if (!i || *i <= 0) return std::nullopt;
    return i;
}

bool check_entry(const Value& entry) {
    if (!entry.is_object()) return false;
    const auto& o = entry.get_object();

    const Value* format = o.if_contains("format");
    if (format == nullptr || !format->is_string()) return false;
    std::span<const std::string_view> names;
    if (format->get_string() == "safetensors")
        names = format_file_names(ImportedAdapterFormat::Safetensors);
    else if (format->get_string() == "peft")
        names = format_file_names(ImportedAdapterFormat::Peft);
    else
        return false;

    const auto bytes = positive_safe_integer(o.if_contains("bytes"));
    if (!bytes) return false;

    const Value* files = o.if_contains("files");
    if (files == nullptr || !files->is_array() || files->get_array().size() != names.size())
        return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const Value& file = files->get_array()[i];
        if (!file.is_object()) return false;
        const auto& f = file.get_object();
        const auto size = positive_safe_integer(f.if_contains("bytes"));
        if (!size) return false;
        const Value* name = f.if_contains("name");
        if (name == nullptr || !name->is_string() || name->get_string() != names[i]) return false;
        if (!is_lower_hex64(f.if_contains("sha256"))) return false;
        const auto add = static_cast<std::uint64_t>(*size);
        sum = sum > std::numeric_limits<std::uint64_t>::max() - add
                  ? std::numeric_limits<std::uint64_t>::max()
                  : sum + add;
    }

    const Value* id = o.if_contains("id");
    if (id == nullptr || !id->is_string() || !error::is_record_id(id->get_string())) return false;
    if (!is_lower_hex64(o.if_contains("sha256"))) return false;
    if (!safe_integer(o.if_contains("importedAt"))) return false;
    if (sum != static_cast<std::uint64_t>(*bytes)) return false;
    const Value* name = o.if_contains("displayName");
    if (name == nullptr || !name->is_string()) return false;
    if (const Value* offer = o.if_contains("sourceOfferId"); offer && !offer->is_string())
        return false;
    return safe_integer(o.if_contains("acknowledgedAt")).has_value();
}

// Trimmed text, or nothing when it trims to empty; the label's error when it is too large.
std::expected<std::optional<std::string>, DisclosureError>
clean_text(const std::optional<std::string>& text, std::string_view label) {
    if (!text) return std::optional<std::string>{};
    const std::string_view trimmed = quarn_contract::jsstr::js_trim(*text);
    if (trimmed.empty()) return std::optional<std::string>{};
    if (trimmed.size() > kMaxDisclosureText)
        return std::unexpected(DisclosureError{DisclosureError::Kind::TooLarge, label});
    return std::optional<std::string>{std::string(trimmed)};
}

} // namespace

std::string identity_sha256(ImportedAdapterFormat format,
                            std::span<const ImportedAdapterFile> files) {
    using namespace std::string_view_literals;
    quarn_contract::digest::Hasher h;
    h.update("quarn-adapter-v1:"sv);
    h.update(quarn_json::tag_of(format));
    h.update("\0"sv);
    for (const auto& f : files) {
        h.update(f.name);
        h.update("\0"sv);
        h.update(f.sha256);
        h.update("\0"sv);
        h.update(std::to_string(f.bytes));
        h.update("\0"sv);
    }
    return h.finish_hex();
}

std::string record_id(ImportedAdapterFormat format, std::span<const ImportedAdapterFile> files) {
    return std::string(quarn_json::tag_of(format)) + "-" + identity_sha256(format, files);
}

std::string DisclosureError::display() const {
    switch (kind) {
    case Kind::NotAcknowledged:
        return "adapter warning must be acknowledged";
    case Kind::Required:
        return std::string(label) + " is required";
    case Kind::TooLarge:
        return std::string(label) + " is too large";
    }
    return {};
}

std::expected<AdapterImportDisclosure, DisclosureError>
clean_disclosure(const AdapterImportDisclosure& disclosure) {
    if (disclosure.acknowledged_at < 1 || disclosure.acknowledged_at > kMaxSafeInteger)
        return std::unexpected(DisclosureError{DisclosureError::Kind::NotAcknowledged, {}});

    AdapterImportDisclosure out = disclosure;
    auto& d = out.details;
    const std::string_view name = quarn_contract::jsstr::js_trim(disclosure.details.display_name);
    if (name.empty())
        return std::unexpected(DisclosureError{DisclosureError::Kind::Required, "adapter name"});
    if (name.size() > kMaxDisclosureText)
        return std::unexpected(DisclosureError{DisclosureError::Kind::TooLarge, "adapter name"});
    d.display_name = std::string(name);

    struct Text {
        std::optional<std::string>* member;
        std::string_view label;
    };
    const Text texts[] = {{&d.source_offer_id, "source offer ID"},
                          {&d.source_url, "source URL"},
                          {&d.source_revision, "source revision"},
                          {&d.claimed_license, "claimed license"},
                          {&d.terms, "adapter terms"},
                          {&d.claimed_base_model, "claimed base model"},
                          {&d.training_id, "training id"}};
    for (const auto& t : texts) {
        auto cleaned = clean_text(*t.member, t.label);
        if (!cleaned) return std::unexpected(cleaned.error());
        *t.member = std::move(*cleaned);
    }

    if (d.training_version && (*d.training_version < 1 ||
                               *d.training_version > static_cast<std::uint64_t>(kMaxSafeInteger)))
        d.training_version.reset();
    return out;
}

bool entry_passes_check(const quarn_json::Value& entry) {
    return check_entry(entry);
}

std::string DocumentError::display() const {
    if (kind == Kind::Invalid) return "invalid";
    return error.display();
}

std::expected<std::vector<ImportedAdapterRecord>, DocumentError>
parse_document(std::string_view text) {
    auto parsed = quarn_json::parse(text);
    if (!parsed) return std::unexpected(DocumentError{DocumentError::Kind::Json, parsed.error()});
    const DocumentError invalid{DocumentError::Kind::Invalid, quarn_json::Error{"invalid"}};
    if (!parsed->is_object()) return std::unexpected(invalid);
    const auto& doc = parsed->get_object();
    const Value* version = doc.if_contains("version");
    if (version == nullptr || quarn_json::number_as_double(*version) != 1.0)
        return std::unexpected(invalid);
    const Value* adapters = doc.if_contains("adapters");
    if (adapters == nullptr || !adapters->is_array()) return std::unexpected(invalid);
    for (const auto& entry : adapters->get_array()) {
        if (!check_entry(entry)) return std::unexpected(invalid);
    }
    std::vector<ImportedAdapterRecord> records;
    records.reserve(adapters->get_array().size());
    for (const auto& entry : adapters->get_array()) {
        auto r = quarn_json::from_value<ImportedAdapterRecord>(entry);
        if (!r) return std::unexpected(DocumentError{DocumentError::Kind::Record, r.error()});
        records.push_back(std::move(*r));
    }
    return records;
}

std::string document_text(const types::AdapterLibraryDocument& document) {
    return quarn_json::to_string(quarn_json::to_value(document), quarn_json::WriteOptions{1});
}

std::optional<std::int64_t> safe_integer(const quarn_json::Value& value) {
    return safe_integer(&value);
}

} // namespace quarn_adapters::library
