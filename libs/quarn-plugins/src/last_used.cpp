// When each pack's sidecar last started: "last-used.json" in the plug-ins root.
#include "quarn_plugins/log.hpp"
#include "quarn_plugins/paths.hpp"
#include "quarn_storage/document.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include "fs_util.hpp"

namespace quarn_plugins::last_used {

namespace {

namespace document = quarn_storage::document;

// One member per installed pack (a pack id and a number): far more packs than any store holds.
constexpr std::size_t kMaxLastUsedBytes = 4 << 20;

document::Verdict<std::map<std::string, double>> judge(std::string_view bytes) {
    auto value = quarn_json::parse(bytes, {quarn_json::DuplicateKeys::LastWins, 128});
    if (!value || !value->is_object()) return document::Unparsable{"not a JSON object"};
    std::map<std::string, double> out;
    for (const auto& kv : value->get_object()) {
        auto ms = quarn_json::number_as_double(kv.value());
        if (!ms) return document::Unparsable{"a time is not a number"};
        out.insert_or_assign(std::string(kv.key()), *ms);
    }
    return out;
}

document::Spec spec_of(const std::filesystem::path& root) {
    auto spec = document::Spec::of(root / std::string(paths::kLastUsedFile), kMaxLastUsedBytes,
                                   std::string(paths::kLastUsedFile), "quarn_plugins::last_used");
    // Read as empty and never moved by a read: a damaged one goes aside when a write replaces it.
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    // The plug-ins root is the store's: none is made here.
    spec.create_folders = false;
    return spec;
}

} // namespace

std::mutex& write_mutex() {
    static std::mutex m;
    return m;
}

Result<std::map<std::string, double>> read_last_used(const std::filesystem::path& root) {
    document::File file(spec_of(root));
    auto opened = file.open<std::map<std::string, double>>(judge);
    switch (opened.found.state) {
    case document::State::TooLarge:
        // Too large to be ours: read as empty, and never written over (the writers see the error).
        return error::io_failure(std::make_error_code(std::errc::file_too_large));
    case document::State::Unreadable:
        // The same for a file that cannot be read.
        return error::io_failure(opened.found.error);
    default:
        return opened.doc.value_or(std::map<std::string, double>{});
    }
}

Result<void> write_last_used(const std::filesystem::path& root,
                             const std::map<std::string, double>& map) {
    quarn_json::Object o;
    for (const auto& [id, ms] : map)
        o.emplace(id, ms); // a double: written as the JSON writer writes doubles (1.0, null)
    // What is there is read first: a file that cannot be read is never written over, and a
    // damaged one is set aside before this one takes its place.
    document::File file(spec_of(root));
    (void)file.open<std::map<std::string, double>>(judge);
    auto written = file.write(quarn_json::to_string(quarn_json::Value(std::move(o))));
    if (!written) {
        const auto& e = written.error();
        if (e.kind == document::WriteError::Kind::Io) return error::io_failure(e.error);
        if (e.found.error) return error::io_failure(e.found.error);
        return error::io_failure(std::make_error_code(std::errc::file_too_large));
    }
    return {};
}

} // namespace quarn_plugins::last_used

namespace quarn_plugins::paths {

std::map<std::string, double> PluginStore::last_used() const {
    return read_last_used().value_or(std::map<std::string, double>{});
}

Result<std::map<std::string, double>> PluginStore::read_last_used() const {
    return last_used::read_last_used(paths_.root());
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
