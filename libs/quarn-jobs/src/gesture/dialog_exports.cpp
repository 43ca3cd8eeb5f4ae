// The work of the dialog exports once the user picked where: a track (audio file, stems archive
// or hand-off folder) written through a staging file of its own, and the files of one stem set
// copied into a folder.
#include "quarn_jobs/gesture/dialog_finishes.hpp"

#include "quarn_jobs/gesture/export_handoff.hpp"
#include "quarn_jobs/gesture/export_stems.hpp"
#include "quarn_jobs/gesture/reply_objects.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/sdk_types.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_library/service.hpp"
#include "quarn_library/store.hpp"
#include "quarn_stems/promote.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace quarn_jobs::gesture::dialogs::finishes {

namespace fs = std::filesystem;

namespace {

// The folder of a track that the library still lists with its audio inside the library; none
// when the track or its audio is gone.
boost::asio::awaitable<std::expected<std::optional<fs::path>, std::string>>
track_folder(std::shared_ptr<quarn_library::service::Library> library, std::string track_id) {
    auto open = library->store();
    auto store = co_await std::move(open);
    auto get = store->get(track_id);
    auto record = co_await std::move(get);
    if (!record) co_return std::unexpected(record.error().display());
    if (!*record) co_return std::optional<fs::path>{};
    auto check = library->authorized_storage(std::move(**record));
    auto authorized = co_await std::move(check);
    if (!authorized) co_return std::optional<fs::path>{};
    co_return std::optional<fs::path>(authorized->storage.folder());
}

// The stem's file inside the set's folder when it is a regular file there (a link is not
// followed out of the track's folder).
std::optional<fs::path> stem_file_path(const fs::path& folder, const std::string& set_id,
                                       const quarn_stems::promote::StemFileRecord& file) {
    auto path = folder / "stems" / set_id / file.file;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return path;
}

// role-suffix.wav: the role's label in lower case and the last six UTF-16 units of the track id,
// lower-cased (the end of a ULID).
std::string stem_copy_name(quarn_contract::sdk_types::StemRole role, std::string_view track_id) {
    return quarn_contract::unicode::to_lower(quarn_contract::sdk_types::display_name(role)) + "-" +
           quarn_contract::unicode::to_lower(
               quarn_contract::jsstr::utf16_suffix_lossy(track_id, 6)) +
           ".wav";
}

} // namespace

boost::asio::awaitable<quarn_json::Value>
track_export(exports::Sources sources, std::shared_ptr<const exports::Job> job, Paths paths) {
    if (paths.empty() || !job) co_return ok(nullptr);
    if (job->options.handoff()) {
        auto handoff = exports::handoff::finish(std::move(sources), *job, paths.front());
        co_return co_await std::move(handoff);
    }
    fs::path target = paths.front();
    if (target.extension().empty())
        target += "." + std::string(exports::default_extension(job->options));

    quarn_json::Object data;
    if (!job->options.stems()) {
        if (!sources.library) co_return no_library();
        auto produce = exports::produce(sources.library, *job, target);
        auto written = co_await std::move(produce);
        if (!written) co_return std::move(written.error());
        data.emplace("frames", quarn_json::make_unsigned(written->frames));
        data.emplace("bytes", quarn_json::make_unsigned(written->bytes));
        co_return ok(quarn_json::Value(std::move(data)));
    }
    auto produce = exports::stems::produce(sources, *job, target);
    auto archive = co_await std::move(produce);
    if (!archive) co_return std::move(archive.error());
    data.emplace("stems", quarn_json::make_unsigned(archive->stems));
    data.emplace("bytes", quarn_json::make_unsigned(archive->bytes));
    co_return ok(quarn_json::Value(std::move(data)));
}

boost::asio::awaitable<quarn_json::Value>
stems_export(std::shared_ptr<quarn_library::service::Library> library, std::string track_id,
             std::string set_id, Paths paths) {
    if (paths.empty()) co_return ok(0);
    const fs::path target = paths.front();
    auto find = track_folder(std::move(library), track_id);
    auto folder = co_await std::move(find);
    if (!folder) co_return failed(folder.error());
    if (!*folder) co_return failed("track is unavailable");

    auto read = quarn_async::run_blocking([folder = **folder, track_id = track_id] {
        return quarn_stems::promote::read_stem_sets(folder, track_id);
    });
    auto sets = co_await std::move(read);
    auto set =
        std::find_if(sets.begin(), sets.end(), [&](const auto& s) { return s.id == set_id; });
    if (set == sets.end()) co_return failed("stem set is unavailable");

    std::uint64_t copied = 0;
    for (const auto& file : set->files) {
        auto source = stem_file_path(**folder, set->id, file);
        // Files copied before this one stay where they are.
        if (!source) co_return failed("stem is unavailable");
        auto copy = quarn_async::run_blocking(
            [from = *source,
             to = target / stem_copy_name(file.role, track_id)]() -> std::error_code {
                std::error_code ec;
                fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
                return ec;
            });
        std::error_code error;
        try {
            error = co_await std::move(copy);
        } catch (...) {
            co_return failed("background task failed");
        }
        if (error) co_return failed_from(error);
        ++copied;
    }
    co_return ok(copied);
}

} // namespace quarn_jobs::gesture::dialogs::finishes
