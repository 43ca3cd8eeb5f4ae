#pragma once
// The audio import of "track:import": one picked or dropped file goes through the extension
// filter and the library's import with the user's rights acknowledgement, and comes back as the
// new take's renderer row. The namespace is `imports` because `import` is reserved for modules.
#include "quarn_json/value.hpp"
#include "quarn_library/import_audio/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace quarn_library::service {
class Library;
}

namespace quarn_jobs::gesture::imports {

using quarn_library::import_audio::error::ImportError;

inline constexpr std::string_view kLogTarget = "quarn_core::wiring::gesture::import";

// Milliseconds since the Unix epoch (whole milliseconds, rounded down); 0 before 1970.
double now_ms();
double now_ms(std::chrono::system_clock::time_point now);

// {"ok":false,"error":<the user's sentence>,"code":<import_...>}.
quarn_json::Value refused(const ImportError& error);

// None when the path may be imported: its extension (ASCII case ignored) is wav, flac, mp3 or
// ogg and it is not a folder. Otherwise the unsupported-format error with the detail "dropped
// item is not an audio file". Looks at nothing inside the file.
std::optional<ImportError> filtered(const std::filesystem::path& path);

// Imports one file with the acknowledgement time `acknowledged_ms`: `ok` with the new take's
// renderer row, `coded` "not_ported" without a library, or the import's refusal.
boost::asio::awaitable<quarn_json::Value>
import_one(std::shared_ptr<quarn_library::service::Library> library, std::filesystem::path path,
           double acknowledged_ms);

} // namespace quarn_jobs::gesture::imports
