// The work of the dialog exports once the user picked where: a track (audio file, stems archive
// or hand-off folder) written through a staging file of its own, and the files of one stem set
// copied into a folder and a persona written to a file, each through a staging file as well.
#include "quarn_jobs/gesture/dialog_finishes.hpp"

#include "quarn_jobs/gesture/export_handoff.hpp"
#include "quarn_jobs/gesture/export_job.hpp"
#include "quarn_jobs/gesture/export_stems.hpp"
#include "quarn_jobs/gesture/reply_objects.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/sdk_types.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_library/personas.hpp"
#include "quarn_library/personas_store.hpp"
#include "quarn_library/service.hpp"
#include "quarn_library/store.hpp"
#include "quarn_media/export/sink.hpp"
#include "quarn_stems/promote.hpp"
#include "quarn_storage/confine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace quarn_jobs::gesture::dialogs::finishes {

namespace fs = std::filesystem;

namespace {

struct TrackFolder {
    fs::path folder;
    std::string name;
};

// The folder and the name of a track that the library still lists with its audio inside the
// library; none when the track or its audio is gone.
boost::asio::awaitable<std::expected<std::optional<TrackFolder>, std::string>>
track_folder(std::shared_ptr<quarn_library::service::Library> library, std::string track_id) {
    auto open = library->store();
    auto store = co_await std::move(open);
    auto get = store->get(track_id);
    auto record = co_await std::move(get);
    if (!record) co_return std::unexpected(record.error().display());
    if (!*record) co_return std::optional<TrackFolder>{};
    std::string name = (*record)->name;
    auto check = library->authorized_storage(std::move(**record));
    auto authorized = co_await std::move(check);
    if (!authorized) co_return std::optional<TrackFolder>{};
    co_return std::optional<TrackFolder>(
        TrackFolder{authorized->storage.folder(), std::move(name)});
}

// The stem's file inside the set's folder, opened for reading when it is a regular file there:
// no link is followed out of the track's folder, and a FIFO in its place is never waited on.
std::optional<quarn_storage::UniqueFd>
open_stem_file(const fs::path& folder, const std::string& set_id,
               const quarn_stems::promote::StemFileRecord& file) {
    auto root = quarn_storage::confine::open_root(folder);
    if (!root) return std::nullopt;
    auto opened = quarn_storage::confine::open_beneath(
        root->get(), "stems/" + set_id + "/" + file.file, O_RDONLY | O_NONBLOCK);
    struct stat st {};
    if (!opened || ::fstat(opened->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return std::move(*opened);
}

// One stem onto `target` through a staging file beside it: a file of that name is replaced only
// by a whole copy, on the device before the copy counts.
enum class StemCopy : std::uint8_t { Copied, Unavailable };
std::expected<StemCopy, std::error_code> copy_stem(const fs::path& folder,
                                                   const std::string& set_id,
                                                   const quarn_stems::promote::StemFileRecord& file,
                                                   const fs::path& target) {
    auto source = open_stem_file(folder, set_id, file);
    if (!source) return StemCopy::Unavailable;
    quarn_media::export_::StagingFile staging(target);
    if (auto copied = staging.copy_from(source->get()); !copied)
        return std::unexpected(copied.error());
    if (auto committed = staging.commit(); !committed) return std::unexpected(committed.error());
    return StemCopy::Copied;
}

// "<take> vocals.wav": the take's name as every export's file name has it (the one file-name
// rule), then the role's label in lower case, so that the files say whose stems they are.
std::string stem_copy_name(quarn_contract::sdk_types::StemRole role, std::string_view take) {
    return quarn_jobs::gesture::exports::file_stem(take) + " " +
           quarn_contract::unicode::to_lower(quarn_contract::sdk_types::display_name(role)) +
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

    auto read = quarn_async::run_blocking([folder = (*folder)->folder, track_id = track_id] {
        return quarn_stems::promote::read_stem_sets(folder, track_id);
    });
    auto sets = co_await std::move(read);
    auto set =
        std::find_if(sets.begin(), sets.end(), [&](const auto& s) { return s.id == set_id; });
    if (set == sets.end()) co_return failed("stem set is unavailable");

    std::uint64_t copied = 0;
    for (const auto& file : set->files) {
        auto copy =
            quarn_async::run_blocking([folder = (*folder)->folder, set_id = set->id, file,
                                       to = target / stem_copy_name(file.role, (*folder)->name)] {
                return copy_stem(folder, set_id, file, to);
            });
        std::expected<StemCopy, std::error_code> done;
        try {
            done = co_await std::move(copy);
        } catch (...) {
            co_return failed("background task failed");
        }
        if (!done) co_return failed_from(done.error());
        // Files copied before this one stay where they are.
        if (*done == StemCopy::Unavailable) co_return failed("stem is unavailable");
        ++copied;
    }
    // The page says where the stems went: the count, then the folder they were copied into.
    quarn_json::Object data;
    data.emplace("stems", quarn_json::make_unsigned(copied));
    data.emplace("into", quarn_json::String(target.string()));
    co_return ok(quarn_json::Value(std::move(data)));
}

boost::asio::awaitable<quarn_json::Value>
persona_export(std::shared_ptr<quarn_library::service::Library> library, std::string persona_id,
               fs::path target) {
    auto store = library->personas();
    auto read = store->get(persona_id);
    auto persona = co_await std::move(read);
    if (!persona) co_return failed_from(persona.error());
    if (!*persona) co_return failed("no persona " + persona_id);
    // The target is only ever replaced by a whole file, it is on the device (file and folder)
    // before the reply, and what killed exports left beside it goes first.
    auto write = quarn_async::run_blocking(
        [target = std::move(target), text = quarn_library::personas::export_text(**persona)] {
            return quarn_media::export_::write_through_staging(target, text);
        });
    auto written = co_await std::move(write);
    if (!written) co_return failed_from(written.error());
    co_return ok(true);
}

} // namespace quarn_jobs::gesture::dialogs::finishes
