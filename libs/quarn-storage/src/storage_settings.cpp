// The settings file's own rules. Its reader is written by hand rather than through the record
// codec: the version check and the "<key> is not a string" texts are not codec rules.
#include "quarn_storage/storage/settings.hpp"

#include "quarn_json/input.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include "quarantine.hpp"

#include <fmt/format.h>

namespace quarn_storage::storage {
namespace {

constexpr std::string_view kUnsupported = "unsupported storage settings";

// Absent or null: none; a text: the text; anything else: the error text.
std::expected<std::optional<std::string>, std::string> optional_text(const quarn_json::Object& o,
                                                                     std::string_view key) {
    const auto* v = o.if_contains(key);
    if (v == nullptr || v->is_null()) return std::optional<std::string>{};
    if (const auto* s = v->if_string()) return std::optional<std::string>{std::string(*s)};
    return std::unexpected(fmt::format("{} is not a string", key));
}

bool json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

} // namespace

std::expected<StorageSettings, SettingsParseError> parse(std::string_view text) {
    auto value = quarn_json::parse(text, {quarn_json::DuplicateKeys::LastWins});
    if (!value) return std::unexpected(SettingsParseError{value.error().display()});
    const auto* object = value->if_object();
    if (object == nullptr) return std::unexpected(SettingsParseError{std::string(kUnsupported)});
    const auto* version = object->if_contains("version");
    const auto number = version ? quarn_json::number_as_double(*version) : std::nullopt;
    if (!number || *number != kSettingsVersion) {
        return std::unexpected(
            SettingsParseError{std::string(kUnsupported), number && *number > kSettingsVersion});
    }
    StorageSettings settings;
    auto data = optional_text(*object, "dataPath");
    if (!data) return std::unexpected(SettingsParseError{data.error()});
    settings.data_path = std::move(*data);
    auto pending = optional_text(*object, "pendingDataPath");
    if (!pending) return std::unexpected(SettingsParseError{pending.error()});
    settings.pending_data_path = std::move(*pending);
    return settings;
}

std::optional<std::string> salvage_data_path(std::string_view text) {
    static constexpr std::string_view kKey = "\"dataPath\"";
    std::size_t from = 0;
    while (true) {
        const std::size_t at = text.find(kKey, from);
        if (at == std::string_view::npos) return std::nullopt;
        from = at + kKey.size();
        std::size_t pos = from;
        while (pos < text.size() && json_space(text[pos]))
            ++pos;
        if (pos >= text.size() || text[pos] != ':') continue;
        // One value after the colon; whatever follows it does not matter.
        quarn_json::TextIn in(text.substr(pos + 1));
        auto value = in.take(quarn_json::DuplicateKeys::LastWins);
        if (!value || !value->is_string()) continue;
        if (value->get_string().empty()) return std::nullopt;
        return std::string(value->get_string());
    }
}

std::string settings_text(const StorageSettings& settings) {
    quarn_json::Object o;
    o.emplace("version", kSettingsVersion);
    if (settings.data_path) o.emplace("dataPath", *settings.data_path);
    if (settings.pending_data_path) o.emplace("pendingDataPath", *settings.pending_data_path);
    return quarn_json::to_string_pretty(quarn_json::Value(std::move(o)));
}

std::string recovery_text(const SettingsRecovery& recovery) {
    return quarn_json::to_string_pretty(quarn_json::to_value(recovery));
}

std::string quarantine_name(const std::filesystem::path& root, std::int64_t unix_millis) {
    return detail::free_quarantine_name(root, kSettingsFile, unix_millis);
}

} // namespace quarn_storage::storage
