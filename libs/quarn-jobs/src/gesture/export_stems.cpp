#include "quarn_jobs/gesture/export_stems.hpp"

#include "quarn_jobs/gesture/reply_objects.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/sdk_types.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_library/service.hpp"
#include "quarn_media/export/sink.hpp"
#include "quarn_media/export/stems_zip.hpp"
#include "quarn_stems/promote.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <sys/stat.h>
#include <utility>

namespace quarn_jobs::gesture::exports::stems {

namespace {

using quarn_contract::stems::StemFileView;

StemSet to_set(const quarn_stems::promote::StemSetRecordV1& record,
               const std::filesystem::path& track_folder) {
    StemSet set;
    auto& view = set.view;
    view.id = record.id;
    view.created_at = record.created_at;
    view.provider_id = record.provider_id;
    view.provider_name = record.provider_name;
    view.provider_version = record.provider_version;
    view.model = record.model;
    view.model_label = record.model_label;
    view.backend = record.backend;
    view.notice = record.notice;
    view.compute_ms = record.compute_ms;
    view.residual_db = record.residual_db;
    for (const auto& file : record.files) {
        StemFileView stem;
        stem.role = file.role;
        stem.peak_db = file.peak_db;
        stem.rms_db = file.rms_db;
        stem.duration_sec = file.duration_sec;
        stem.bytes = file.bytes;
        stem.peaks = file.peaks;
        stem.silent = file.silent;
        stem.measured = file.measured;
        view.stems.push_back(std::move(stem));
        set.file_names.push_back(file.file);
    }
    set.folder = track_folder / "stems" / record.id;
    return set;
}

// Runs `f` on the blocking pool; the task's failure as its text.
template <class F>
boost::asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> blocking(F f) {
    try {
        auto op = quarn_async::run_blocking(std::move(f));
        co_return co_await std::move(op);
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    } catch (...) {
        co_return std::unexpected(std::string("background task failed"));
    }
}

} // namespace

Reply none() {
    return coded("this take has no stems to export", "no_stems");
}

std::string_view role_label(quarn_contract::stems::StemRole role) {
    return quarn_contract::sdk_types::display_name(role);
}

boost::asio::awaitable<std::vector<StemSet>>
track_sets(std::shared_ptr<quarn_library::service::Library> library, std::string track_id) {
    if (!library) co_return std::vector<StemSet>{};
    auto record = co_await library->known(track_id);
    if (!record) co_return std::vector<StemSet>{};
    auto storage = co_await library->authorized_storage(std::move(*record));
    if (!storage) co_return std::vector<StemSet>{};
    const std::filesystem::path folder = storage->storage.folder();
    auto list = [folder, track_id] {
        return quarn_stems::promote::read_stem_sets(folder, track_id);
    };
    auto read = co_await blocking(std::move(list));
    if (!read) co_return std::vector<StemSet>{};
    std::vector<StemSet> sets;
    for (const auto& r : *read)
        sets.push_back(to_set(r, folder));
    std::stable_sort(sets.begin(), sets.end(), [](const StemSet& a, const StemSet& b) {
        if (a.view.created_at != b.view.created_at) return a.view.created_at > b.view.created_at;
        return a.view.id > b.view.id;
    });
    co_return sets;
}

boost::asio::awaitable<Done<StemSet>>
newest_set(std::shared_ptr<quarn_library::service::Library> library, std::string track_id) {
    auto sets = co_await track_sets(std::move(library), std::move(track_id));
    for (auto& set : sets)
        if (!set.view.stems.empty()) co_return std::move(set);
    co_return std::unexpected(none());
}

Done<std::filesystem::path> resolve_file(const StemSet& set, std::size_t index) {
    if (index >= set.file_names.size()) return std::unexpected(failed("stem is unavailable"));
    // The record's file names are plain stem file names (checked when the set was read), so the
    // path stays inside the set's folder; a link or anything but a regular file is refused.
    std::filesystem::path path = set.folder / set.file_names[index];
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(failed("stem is unavailable"));
    return path;
}

std::string entry_name(quarn_contract::stems::StemRole role, const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    bool valid = !extension.empty();
    for (std::size_t i = 0; valid && i < extension.size();) {
        const auto cp = quarn_json::utf8::decode_at(extension, i);
        if (!cp.valid) valid = false;
        i += cp.valid ? cp.length : 1;
    }
    return fmt::format("{}.{}", role_label(role), valid ? extension : std::string("wav"));
}

std::string duration_text(double seconds) {
    const double d = std::isnan(seconds) || seconds < 0 ? 0.0 : seconds;
    const auto minutes = static_cast<std::uint64_t>(std::floor(d / 60.0));
    const double rest = std::fmod(d, 60.0);
    return fmt::format("{}:{:05.2f}", minutes, rest);
}

std::string manifest(const quarn_contract::library::LibraryTrack& track, const StemSetView& set,
                     std::span<const std::string> entry_names) {
    std::string out;
    out += "Quarn stems\n";
    out += fmt::format("Track: {}\n", track.name);
    out += fmt::format("Track id: {}\n", track.id);
    out += fmt::format("Stem set: {}\n", set.id);
    out += fmt::format("Separated by: {} {} ({}, {})\n", set.provider_name, set.provider_version,
                       set.model_label, set.model);
    out += "\nFiles:\n";
    const std::size_t pairs = std::min(entry_names.size(), set.stems.size());
    for (std::size_t i = 0; i < pairs; ++i) {
        const auto& stem = set.stems[i];
        out += fmt::format("{}\t{}\t{}\t{:.1f} dBFS peak{}\n", entry_names[i],
                           role_label(stem.role), duration_text(stem.duration_sec), stem.peak_db,
                           stem.silent ? ", silent" : "");
    }
    return out;
}

boost::asio::awaitable<Done<ArchiveWritten>> produce(Sources sources, Job job,
                                                     std::filesystem::path target) {
    auto chosen = co_await newest_set(sources.library, job.track.id);
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    const StemSet& set = *chosen;

    std::vector<std::filesystem::path> paths;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < set.view.stems.size(); ++i) {
        auto path = resolve_file(set, i);
        if (!path) co_return std::unexpected(std::move(path.error()));
        names.push_back(entry_name(set.view.stems[i].role, *path));
        paths.push_back(std::move(*path));
    }
    std::string text = manifest(job.track, set.view, names);
    auto tags = export_job::tags(job);

