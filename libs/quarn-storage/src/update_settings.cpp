#include "quarn_storage/update_settings.hpp"

#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/atomic/sweep_once.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include "quarantine.hpp"
#include "quarn_storage/read_file.hpp"

#include <fmt/format.h>

namespace quarn_storage::update_settings {
namespace {

namespace fs = std::filesystem;

// One switch ("automatic") and what other versions keep beside it. A larger file is read as no
// settings, and set aside before a change is written, as one that is not a settings object.
constexpr std::size_t kMaxDocumentBytes = 64 * 1024;

bool absent(const std::error_code& ec) {
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
}

std::optional<quarn_json::Object> as_object(std::string_view bytes) {
    auto value = quarn_json::parse(bytes, {quarn_json::DuplicateKeys::LastWins});
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(value->get_object());
}

} // namespace

UpdateSettingsStore::UpdateSettingsStore(fs::path folder, clock::UnixMillis now, Notice notice)
    : path_(std::move(folder) / kFileName), now_(std::move(now)), notice_(std::move(notice)) {
    atomic::sweep_temporaries_once(path_);
}

quarn_json::Object UpdateSettingsStore::document() const {
    auto bytes = read_document(path_, kMaxDocumentBytes);
    if (!bytes) return {};
    return as_object(*bytes).value_or(quarn_json::Object{});
}

std::optional<bool> UpdateSettingsStore::automatic() const {
    const quarn_json::Object object = document();
    const auto* value = object.if_contains("automatic");
    if (value == nullptr || !value->is_bool()) return std::nullopt;
    return value->get_bool();
}

std::expected<void, std::error_code> UpdateSettingsStore::set_automatic(bool automatic) const {
    quarn_json::Object object;
    auto bytes = read_document(path_, kMaxDocumentBytes);
    const bool too_large = !bytes && bytes.error() == std::errc::file_too_large;
    if (bytes || too_large) {
        if (auto parsed = bytes ? as_object(*bytes) : std::nullopt) {
            object = std::move(*parsed);
        } else {
            // Not a settings object: keep the old content aside instead of writing over it.
            auto moved = detail::set_aside(path_.parent_path(), kFileName, now_());
            if (!moved && !absent(moved.error())) return std::unexpected(moved.error());
            if (moved && notice_)
                notice_(fmt::format(
                    "update-settings.json was not a JSON object and was moved to {}", *moved));
        }
    } else if (!absent(bytes.error())) {
        return std::unexpected(bytes.error());
    }

    object.insert_or_assign("automatic", automatic);
    std::error_code ec;
    if (!path_.parent_path().empty()) fs::create_directories(path_.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    // Unique temporaries: two writers at once must not rename each other's staged file.
    auto written = atomic::blocking::write_atomic_blocking(
        path_, quarn_json::to_string_pretty(quarn_json::Value(std::move(object))),
        atomic::AtomicOptions::from(atomic::TmpName::Unique));
    if (!written) return std::unexpected(written.error());
    return {};
}

} // namespace quarn_storage::update_settings
