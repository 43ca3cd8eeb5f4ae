#pragma once
// "update-settings.json": whether the shell installs its own updates automatically. The store
// owns one member, "automatic"; every other member keeps its value and its place.
//
// Blocking and without a lock: the shell updater is its only user, on its own threads.
#include "quarn_storage/clock.hpp"

#include "quarn_json/value.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

namespace quarn_storage::document {
class File;
}

namespace quarn_storage::update_settings {

inline constexpr std::string_view kFileName = "update-settings.json";

// Receives a one-line account of a damaged file that was set aside.
using Notice = std::function<void(std::string_view message)>;

class UpdateSettingsStore {
public:
    // Sweeps what a change that died left beside the file (once per process); nothing else.
    explicit UpdateSettingsStore(std::filesystem::path folder,
                                 clock::UnixMillis now = clock::system_unix_millis,
                                 Notice notice = {});

    const std::filesystem::path& path() const noexcept { return path_; }

    // The file's object; empty when the file is missing, unreadable, not UTF-8, not JSON or not
    // a JSON object.
    quarn_json::Object document() const;
    // The "automatic" member when it is a JSON boolean.
    std::optional<bool> automatic() const;
    // Puts "automatic" (in place, or last when new) and replaces the file. A file that cannot be
    // read (larger than settings can be included) is left as it is and its error returned. One
    // that is not a JSON object is first set aside under a unique name
    // ("update-settings.json.<millis>.corrupt"); the new file then holds only "automatic".
    std::expected<void, std::error_code> set_automatic(bool automatic) const;

private:
    std::filesystem::path path_;
    Notice notice_;
    std::shared_ptr<document::File> file_;
};

} // namespace quarn_storage::update_settings
