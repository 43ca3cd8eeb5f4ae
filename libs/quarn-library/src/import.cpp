#include "quarn_library/import.hpp"

#include "blocking_io.hpp"
#include "listing_dir.hpp"
#include "track_writes.hpp"

#include "quarn_library/identity.hpp"
#include "quarn_library/import_audio/store.hpp"
#include "quarn_library/paths.hpp"
#include "quarn_library/take_request.hpp"

#include "quarn_contract/jsstr/strings.hpp"
#include "quarn_contract/names.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/confine.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/pread.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/tree.hpp"
#include "quarn_storage/utf8.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>

namespace quarn_library::import {

namespace {

namespace fs = std::filesystem;
using error::IoError;
using error::Unit;

// Names of the root's entries; none when the root cannot be opened at all.
std::expected<std::vector<std::string>, IoError> list_root(const fs::path& root) {
    auto names = detail::utf8_entry_names(root);
    if (names) return std::move(*names);
    if (names.error().opening) return std::vector<std::string>{};
    return std::unexpected(names.error().error);
}

bool wav_name(std::string_view name) {
    return quarn_json::ascii::iends_with(name, ".wav");
}

// Modification time in milliseconds, rounded; 0 before the epoch.
double mtime_ms(const struct stat& st) {
    const double ms = std::round(
        (static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9) *
        1000.0);
    return ms < 0 ? 0.0 : ms;
}

struct Loose {
    struct stat st {};
    std::string bytes;

