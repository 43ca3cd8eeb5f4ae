#pragma once
// The diagnostics bundle: what the Core contributes (BundleInputs, through a BundleSource), the
// installation identifier, the tails of the log files and the redacted report built from them.
#include "quarn_storage/diag/redact.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/value.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quarn_storage::diag::bundle {

using redact::DiagLevel;

// What the Core adds to a bundle.
struct BundleInputs {
    quarn_json::Object app;
    quarn_json::Object system;
    quarn_json::Value plugins;
    quarn_json::Value health;
};

// Log file name to its tail, in ascending byte order of the names.
using LogTails = std::map<std::string, std::string>;

// Reads and writes a LogTails as a JSON object of strings.
struct LogTailsCodec {
    static quarn_json::Result<LogTails> read(quarn_json::In& in);
    static quarn_json::Value write(const LogTails& logs);
};

// The report that is sent.
struct DiagBundle {
    std::uint64_t schema = 1;
    std::string install_id;
    DiagLevel level = DiagLevel::Off;
    std::string sent_at;
    std::optional<std::string> note;
    quarn_json::Object app;
    quarn_json::Object system;
    quarn_json::Value plugins;
    quarn_json::Value health;
    LogTails logs;

    static constexpr std::string_view json_name = "DiagBundle";
    template <class = void> static constexpr auto json_fields() {
        using quarn_json::field;
        return quarn_json::Fields{
            field("schema", &DiagBundle::schema), field("installId", &DiagBundle::install_id),
            field("level", &DiagBundle::level),   field("sentAt", &DiagBundle::sent_at),
            field("note", &DiagBundle::note),     field("app", &DiagBundle::app),
            field("system", &DiagBundle::system), field("plugins", &DiagBundle::plugins),
            field("health", &DiagBundle::health), field<LogTailsCodec>("logs", &DiagBundle::logs)};
    }
};

// The identifier in "diag-install-id" (trimmed, even when empty); when the file cannot be read, a
// new UUID v4 is written there (a failed write is ignored) and returned.
std::string get_install_id(const std::filesystem::path& profile_dir);

// For each "*.log" entry of the profile's "logs" folder, its last `count` lines: the file split
// at every line feed, the last `count` pieces joined again with line feeds (so a file ending in
// a line feed gives count - 1 lines and that line feed). Files are read from their end, never
// whole. An entry that cannot be read as a regular file gives the empty text; a folder that
// cannot be listed gives an empty map.
LogTails log_tails(const std::filesystem::path& profile_dir, std::size_t count);

// Lines kept per log file in a bundle.
inline constexpr std::size_t kVerboseTailLines = 400;
inline constexpr std::size_t kTailLines = 120;

// Builds the report object (note only at the verbose level, null otherwise), redacts it for the
// level and reads it back; the reader's error when a section has the wrong type.
quarn_json::Result<DiagBundle> build_bundle(const std::filesystem::path& profile_dir,
                                            DiagLevel level, std::optional<std::string> note,
                                            BundleInputs inputs);

} // namespace quarn_storage::diag::bundle

namespace quarn_storage::diag {

// The Core's contribution to a bundle, collected when the user sends a report.
class BundleSource {
public:
    virtual ~BundleSource() = default;
    // The four sections, or an error text shown to the user unchanged.
    virtual boost::asio::awaitable<std::expected<bundle::BundleInputs, std::string>> collect() = 0;
};

} // namespace quarn_storage::diag

// Read or written in several units: compiled once, in the library (src/record_codecs.cpp).
QUARN_JSON_EXTERN_RECORD(quarn_storage::diag::bundle::DiagBundle);
