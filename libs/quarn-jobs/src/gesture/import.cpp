#include "quarn_jobs/gesture/import.hpp"

#include "quarn_jobs/gesture/reply_objects.hpp"

#include "quarn_json/codec.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_library/service.hpp"
#include "quarn_library/views.hpp"
#include "quarn_log/log.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace quarn_jobs::gesture::imports {

namespace {

namespace ia = quarn_library::import_audio;

constexpr std::array<std::string_view, 4> kExtensions{"wav", "flac", "mp3", "ogg"};

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto cp = quarn_json::utf8::decode_at(s, i);
        if (!cp.valid) return false;
        i += cp.length;
    }
    return true;
}

// The part after the last "." of the final name; a name whose only dot leads has none.
std::optional<std::string> extension_of(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    std::string extension = name.substr(dot + 1);
    if (!valid_utf8(extension)) return std::nullopt;
    std::transform(extension.begin(), extension.end(), extension.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return extension;
}

ImportError not_audio() {
    return ImportError::unsupported("dropped item is not an audio file");
}

} // namespace

double now_ms() {
    return now_ms(std::chrono::system_clock::now());
}

double now_ms(std::chrono::system_clock::time_point now) {
    const auto since = now.time_since_epoch();
    if (since.count() < 0) return 0.0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return static_cast<double>(ms);
}

quarn_json::Value refused(const ImportError& error) {
    return coded(error.user_message(), error.code());
}

std::optional<ImportError> filtered(const std::filesystem::path& path) {
    const auto extension = extension_of(path);
    if (!extension) return not_audio();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return not_audio();
    if (std::find(kExtensions.begin(), kExtensions.end(), *extension) == kExtensions.end())
        return not_audio();
    return std::nullopt;
}

boost::asio::awaitable<quarn_json::Value>
import_one(std::shared_ptr<quarn_library::service::Library> library, std::filesystem::path path,
           double acknowledged_ms) {
    if (!library) co_return no_library();

    auto refuse = [](const ImportError& error) {
        quarn_log::warn(kLogTarget, "audio import refused",
                        {{"code", quarn_json::Value(error.code())},
                         {"detail", quarn_json::Value(error.display())}});
        return refused(error);
    };
    if (auto refusal = filtered(path)) co_return refuse(*refusal);

    // The planning step refused the call unless the user turned the rights statement on, so the
    // confirmation is always given here, dated when the user started the import.
    const ia::RightsConfirmation rights{.confirmed = true, .confirmed_at_ms = acknowledged_ms};
    auto imported = co_await library->import_audio(path, rights);
    if (!imported) co_return refuse(imported.error());
    const auto row = quarn_library::views::to_renderer_track(*imported);
    co_return ok(quarn_json::to_value(row));
}

} // namespace quarn_jobs::gesture::imports