    std::span<const std::byte> wav() const { return std::as_bytes(std::span(bytes)); }
};

// A candidate's bytes from an open regular file: none when it is larger than an import may be
// or its first bytes are not a RIFF/WAVE header, so a huge file that is no WAV is never read
// whole (only its header is).
std::expected<std::optional<Loose>, IoError> read_candidate(int fd) {
    Loose loose;
    if (::fstat(fd, &loose.st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(loose.st.st_mode) || loose.st.st_size < 12 ||
        static_cast<std::uint64_t>(loose.st.st_size) > kMaxAdoptedBytes)
        return std::optional<Loose>{};
    char head[12];
    auto got = quarn_storage::pread_full(fd, head, sizeof head, 0);
    if (!got) return std::unexpected(IoError{got.error(), {}});
    if (*got != sizeof head) return std::optional<Loose>{};
    if (std::string_view(head, 4) != "RIFF" || std::string_view(head + 8, 4) != "WAVE")
        return std::optional<Loose>{};
    // The file may have grown since the check: reading stops just past the limit.
    auto bytes = quarn_storage::read_whole_fd(fd, kMaxAdoptedBytes + 1);
    if (!bytes) return std::unexpected(IoError{bytes.error(), {}});
    if (bytes->size() > kMaxAdoptedBytes) return std::optional<Loose>{};
    loose.bytes = std::move(*bytes);
    return std::optional<Loose>{std::move(loose)};
}

// The loose file (not following a link: a link would be moved into the library as a link that
// the storage check refuses); none when it is not a regular WAV candidate. A pipe planted under
// a ".wav" name does not block the open.
std::expected<std::optional<Loose>, IoError> read_loose(const fs::path& path) {
    quarn_storage::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ELOOP || errno == ENOENT || errno == ENXIO) return std::optional<Loose>{};
        return std::unexpected(IoError::from_errno(errno));
    }
    return read_candidate(fd.get());
}

std::expected<void, IoError> move_into_folder(const fs::path& root, const std::string& name,
                                              const std::string& id) {
    std::error_code ec;
    fs::create_directories(root / id, ec);
    if (ec) return std::unexpected(IoError{ec, {}});
    const fs::path target = root / id / paths::kAudioFile;
    if (::rename((root / name).c_str(), target.c_str()) != 0)
        return std::unexpected(IoError::from_errno(errno));
    quarn_storage::crash_point::reach("adopt.moved");
    // The record about to be written relies on the audio being in its folder, and the folder in
    // the root, after a power cut too.
    if (auto synced = quarn_storage::atomic::sync_folder(root / id); !synced)
        return std::unexpected(IoError{synced.error(), {}});
    if (auto synced = quarn_storage::atomic::sync_folder(root); !synced)
        return std::unexpected(IoError{synced.error(), {}});
    return {};
}

// Undoes move_into_folder: the file back to its name (unless that name was taken meanwhile) and
// the then empty folder removed.
std::expected<Unit, IoError> move_back(const fs::path& root, const std::string& name,
                                       const std::string& id) {
    const fs::path moved = root / id / paths::kAudioFile;
    if (::renameat2(AT_FDCWD, moved.c_str(), AT_FDCWD, (root / name).c_str(), RENAME_NOREPLACE) !=
        0)
        return std::unexpected(IoError::from_errno(errno));
    if (::rmdir((root / id).c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
    return Unit{};
}

// The folder's audio, opened beneath the root without following any link.
std::optional<Loose> read_folder_audio(const fs::path& root, const std::string& id) {
    auto root_fd = quarn_storage::confine::open_root(root);
    if (!root_fd) return std::nullopt;
    auto folder = quarn_storage::confine::open_dir_beneath(root_fd->get(), id);
    if (!folder) return std::nullopt;
    auto audio = quarn_storage::confine::open_beneath(
        root_fd->get(), id + "/" + std::string(paths::kAudioFile), O_RDONLY | O_NONBLOCK);
    if (!audio) return std::nullopt;
    auto loose = read_candidate(audio->get());
    if (!loose) return std::nullopt;
    return std::move(*loose);
}

// The request a generated take's folder holds, opened beneath the root without following any
// link; none when there is none, or it is not a whole request.
std::optional<take_request::TakeRequest> read_folder_request(const fs::path& root,
                                                             const std::string& id) {
    auto root_fd = quarn_storage::confine::open_root(root);
    if (!root_fd) return std::nullopt;
    auto file = quarn_storage::confine::open_beneath(
        root_fd->get(), id + "/" + std::string(take_request::kFileName), O_RDONLY | O_NONBLOCK);
    if (!file) return std::nullopt;
    struct stat st {};
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > take_request::kMaxBytes)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    auto read = quarn_storage::pread_full(file->get(), text.data(), text.size(), 0);
    if (!read || *read != text.size()) return std::nullopt;
    return take_request::parse(text);
}

// What a save or an import that died before its record leaves in its track folder: the take's
// request, a file still under ".partial", or the kept source "original.<format>" (written before
// "audio.wav").
bool import_leftover(std::string_view name) {
    if (name == take_request::kFileName) return true;
    const bool partial = name.ends_with(import_audio::store::kPartialSuffix);
    if (partial) name.remove_suffix(import_audio::store::kPartialSuffix.size());
    if (name == paths::kAudioFile) return partial; // a whole "audio.wav" is never a leftover
    for (std::string_view original :
         {"original.wav", "original.flac", "original.mp3", "original.ogg"})
        if (name == original) return true;
    return false;
}

// A save that died before or while "audio.wav" was being written leaves a record-less track
// folder with no "audio.wav": empty, or holding only the write's temporary; an import that died
// leaves its ".partial" files and perhaps the kept source. Such leftovers are removed, and the
// folder too when nothing else is in it. Anything else in the folder stays; links are not
// followed.
void sweep_interrupted_save(const fs::path& root, const std::string& id) {
    auto root_fd = quarn_storage::confine::open_root(root);
    if (!root_fd) return;
    auto folder = quarn_storage::confine::open_dir_beneath(root_fd->get(), id);
    if (!folder) return;
    const auto listing = quarn_storage::tree::list_at(folder->get());
    if (!listing.opened) return;
    std::vector<std::string> temporaries;
    bool other = false;
    for (const auto& entry : listing.entries) {
        const std::string_view name = entry.name;
        struct stat st {};
        if ((detail::own_temporary(name) || import_leftover(name)) &&
            ::fstatat(folder->get(), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode))
            temporaries.emplace_back(name);
        else
            other = true; // "audio.wav" included: such a folder is not an interrupted save
    }
    if (other) return;
    for (const auto& name : temporaries)
        if (::unlinkat(folder->get(), name.c_str(), 0) != 0) return;
    (void)::unlinkat(root_fd->get(), id.c_str(), AT_REMOVEDIR);
}

// Removes the request left in each of these recorded folders (looked for without following a
// link); failures wait for the next start. The records were read from a document that a save
// killed before its folder's sync may have left only in the kernel: it reaches the device
// first, or a power cut would leave the take adopted without what it was asked for.
void finish_recorded_requests(const fs::path& root, const std::vector<std::string>& recorded) {
    auto root_fd = quarn_storage::confine::open_root(root);
    if (!root_fd) return;
    bool durable = false;
    for (const auto& id : recorded) {
        const std::string rel = id + "/" + std::string(take_request::kFileName);
        struct stat st {};
        if (::fstatat(root_fd->get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!durable && !store::sync_document(root)) return;
        durable = true;
        (void)take_request::forget(root, id);
    }
}

store::NewTrack adopted(std::string id, std::string_view name_source, const fs::path& audio,
                        double created_ms, const quarn_contract::media::WavFacts& facts) {
    store::NewTrack t;
    t.id = std::move(id);
    t.created_at = quarn_json::Finite::or_zero(created_ms);
    const std::string shown = quarn_contract::names::without_hidden(name_source);
    t.name = "Imported " + std::string(quarn_contract::jsstr::utf16_prefix(shown, 8));
    t.prompt = "";
    t.file_path = paths::path_text(audio);
    t.format = "wav";
    t.duration_sec = facts.duration_sec.value();
    t.audio = json::from_serialize(facts);
    t.tags = std::vector<std::string>{std::string(kImportedTag)};
    return t;
}

} // namespace

Task<std::uint32_t> import_orphans(fs::path root, store::LibraryStore& store, WavReader reader) {
    auto list = [&root] { return list_root(root); };
    auto names = co_await detail::off_thread(std::move(list));
    if (!names) co_return std::unexpected(error::LibraryError(std::move(names.error())));
    std::uint32_t count = 0;
    for (const auto& name : *names) {
        if (!wav_name(name)) continue;
        auto read = [path = root / name] { return read_loose(path); };
        auto loose = co_await detail::off_thread(std::move(read));
        if (!loose) co_return std::unexpected(error::LibraryError(std::move(loose.error())));
        if (!*loose) continue;
        const auto facts = reader((*loose)->wav());
        if (!facts) continue;
        std::string id = store.mint_id();
        auto move = [&root, &name, &id] { return move_into_folder(root, name, id); };
        auto moved = co_await detail::off_thread(std::move(move));
        if (!moved) co_return std::unexpected(error::LibraryError(std::move(moved.error())));
        const fs::path audio = root / id / paths::kAudioFile;
        const std::string_view stem = std::string_view(name).substr(0, name.size() - 4);
        auto track = adopted(id, stem, audio, mtime_ms((*loose)->st), *facts);
        auto added = co_await store.add(std::move(track));
        if (!added) {
            // The file goes back where the user put it, so the next start tries again.
            auto back = [&root, &name, &id] { return move_back(root, name, id); };
            (void)co_await detail::off_thread(std::move(back));
            co_return std::unexpected(std::move(added.error()));
        }
        ++count;
    }
    co_return count;
}

Task<std::uint32_t> adopt_orphan_folders(fs::path root, store::LibraryStore& store,
                                         WavReader reader) {
    auto list = [&root] { return list_root(root); };
    auto names = co_await detail::off_thread(std::move(list));
    if (!names) co_return std::unexpected(error::LibraryError(std::move(names.error())));
    std::vector<std::string> candidates;
    for (const auto& name : *names)
        if (identity::is_track_id(name)) candidates.push_back(name);
    if (candidates.empty()) co_return 0u;
    // The candidates that no record names, picked out while the document is read: its ids are
    // looked up where they are, not copied. Those a record names are kept apart.
    struct Picked {
        std::vector<std::string> unknown;
        std::vector<std::string> recorded;
    };
    auto pick_unknown = [&candidates](const store::LibraryData& doc) {
        std::vector<std::string_view> known;
        known.reserve(doc.tracks.size());
        for (const auto& t : doc.tracks)
            known.push_back(t.id);
        std::sort(known.begin(), known.end());
        Picked picked;
        for (auto& id : candidates)
            (std::binary_search(known.begin(), known.end(), std::string_view(id)) ? picked.recorded
                                                                                  : picked.unknown)
                .push_back(std::move(id));
        return picked;
    };
    auto picked = co_await store.read<Picked>(pick_unknown);
    if (!picked) co_return std::unexpected(std::move(picked.error()));
    // A save killed after its record was written, before its request went: the record holds
    // the request, so the file goes now.
    auto finish = [&root,
                   recorded = std::move(picked->recorded)]() -> std::expected<Unit, IoError> {
        finish_recorded_requests(root, recorded);
        return Unit{};
    };
    (void)co_await detail::off_thread(std::move(finish));
    std::uint32_t count = 0;
    for (const auto& id : picked->unknown) {
        auto read = [&root, &id]() -> std::expected<std::optional<Loose>, IoError> {
            return read_folder_audio(root, id);
        };
        auto audio = co_await detail::off_thread(std::move(read));
        if (!audio || !*audio) {
            auto sweep = [&root, &id]() -> std::expected<Unit, IoError> {
                sweep_interrupted_save(root, id);
                return Unit{};
            };
            (void)co_await detail::off_thread(std::move(sweep));
            continue;
        }
        const auto facts = reader((*audio)->wav());
        if (!facts) continue;
        const fs::path path = root / id / paths::kAudioFile;
        auto track = adopted(id, id, path, mtime_ms((*audio)->st), *facts);
        // A generated take whose record was never written keeps what it was asked for.
        auto ask = [&root,
                    &id]() -> std::expected<std::optional<take_request::TakeRequest>, IoError> {
            return read_folder_request(root, id);
        };
        auto asked = co_await detail::off_thread(std::move(ask));
        if (asked && *asked) {
            auto generated = track;
            take_request::apply(**asked, generated);
            // A parent removed meanwhile refuses the lineage: the take is kept without it.
            if (generated.lineage) {
                auto checked = co_await store.check_lineage(*generated.lineage);
                if (!checked) generated.lineage.reset();
            }
            track = std::move(generated);
        }
        auto added = co_await store.add(std::move(track));
        if (!added) co_return std::unexpected(std::move(added.error()));
        if (asked && *asked) {
            // A removal that fails is finished at the next start: the take has its record now.
            auto forget = [&root, &id]() -> std::expected<Unit, IoError> {
                (void)take_request::forget(root, id);
                return Unit{};
            };
            (void)co_await detail::off_thread(std::move(forget));
        }
        ++count;
    }
    co_return count;
}

} // namespace quarn_library::import