    // The opens, the reads and the writes all block: they run together on the pool.
    auto work = [paths = std::move(paths), names = std::move(names), text = std::move(text),
                 tags = std::move(tags), target = std::move(target)]() -> Done<ArchiveWritten> {
        namespace sz = quarn_media::export_::stems_zip;
        std::vector<sz::StemZipSource> stems;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            auto opened = sz::StemBytes::open(paths[i]);
            if (!opened) return std::unexpected(failed_from(opened.error()));
            stems.push_back({names[i], std::move(*opened)});
        }
        quarn_media::export_::StagingFile file(target);
        if (auto done = sz::write_tagged(stems, text, tags, file); !done) {
            // A write that failed is the system's error, as a failed commit is.
            if (file.error()) return std::unexpected(failed_from(*file.error()));
            if (done.error().code == "read_failed" || done.error().code == "write_failed")
                return std::unexpected(failed(done.error().message));
            return std::unexpected(coded(done.error().message, done.error().code));
        }
        if (auto committed = file.commit(); !committed)
            return std::unexpected(failed_from(committed.error()));
        return ArchiveWritten{stems.size(), file.size()};
    };
    auto written = co_await blocking(std::move(work));
    if (!written) co_return std::unexpected(failed(written.error()));
    co_return std::move(*written);
}

} // namespace quarn_jobs::gesture::exports::stems
