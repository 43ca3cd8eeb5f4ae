#include "quarn_pipeline_builtins/sample_pack.hpp"

#include "quarn_pipeline_builtins/png_io.hpp"
#include "quarn_pipeline_builtins/wav_read.hpp"
#include "quarn_pipeline_builtins/wav_write.hpp"

#include "../zip/writer.hpp"

#include "quarn_media/export/sink.hpp"
#include "quarn_media/staged.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>

namespace quarn_pipeline_builtins::sample_pack {

namespace {

namespace fs = std::filesystem;
using error::BuiltinError;

constexpr error::Stage kStage = error::Stage::LoopPoint;
constexpr mode_t kFileMode = 0644;
constexpr mode_t kFolderMode = 0755;

std::error_code last_error() {
    return {errno, std::system_category()};
}

BuiltinError io(const fs::path& path, std::error_code error) {
    return png_io::io_error(kStage, path, error);
}

BuiltinError already_exists(std::string_view stem) {
    return {std::string(stem) + ": already exists", kStage, error::Kind::Io};
}

bool present(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The folder and its missing parents, each made with mode 0755; those it made are added to
// `made`, outermost first.
std::error_code make_folders(const fs::path& folder, std::vector<fs::path>& made) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) ? std::error_code{}
                                   : std::make_error_code(std::errc::not_a_directory);
    if (errno != ENOENT) return last_error();
    const fs::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder)
        if (auto ec = make_folders(parent, made)) return ec;
    if (::mkdir(folder.c_str(), kFolderMode) == 0)
        made.push_back(folder);
    else if (errno != EEXIST)
        return last_error();
    return {};
}

} // namespace

} // namespace quarn_pipeline_builtins::sample_pack

namespace quarn_pipeline_builtins::sample_pack::archive {

struct PackZip::State {
    fs::path archive;
    std::string prefix;
    std::optional<quarn_media::export_::StagingFile> file;
    std::deque<std::vector<std::byte>> contents; // read by libzip when the archive is finished
    std::optional<quarn_media::zip::Writer> writer;
    bool published = false;

    ~State() {
        writer.reset();
        // Renamed into place by a publish whose folder sync failed: not the user's to keep.
        if (!published && file && file->committed()) (void)::unlink(archive.c_str());
    }
};

namespace {

BuiltinError zip_error(const std::string& text) {
    return {"pack zip: " + text, kStage, error::Kind::Io};
}

} // namespace

PackZip::PackZip(std::unique_ptr<State> state) : state_(std::move(state)) {}
PackZip::PackZip(PackZip&&) noexcept = default;
PackZip& PackZip::operator=(PackZip&&) noexcept = default;
PackZip::~PackZip() = default;

std::expected<PackZip, BuiltinError> PackZip::create(const fs::path& archive,
                                                     std::string_view prefix) {
    if (present(archive))
        return std::unexpected(io(archive, std::make_error_code(std::errc::file_exists)));
    auto state = std::make_unique<State>();
    state->archive = archive;
    state->prefix = prefix;
    state->file.emplace(archive, kFileMode);
    auto writer = quarn_media::zip::Writer::to_sink(*state->file);
    if (!writer) return std::unexpected(zip_error(writer.error()));
    state->writer.emplace(std::move(*writer));
    return PackZip(std::move(state));
}

std::expected<void, BuiltinError> PackZip::add(std::string_view file_name,
                                               std::vector<std::byte> bytes) {
    if (!state_->writer) return std::unexpected(zip_error("the archive is already finished"));
    const auto& kept = state_->contents.emplace_back(std::move(bytes));
    if (auto added = state_->writer->add(state_->prefix + "/" + std::string(file_name), kept);
        !added)
        return std::unexpected(zip_error(added.error()));
    return {};
}

std::expected<void, BuiltinError> PackZip::finish() {
    if (!state_->writer) return std::unexpected(zip_error("the archive is already finished"));
    auto finished = state_->writer->finish();
    state_->writer.reset();
    state_->contents.clear();
    if (!finished) return std::unexpected(zip_error(finished.error()));
    return {};
}

std::expected<void, std::error_code> PackZip::publish() {
    // Synced, renamed only while nothing is at the final name, the folder synced.
    if (auto committed = state_->file->commit(quarn_media::export_::Existing::Keep); !committed)
        return std::unexpected(committed.error());
    state_->published = true;
    return {};
}

} // namespace quarn_pipeline_builtins::sample_pack::archive

