// When each pack's sidecar last started: "last-used.json" in the plug-ins root.
#include "quarn_plugins/log.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_storage/read_file.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_storage/atomic/blocking.hpp"

#include "fs_util.hpp"

namespace quarn_plugins::last_used {

std::mutex& write_mutex() {
    static std::mutex m;
    return m;
}

Result<void> write_last_used(const std::filesystem::path& root,
                             const std::map<std::string, double>& map) {
    quarn_json::Object o;
    for (const auto& [id, ms] : map)
        o.emplace(id, ms); // a double: written as the JSON writer writes doubles (1.0, null)
    const std::string text = quarn_json::to_string(quarn_json::Value(std::move(o)));
    quarn_storage::atomic::AtomicOptions options;
    options.remove_tmp_on_error = true;
    auto written = quarn_storage::atomic::blocking::write_atomic_blocking(
        root / std::string(paths::kLastUsedFile), text, options);
    if (!written) return error::io_failure(written.error());
    return {};
}

} // namespace quarn_plugins::last_used

namespace quarn_plugins::paths {

namespace {

// One member per installed pack (a pack id and a number): far more packs than any store holds.
constexpr std::size_t kMaxLastUsedBytes = 4 << 20;

} // namespace

std::map<std::string, double> PluginStore::last_used() const {
    return read_last_used().value_or(std::map<std::string, double>{});
}

Result<std::map<std::string, double>> PluginStore::read_last_used() const {
    auto bytes =
        quarn_storage::read_document(paths_.root() / std::string(kLastUsedFile), kMaxLastUsedBytes);
    // Too large to be ours: read as empty, and never written over (the writers see the error).
    if (!bytes && bytes.error() == std::errc::file_too_large)
        return error::io_failure(bytes.error());
    if (!bytes) return {};
    auto value = quarn_json::parse(*bytes, {quarn_json::DuplicateKeys::LastWins, 128});
    if (!value || !value->is_object()) return {};
    std::map<std::string, double> out;
    for (const auto& kv : value->get_object()) {
        auto ms = quarn_json::number_as_double(kv.value());
        if (!ms) return {};
        out.insert_or_assign(std::string(kv.key()), *ms);
    }
    return out;
}

void PluginStore::note_started(std::string_view id) const {
    const double now = static_cast<double>(std::max<std::int64_t>(clock_(), 0));
    if (auto r = record_started_at(id, now); !r) {
        log::emit(log::LogLevel::Warn, "quarn_plugins::last_used",
                  "could not record plugin last-used time",
                  {{"id", quarn_json::Value(quarn_json::String(id))},
                   {"error", quarn_json::Value(quarn_json::String(r.error().display()))}});
    }
}

Result<void> PluginStore::record_started_at(std::string_view id, double millis) const {
    std::lock_guard lock(last_used::write_mutex());
    auto read = read_last_used();
    if (!read) return std::unexpected(std::move(read.error()));
    auto map = std::move(*read);
    std::erase_if(map, [&](const auto& kv) {
        std::error_code ec;
        return !is_safe_segment(kv.first) ||
               !std::filesystem::is_directory(paths_.root() / kv.first, ec);
    });
    if (!is_safe_segment(id)) return std::unexpected(PluginError::invalid_segment("id"));
    map.insert_or_assign(std::string(id), millis);
    return last_used::write_last_used(paths_.root(), map);
}

Result<void> PluginStore::forget_last_used(std::string_view id) const {
    if (!is_safe_segment(id)) return {};
    std::lock_guard lock(last_used::write_mutex());
    auto read = read_last_used();
    if (!read) return std::unexpected(std::move(read.error()));
    auto map = std::move(*read);
    if (map.erase(std::string(id)) == 0) return {};
    return last_used::write_last_used(paths_.root(), map);
}

} // namespace quarn_plugins::paths
