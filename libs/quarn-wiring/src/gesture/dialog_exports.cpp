// Finishing the dialog exports: a track (audio file, stems archive or hand-off folder), the files
// of one stem set, and a processor benchmark.
#include "dialog_finishes.hpp"
#include "dialog_support.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/wiring/gesture/dialogs.hpp"
#include "quarn_core/wiring/gesture/picked.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/sdk_types.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_library/service.hpp"
#include "quarn_library/store.hpp"
#include "quarn_stems/promote.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

namespace quarn_core::wiring::gesture::dialogs::finishes {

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
           quarn_contract::unicode::to_lower(quarn_contract::jsstr::utf16_suffix_lossy(track_id, 6)) +
           ".wav";
}

} // namespace

boost::asio::awaitable<quarn_json::Value> stems_export(Ctx ctx, StemsExport work, Paths paths) {
    auto stems = detail::stems(ctx);
    if (!stems) co_return std::move(stems.error());
    if (paths.empty()) co_return ok(0);
    const fs::path target = paths.front();
    auto find = track_folder(ctx.deps.track_library->library, work.track_id);
    auto folder = co_await std::move(find);
    if (!folder) co_return failed(folder.error());
    if (!*folder) co_return failed("track is unavailable");

    auto read = quarn_async::run_blocking([folder = **folder, track_id = work.track_id] {
        return quarn_stems::promote::read_stem_sets(folder, track_id);
    });
    auto sets = co_await std::move(read);
    auto set = std::find_if(sets.begin(), sets.end(),
                            [&](const auto& s) { return s.id == work.set_id; });
    if (set == sets.end()) co_return failed("stem set is unavailable");

    std::uint64_t copied = 0;
    for (const auto& file : set->files) {
        auto source = stem_file_path(**folder, set->id, file);
        // Files copied before this one stay where they are.
        if (!source) co_return failed("stem is unavailable");
        auto copy = quarn_async::run_blocking(
            [from = *source,
             to = target / stem_copy_name(file.role, work.track_id)]() -> std::error_code {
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

boost::asio::awaitable<quarn_json::Value> benchmark(Ctx ctx, BenchmarkSave work, Paths paths) {
    auto host = processors(ctx);
    if (!host) co_return std::move(host.error());
    if (paths.empty()) co_return ok(false);
    auto dialog = std::make_shared<const Picked>(paths.front());
    auto write = (*host)->export_benchmark(std::move(work.benchmark_id), std::move(dialog));
    auto written = co_await std::move(write);
    if (!written) co_return failed(written.error());
    co_return ok(*written);
}

} // namespace quarn_core::wiring::gesture::dialogs::finishes
