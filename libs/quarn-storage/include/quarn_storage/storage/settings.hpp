#pragma once
// The content of "storage-location.json" and of the recovery record written when a damaged one is
// set aside: reading, salvaging and printing. No I/O except `quarantine_name`, which looks at the
// folder.
#include "quarn_json/codec.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_storage::storage {

inline constexpr std::string_view kSettingsFile = "storage-location.json";
inline constexpr std::string_view kRecoveryFile = "storage-location.recovered.json";
inline constexpr std::uint32_t kSettingsVersion = 1;

// "storage-location.json" in memory.
struct StorageSettings {
    std::optional<std::string> data_path;         // "dataPath"
    std::optional<std::string> pending_data_path; // "pendingDataPath"

    friend bool operator==(const StorageSettings&, const StorageSettings&) = default;
};

// "storage-location.recovered.json": where a damaged settings file went and which data path it
// still named.
struct SettingsRecovery {
    std::string corrupt_file; // a file name in the settings folder, not a path
    std::optional<std::string> previous_data_path;
    bool previous_data_path_exists = false;

    friend bool operator==(const SettingsRecovery&, const SettingsRecovery&) = default;

    static constexpr std::string_view json_name = "SettingsRecovery";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{
            field("corruptFile", &SettingsRecovery::corrupt_file),
            field("previousDataPath", &SettingsRecovery::previous_data_path).null_when_absent(),
            field("previousDataPathExists", &SettingsRecovery::previous_data_path_exists)
                .defaulted()};
    }
};

// Why a settings text was not accepted. `newer` marks a document written by a later version: it
// is left alone rather than set aside.
struct SettingsParseError {
    std::string message;
    bool newer = false;
};

// Reads the settings text: one JSON object whose "version" is the number 1 ("unsupported storage
// settings" otherwise), then "dataPath" and "pendingDataPath", each absent, null or a text
// ("<key> is not a string" otherwise). Text that is not JSON fails with the reader's error.
std::expected<StorageSettings, SettingsParseError> parse(std::string_view text);

// The data path a damaged settings text still names: the first "dataPath" key followed by a
// colon and a non-empty JSON text. An empty text ends the search with none.
std::optional<std::string> salvage_data_path(std::string_view text);

// The file's text: "version" 1, then the paths that are set; two-space indentation, no final
// line feed.
std::string settings_text(const StorageSettings& settings);
// The recovery record's text, indented the same way.
std::string recovery_text(const SettingsRecovery& recovery);

// "storage-location.json.<millis>.corrupt", or with "-1", "-2", ... before ".corrupt" when that
// name is taken in `root` (checked without following links).
std::string quarantine_name(const std::filesystem::path& root, std::int64_t unix_millis);

} // namespace quarn_storage::storage

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_storage::storage::SettingsRecovery);
