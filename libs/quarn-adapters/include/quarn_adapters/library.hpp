#pragma once
// The adapter library's pure rules: the identity of a stored adapter, the clean-up of the
// disclosure given at import, and reading and writing the library document. Storing files and
// replacing the document on disk are the library service's.
#include "quarn_adapters/types.hpp"
#include "quarn_contract/adapters.hpp"
#include "quarn_json/error.hpp"
#include "quarn_json/value.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_adapters::library {

using quarn_contract::adapters::AdapterImportDisclosure;
using quarn_contract::adapters::ImportedAdapterFile;
using quarn_contract::adapters::ImportedAdapterFormat;
using quarn_contract::adapters::ImportedAdapterRecord;

// 2^53 - 1: the largest integer the renderer holds exactly.
inline constexpr std::int64_t kMaxSafeInteger = 9007199254740991;
// Longest disclosure text, in bytes after trimming.
inline constexpr std::size_t kMaxDisclosureText = 16384;

// A JSON number without a fractional part whose magnitude is at most 2^53 - 1.
std::optional<std::int64_t> safe_integer(const quarn_json::Value& value);

// Lowercase hexadecimal SHA-256 of "quarn-adapter-v1:", the format tag and NUL, then per file its
// name, NUL, content digest, NUL, decimal size, NUL. The same files always give the same digest,
// whatever the display name or source.
std::string identity_sha256(ImportedAdapterFormat format,
                            std::span<const ImportedAdapterFile> files);

// The format tag, "-" and identity_sha256.
std::string record_id(ImportedAdapterFormat format, std::span<const ImportedAdapterFile> files);

// Why a disclosure was refused at import.
struct DisclosureError {
    enum class Kind : std::uint8_t { NotAcknowledged, Required, TooLarge };
    Kind kind = Kind::NotAcknowledged;
    std::string_view label; // "adapter name", "source URL", ...; empty for NotAcknowledged

    // "adapter warning must be acknowledged", label + " is required", label + " is too large".
    std::string display() const;
    bool operator==(const DisclosureError&) const = default;
};

// Trims every text with the renderer's whitespace rule; an empty optional text becomes absent;
// refuses an unacknowledged warning, an empty display name and texts over 16384 bytes; drops a
// training version outside 1 to 2^53 - 1. Origin and visibility pass unchanged.
std::expected<AdapterImportDisclosure, DisclosureError>
clean_disclosure(const AdapterImportDisclosure& disclosure);

// The loader's shape check of one "adapters" entry, made before the record reader runs: format
// and file list, sizes (safe integers, the sum equal to "bytes"), digests and identifier form,
// "importedAt" and "acknowledgedAt" safe integers, "displayName" a string, "sourceOfferId"
// absent or a string.
bool entry_passes_check(const quarn_json::Value& entry);

struct DocumentError {
    enum class Kind : std::uint8_t {
        Json,    // the text is not JSON: the parser's error
        Invalid, // the document or one of its entries fails the check: "invalid"
        Record,  // an entry fails the record reader: the reader's error
    };
    Kind kind = Kind::Invalid;
    quarn_json::Error error;

    std::string display() const;
};

// Reads "library.json": the text must be JSON, "version" the number 1, "adapters" an array whose
// every entry passes the check; then every entry is read as a record.
std::expected<std::vector<ImportedAdapterRecord>, DocumentError>
parse_document(std::string_view text);

// The document text: one space of indentation per level, no trailing newline.
std::string document_text(const types::AdapterLibraryDocument& document);

} // namespace quarn_adapters::library