namespace quarn_pipeline_builtins::sample_pack {

std::expected<std::vector<fs::path>, BuiltinError> write_all(const fs::path& folder,
                                                             const fs::path& archive,
                                                             std::string_view stem,
                                                             std::vector<CutLoop>& loops) {
    // What earlier exports left in the folder goes first.
    (void)quarn_media::staged::sweep(folder.parent_path());
    const fs::path staging = folder.parent_path() / quarn_media::staged::stamped_name(
                                                        stem, quarn_media::staged::kPackSuffix);
    // Private while it fills; opened to others only when complete.
    if (::mkdir(staging.c_str(), 0700) != 0) return std::unexpected(io(folder, last_error()));
    bool folder_published = false;
    auto fail = [&](BuiltinError error) -> std::expected<std::vector<fs::path>, BuiltinError> {
        (void)quarn_storage::tree::remove_tree(folder_published ? folder : staging);
        return std::unexpected(std::move(error));
    };
    quarn_storage::UniqueFd dir(
        ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) return fail(io(folder, last_error()));

    auto zip = archive::PackZip::create(archive, stem);
    if (!zip) return fail(zip.error());

    std::vector<fs::path> files;
    files.reserve(loops.size());
    for (std::size_t i = 0; i < loops.size(); ++i) {
        const std::string name = naming::loop_file_name(stem, i + 1, loops.size());
        auto bytes = wav_write::encode_wav(kStage, loops[i].audio, loops[i].marker);
        if (!bytes) return fail(bytes.error());
        loops[i].audio.samples = {}; // the encoded copy is all that is needed from here on
        const fs::path path = folder / name;
        quarn_storage::UniqueFd out(::openat(dir.get(), name.c_str(),
                                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                             kFileMode));
        if (!out) return fail(io(path, last_error()));
        if (::fchmod(out.get(), kFileMode) != 0) return fail(io(path, last_error()));
        if (auto ec = quarn_storage::write_all(out.get(), *bytes)) return fail(io(path, ec));
        if (auto synced = quarn_storage::atomic::sync_open_fd(out.get(), staging / name); !synced)
            return fail(io(path, synced.error()));
        if (auto ec = out.close()) return fail(io(path, ec));
        if (auto added = zip->add(name, std::move(*bytes)); !added) return fail(added.error());
        files.push_back(path);
    }
    if (auto finished = zip->finish(); !finished) return fail(finished.error());
    if (::fchmod(dir.get(), kFolderMode) != 0) return fail(io(folder, last_error()));
    // The loops' names are on the device before the rename publishes them.
    if (auto synced = quarn_storage::atomic::sync_open_fd(dir.get(), staging); !synced)
        return fail(io(folder, synced.error()));
    dir.close();

    if (auto moved = quarn_storage::atomic::rename_no_replace(staging, folder)) {
        if (moved == std::errc::file_exists || moved == std::errc::directory_not_empty)
            return fail(already_exists(stem));
        return fail(io(folder, moved));
    }
    folder_published = true;
    // The archive's publish syncs the folder both are in, so the pack's folder is on the device
    // under its name as well before the pack is reported made.
    if (auto published = zip->publish(); !published) {
        if (published.error() == std::errc::file_exists) return fail(already_exists(stem));
        return fail(io(archive, published.error()));
    }
    return files;
}

loop_point::LoopParams loop_params(const SamplePackRequest& request) {
    return {request.bpm_milli, request.bars, request.beats_per_bar, 0, true};
}

std::expected<std::string, BuiltinError> checked_stem(const SamplePackRequest& request) {
    if (auto valid = loop_params(request).validate(); !valid) return std::unexpected(valid.error());
    return naming::pack_stem(request.key, request.bpm_milli, request.name);
}

bool taken(const fs::path& output, std::string_view stem) {
    return present(output / stem) || present(output / (std::string(stem) + ".zip"));
}

std::expected<SamplePack, BuiltinError> build_sample_pack(const SamplePackRequest& request,
                                                          const fs::path& output) {
    if (request.loops.empty() || request.loops.size() > kMaxLoops)
        return std::unexpected(
            BuiltinError{"a pack takes 1..=64 loops", kStage, error::Kind::BadParams});
    auto stem = checked_stem(request);
    if (!stem) return std::unexpected(stem.error());
    if (taken(output, *stem)) return std::unexpected(already_exists(*stem));
    const loop_point::LoopParams params = loop_params(request);

    const fs::path folder = output / *stem;
    const fs::path archive = output / (*stem + ".zip");

    std::vector<CutLoop> loops;
    loops.reserve(request.loops.size());
    for (std::size_t i = 0; i < request.loops.size(); ++i) {
        auto audio = wav_read::load_wav(kStage, request.loops[i]);
        if (!audio) return std::unexpected(audio.error());
        if (i > 0 && audio->sample_rate != loops.front().marker.sample_rate)
            return std::unexpected(BuiltinError{
                "loop " + std::to_string(i + 1) + " is " + std::to_string(audio->sample_rate) +
                    " Hz, loop 1 is " + std::to_string(loops.front().marker.sample_rate) + " Hz",
                kStage, error::Kind::UnsupportedInput});
        auto cut = loop_point::loop_point(*audio, params);
        if (!cut) return std::unexpected(cut.error());
        loops.push_back({level::normalise_peak(cut->audio), cut->marker});
    }

    std::vector<fs::path> made;
    if (auto ec = make_folders(output, made)) return std::unexpected(io(output, ec));
    const std::uint64_t loop_frames = loops.front().marker.end_frame;
    const std::uint32_t rate = loops.front().marker.sample_rate;
    auto files = write_all(folder, archive, *stem, loops);
    if (!files) return std::unexpected(files.error());
    // A folder made for the pack is on the device under its name too, innermost first so that
    // each parent is synced after what it holds.
    for (auto each = made.rbegin(); each != made.rend(); ++each)
        if (auto synced = quarn_storage::atomic::sync_folder(each->parent_path()); !synced)
            return std::unexpected(io(*each, synced.error()));
    return SamplePack{folder, archive, std::move(*files), loop_frames, rate};
}

} // namespace quarn_pipeline_builtins::sample_pack
