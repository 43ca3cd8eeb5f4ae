#include "quarn_adapters/store.hpp"

#include "quarn_adapters/library.hpp"
#include "quarn_adapters/safetensors.hpp"
#include "quarn_async/blocking.hpp"
#include "quarn_async/mutex.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/copy.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_storage/fd.hpp"
#include "quarn_storage/hash.hpp"
#include "quarn_storage/ids.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/tree.hpp"
#include "quarn_storage/utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn_adapters::library {

namespace {

using quarn_contract::adapters::ImportedAdapterFile;
using quarn_contract::adapters::ImportedAdapterFormat;

constexpr std::string_view kWeights = "adapter.safetensors";
constexpr std::string_view kPeftWeights = "adapter_model.safetensors";
constexpr std::string_view kPeftConfig = "adapter_config.json";
constexpr std::size_t kCopyBuffer = 65536;

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// One lock per adapters root for the whole process: callers open a fresh handle per request, so
// a lock owned by one handle alone would let two requests rewrite "library.json" at once.
std::shared_ptr<quarn_async::AsyncMutex> root_lock(const fs::path& root) {
    static std::mutex guard;
    static std::map<std::string, std::weak_ptr<quarn_async::AsyncMutex>> locks;
    std::lock_guard lock(guard);
    auto& slot = locks[root.lexically_normal().native()];
    auto shared = slot.lock();
    if (!shared) {
        shared = std::make_shared<quarn_async::AsyncMutex>();
        slot = shared;
    }
    return shared;
}

std::uint64_t cap_for(std::string_view managed_name, const ImportCaps& caps) {
    return managed_name == kPeftConfig ? caps.config : caps.weights;
}

// The path's own entry must be a regular file of 1 byte up to the cap; its links resolved.
std::expected<fs::path, AdapterError> regular(const fs::path& path, std::uint64_t cap) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(error::io(last_error()));
    std::error_code ec;
    auto resolved = fs::canonical(path, ec);
    if (ec) return std::unexpected(error::io(ec));
    if (!S_ISREG(st.st_mode) || st.st_size < 1 || static_cast<std::uint64_t>(st.st_size) > cap)
        return std::unexpected(error::msg("adapter source is not a supported regular file"));
    return resolved;
}

std::expected<SourceFiles, AdapterError> check_source(const fs::path& source,
                                                      const ImportCaps& caps) {
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) return std::unexpected(error::io(last_error()));
    SourceFiles out;
    if (S_ISDIR(st.st_mode)) {
        out.format = ImportedAdapterFormat::Peft;
        for (const auto name : {kPeftWeights, kPeftConfig}) {
            auto resolved = regular(source / name, cap_for(name, caps));
            if (!resolved) return std::unexpected(std::move(resolved.error()));
            out.files.push_back({std::string(name), std::move(*resolved)});
        }
        return out;
    }
    if (S_ISREG(st.st_mode)) {
        std::string lowered = quarn_storage::utf8::lossy(source.native());
        for (auto& c : lowered)
            c = quarn_json::ascii::to_lower(c);
        if (!lowered.ends_with(".safetensors"))
            return std::unexpected(error::msg("adapter file must be Safetensors"));
        auto resolved = regular(source, caps.weights);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        out.files.push_back({std::string(kWeights), std::move(*resolved)});
        return out;
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(error::msg("adapter source cannot be a link"));
    return std::unexpected(error::msg("adapter source must be a file or PEFT directory"));
}

// Copies while hashing the same bytes; stops at the cap before the chunk past it is kept.
std::expected<ImportedAdapterFile, AdapterError> copy_hash(const fs::path& from, const fs::path& to,
                                                           std::string_view managed_name,
                                                           std::uint64_t cap) {
    auto opened = quarn_storage::open_regular(from);
    if (!opened) return std::unexpected(error::io(opened.error()));
    const quarn_storage::UniqueFd in = std::move(*opened);
    quarn_storage::UniqueFd out(
        ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return std::unexpected(error::io(last_error()));

    auto copied =
        quarn_storage::copy::copy_hashed(in.get(), out.get(), {.cap = cap, .block = kCopyBuffer});
    if (!copied) {
        const auto& failed = copied.error();
        if (failed.kind == quarn_storage::copy::CopyError::Kind::TooLarge)
            return std::unexpected(error::msg("adapter file exceeds the size limit"));
        // A read error in the category of this file's other system errors.
        if (failed.kind == quarn_storage::copy::CopyError::Kind::Read)
            return std::unexpected(
                error::io(std::error_code(failed.code.value(), std::generic_category())));
        return std::unexpected(error::io(failed.code));
    }
    // On the device before a record can name it: a power cut must not leave a record whose
    // file never got there.
    if (auto synced = quarn_storage::atomic::sync_open_fd(out.get(), to); !synced)
        return std::unexpected(error::io(synced.error()));
    if (const auto closed = out.close()) return std::unexpected(error::io(closed));
    return ImportedAdapterFile{std::string(managed_name), std::move(copied->sha256), copied->bytes};
}

std::vector<fs::path> entries_of(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path());
    return out;
}

// The folders of "items" that no record names, at a start. Each is an import that stopped after
// its move and before its record, or a removal that stopped after its record went and before its
// move: neither call returned, and without its record the folder is what a finished removal, or
// an import that never happened, does not leave (the import's source is still where it was).
// Within one process such a folder only stays when putting it back failed, and the next import
// of its content adopts it. Nothing goes while the document cannot be read, since which folders
// it names is not known then.
void sweep_unrecorded(const fs::path& root) {
    const auto document = read_document_blocking(root / "library.json");
    if (!document) return;
    std::set<std::string> recorded;
    for (const auto& r : document->adapters)
        recorded.insert(r.id);
    bool removed = false;
    for (const auto& entry : entries_of(root / "items")) {
        if (recorded.contains(entry.filename().native())) continue;
        remove_tree(entry);
        removed = true;
    }
    // Gone for good before anything is recorded again under the same name.
    if (removed) (void)quarn_storage::atomic::sync_folder(root / "items");
}

// Leftovers of an earlier process that stopped mid-import or mid-removal: what it staged in
// ".staging" and ".removing", and the document temporaries it did not get to rename. Only called
// when no import or removal of this process is under way on the root: with its lock held, or
// before the first handle on it exists.
void sweep_leftovers(const fs::path& root) {
    for (const auto* folder : {".staging", ".removing"})
        for (const auto& entry : entries_of(root / folder))
            remove_tree(entry);
    quarn_storage::atomic::sweep_temporaries(root / "library.json");
}

const ImportedAdapterRecord* find_record(const AdapterLibraryDocument& document,
                                         std::string_view id) {
    const auto it = std::find_if(document.adapters.begin(), document.adapters.end(),
                                 [&](const auto& r) { return r.id == id; });
    return it == document.adapters.end() ? nullptr : &*it;
}

struct Paths {
    fs::path root;
    fs::path document;
    fs::path items;
};

// True when the folder holds exactly these files with these digests and sizes: an adapter that a
// process moved into place and then failed to record.
bool holds_files(const fs::path& folder, const std::vector<ImportedAdapterFile>& files) {
    for (const auto& f : files) {
        auto hashed = quarn_storage::hash::sha256_file_capped_blocking(folder / f.name, f.bytes);
        if (!hashed || hashed->digest != f.sha256 || hashed->bytes != f.bytes) return false;
    }
    return true;
}

ImportedAdapterRecord new_record(const std::string& id, ImportedAdapterFormat format,
                                 std::vector<ImportedAdapterFile> files,
                                 const AdapterImportDisclosure& disclosure,
                                 const AdapterLibrary::Clock& clock) {
    ImportedAdapterRecord record;
    record.id = id;
    record.format = format;
    record.sha256 = id.substr(id.find('-') + 1);
    for (const auto& f : files)
        record.bytes += f.bytes;
    record.imported_at =
        static_cast<std::int64_t>(std::min<std::uint64_t>(clock(), kMaxSafeInteger));
    record.files = std::move(files);
    record.disclosure = disclosure;
    return record;
}

// Copies the checked source into `staging`, which must exist and is the caller's to remove on
// failure, and commits it. Runs with the root's lock held.
std::expected<ImportedAdapterRecord, AdapterError>
commit_staged(const Paths& at, const fs::path& staging, const SourceFiles& source,
              const AdapterImportDisclosure& disclosure, const ImportCaps& caps,
              const AdapterLibrary::Clock& clock) {
    std::vector<ImportedAdapterFile> files;
    for (const auto& file : source.files) {
        const auto destination = staging / file.managed_name;
        auto copied = copy_hash(file.resolved, destination, file.managed_name,
                                cap_for(file.managed_name, caps));
        if (!copied) return std::unexpected(std::move(copied.error()));
        if (file.managed_name.ends_with(".safetensors")) {
            if (auto problem = safetensors::safetensors_problem(destination))
                return std::unexpected(
                    error::msg("this adapter file is not valid safetensors: " + *problem));
        }
        files.push_back(std::move(*copied));
    }
    if (auto synced = quarn_storage::atomic::sync_folder(staging); !synced)
        return std::unexpected(error::io(synced.error()));
    const auto id = record_id(source.format, files);

    auto document = read_document_blocking(at.document);
    if (!document) return std::unexpected(std::move(document.error()));
    if (const auto* existing = find_record(*document, id)) {
        remove_tree(staging);
        return *existing;
    }

    std::error_code ec;
    fs::create_directories(at.items, ec);
    if (ec) return std::unexpected(error::io(ec));
    const auto folder = at.items / id;
    bool adopted = false;
    if (auto moved = quarn_storage::atomic::rename_no_replace(staging, folder); !moved) {
        quarn_storage::crash_point::reach("adapters.import.moved");
    } else {
        const bool taken =
            moved == std::errc::file_exists || moved == std::errc::directory_not_empty;
        if (!taken) return std::unexpected(error::io(moved));
        // No record names this folder. When it holds this very content it is adopted; anything
        // else under this name is debris that no record can reach, and makes way for the copy.
        if (holds_files(folder, files)) {
            adopted = true;
        } else {
            const auto trash = at.root / ".removing" / quarn_storage::ids::random_hex(12);
            fs::create_directories(trash.parent_path(), ec);
            if (ec) return std::unexpected(error::io(ec));
            if (::rename(folder.c_str(), trash.c_str()) != 0)
                return std::unexpected(error::io(last_error()));
            remove_tree(trash);
            if (auto again = quarn_storage::atomic::rename_no_replace(staging, folder))
                return std::unexpected(error::io(again));
        }
    }

    // The move is on the device on both sides, and a first "items" folder in the root, before the
    // record that names the folder: a power cut then never leaves the record without its files,
    // nor the staging folder back beside them.
    auto durable = quarn_storage::atomic::sync_folder(at.items);
    if (durable && !adopted) durable = quarn_storage::atomic::sync_folder(staging.parent_path());
    if (durable) durable = quarn_storage::atomic::sync_folder(at.root);
    std::expected<void, AdapterError> written;
    auto record = new_record(id, source.format, std::move(files), disclosure, clock);
    if (!durable) {
        written = std::unexpected(error::io(durable.error()));
    } else {
        document->adapters.push_back(record);
        written = write_document_blocking(at.document, *document);
    }
    if (!written) {
        // Without its record the folder would stand in the way of every retry: it goes back to
        // the staging folder, which the caller removes. An adopted folder stays as it was found.
        if (!adopted) (void)::rename(folder.c_str(), staging.c_str());
        return std::unexpected(std::move(written.error()));
    }
    if (adopted) remove_tree(staging);
    return record;
}

// A fresh staging folder, the commit, and the staging folder removed whatever the outcome (a
// successful commit has moved it away).
std::expected<ImportedAdapterRecord, AdapterError>
stage_and_commit(const Paths& at, const SourceFiles& source,
                 const AdapterImportDisclosure& disclosure, const ImportCaps& caps,
                 const AdapterLibrary::Clock& clock) {
    sweep_leftovers(at.root);
    const auto staging = at.root / ".staging" / quarn_storage::ids::random_hex(12);
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return std::unexpected(error::io(ec));

    auto record = commit_staged(at, staging, source, disclosure, caps, clock);
    if (!record) remove_tree(staging);
    return record;
}

// A source handed in whole is held to what check_source would have made: the format's managed
// names in their order and regular files within their caps.
std::expected<void, AdapterError> recheck(const SourceFiles& source, const ImportCaps& caps) {
    const std::vector<std::string_view> names =
        source.format == ImportedAdapterFormat::Peft
            ? std::vector<std::string_view>{kPeftWeights, kPeftConfig}
            : std::vector<std::string_view>{kWeights};
    if (source.files.size() != names.size())
        return std::unexpected(error::msg("adapter source must be a file or PEFT directory"));
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (source.files[i].managed_name != names[i])
            return std::unexpected(error::msg("adapter source must be a file or PEFT directory"));
        auto checked = regular(source.files[i].resolved, cap_for(names[i], caps));
        if (!checked) return std::unexpected(std::move(checked.error()));
    }
    return {};
}

std::expected<ImportedAdapterRecord, AdapterError>
import_blocking(const Paths& at, const fs::path& source, const AdapterImportDisclosure& disclosure,
                const ImportCaps& caps, const AdapterLibrary::Clock& clock) {
    auto checked = check_source(source, caps);
    if (!checked) return std::unexpected(std::move(checked.error()));
    quarn_storage::crash_point::reach("adapters.import.checked");
    return stage_and_commit(at, *checked, disclosure, caps, clock);
}

// Moves the adapter's folder into ".removing"; false when it was gone already.
std::expected<bool, std::error_code> move_out(const Paths& at, const fs::path& folder,
                                              const fs::path& trash) {
    std::error_code ec;
    fs::create_directories(trash.parent_path(), ec);
    if (ec) return std::unexpected(ec);
    if (::rename(folder.c_str(), trash.c_str()) != 0) {
        if (errno == ENOENT) return false;
        return std::unexpected(last_error());
    }
    quarn_storage::crash_point::reach("adapters.remove.moved");
    // Both sides on the device, so a power cut brings back neither the name in "items" nor a
    // second one. The removal stands if a sync fails: its record is gone already, and a folder
    // a cut brought back without it goes at the next start.
    if (quarn_storage::atomic::sync_folder(at.items))
        (void)quarn_storage::atomic::sync_folder(trash.parent_path());
    return true;
}

std::expected<bool, AdapterError> remove_blocking(const Paths& at, const std::string& id) {
    auto document = read_document_blocking(at.document);
    if (!document) return std::unexpected(std::move(document.error()));
    const auto it = std::find_if(document->adapters.begin(), document->adapters.end(),
                                 [&](const auto& r) { return r.id == id; });
    if (it == document->adapters.end()) return false;

    // The record goes first, synced: from then on the folder is one that no record names, which
    // the next start removes, so a kill or a power cut at any later step leaves the adapter
    // removed and never a record whose files are gone.
    const AdapterLibraryDocument before = *document;
    document->adapters.erase(it);
    if (auto written = write_document_blocking(at.document, *document); !written)
        return std::unexpected(std::move(written.error()));
    quarn_storage::crash_point::reach("adapters.remove.recorded");

    const auto folder = at.items / id;
    const auto trash = at.root / ".removing" / quarn_storage::ids::random_hex(12);
    // A record whose folder is already gone is still removed: there is nothing left to keep.
    auto moved = move_out(at, folder, trash);
    if (!moved) {
        // Nothing was moved: the record comes back, as if the removal had not begun. Should that
        // write fail too, the folder without its record goes at the next start.
        (void)write_document_blocking(at.document, before);
        return std::unexpected(error::io(moved.error()));
    }
    if (!*moved) return true;
    if (auto removed = quarn_storage::tree::remove_tree(trash); !removed)
        return std::unexpected(error::io(removed.error()));
    return true;
}

std::expected<ImportedAdapterRecord, AdapterError>
copy_for_proof_blocking(const Paths& at, const std::string& id, const fs::path& destination) {
    auto document = read_document_blocking(at.document);
    if (!document) return std::unexpected(std::move(document.error()));
    const auto* found = find_record(*document, id);
    if (found == nullptr) return std::unexpected(error::msg("unknown adapter " + id));
    const ImportedAdapterRecord record = *found;

    const auto folder = at.items / id;
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(error::io(last_error()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(error::msg("adapter files are unavailable"));

    const auto target =
        record.format == ImportedAdapterFormat::Peft ? destination / id : destination;
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return std::unexpected(error::io(ec));

    // Fixed caps, not the handle's: the copy must take whatever an import could have stored.
    const ImportCaps caps;
    std::vector<ImportedAdapterFile> copied;
    for (const auto& file : record.files) {
        const auto cap = cap_for(file.name, caps);
        auto resolved = regular(folder / file.name, cap);
        if (!resolved) return std::unexpected(std::move(resolved.error()));
        if (::lstat(resolved->c_str(), &st) != 0 ||
            static_cast<std::uint64_t>(st.st_size) != file.bytes)
            return std::unexpected(error::msg("adapter bytes no longer match its record"));
        auto made = copy_hash(*resolved, target / file.name, file.name, cap);
        if (!made) return std::unexpected(std::move(made.error()));
        if (made->sha256 != file.sha256 || made->bytes != file.bytes)
            return std::unexpected(error::msg("adapter bytes no longer match their recorded hash"));
        copied.push_back(std::move(*made));
    }
    if (record_id(record.format, copied) != id)
        return std::unexpected(error::msg("adapter identity no longer matches its managed bytes"));
    return record;
}

// True the first time a root is seen in this process.
bool first_open(const fs::path& root) {
    static std::mutex guard;
    static std::set<std::string> seen;
    std::lock_guard lock(guard);
    return seen.insert(root.lexically_normal().native()).second;
}

} // namespace

std::expected<SourceFiles, AdapterError> source_files(const fs::path& source,
                                                      const ImportCaps& caps) {
    return check_source(source, caps);
}

std::uint64_t AdapterLibrary::system_clock() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

AdapterLibrary AdapterLibrary::with_system_clock(const fs::path& root) {
    return AdapterLibrary(root, &AdapterLibrary::system_clock);
}

AdapterLibrary AdapterLibrary::with_clock(const fs::path& root, Clock clock) {
    return AdapterLibrary(root, std::move(clock));
}

AdapterLibrary::AdapterLibrary(const fs::path& root, Clock clock) : clock_(std::move(clock)) {
    std::error_code ec;
    if (!root.empty()) root_ = fs::absolute(root, ec);
    if (ec) root_.clear();
    document_ = root_ / "library.json";
    items_ = root_ / "items";
    lock_ = root_lock(root_);
    // Before any handle on the root exists no import or removal of this process can be under way.
    if (!root_.empty() && first_open(root_)) {
        sweep_leftovers(root_);
        sweep_unrecorded(root_);
    }
}

boost::asio::awaitable<std::expected<std::vector<ImportedAdapterRecord>, AdapterError>>
AdapterLibrary::list() const {
    auto op = read_document(document_);
    auto document = co_await std::move(op);
    if (!document) co_return std::unexpected(std::move(document.error()));
    co_return newest_first(std::move(document->adapters));
}

boost::asio::awaitable<std::expected<bool, AdapterError>>
AdapterLibrary::remove(std::string id) const {
    auto lock = lock_;
    auto locking = lock->lock();
    auto held = co_await std::move(locking);
    if (!error::is_record_id(id))
        co_return std::unexpected(error::msg("adapter identity is invalid"));
    auto op = quarn_async::run_blocking([at = Paths{root_, document_, items_}, id = std::move(id)] {
        return remove_blocking(at, id);
    });
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<fs::path, AdapterError>>
AdapterLibrary::reveal_location(std::string id) const {
    if (!error::is_record_id(id))
        co_return std::unexpected(error::msg("adapter identity is invalid"));
    auto op = read_document(document_);
    auto document = co_await std::move(op);
    if (!document) co_return std::unexpected(std::move(document.error()));
    const auto* record = find_record(*document, id);
    if (record == nullptr) co_return std::unexpected(error::msg("unknown adapter " + id));
    if (record->files.empty())
        co_return std::unexpected(error::msg("adapter files are unavailable"));
    co_return items_ / id / record->files.front().name;
}

boost::asio::awaitable<std::expected<ImportedAdapterRecord, AdapterError>>
AdapterLibrary::import(fs::path source, AdapterImportDisclosure disclosure) const {
    auto lock = lock_;
    auto locking = lock->lock();
    auto held = co_await std::move(locking);
    auto cleaned = clean_disclosure(disclosure);
    if (!cleaned) co_return std::unexpected(error::msg(cleaned.error().display()));
    auto op =
        quarn_async::run_blocking([at = Paths{root_, document_, items_}, source = std::move(source),
                                   disclosure = std::move(*cleaned), caps = caps_, clock = clock_] {
            return import_blocking(at, source, disclosure, caps, clock);
        });
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<ImportedAdapterRecord, AdapterError>>
AdapterLibrary::import_staged(SourceFiles source, AdapterImportDisclosure disclosure) const {
    auto lock = lock_;
    auto locking = lock->lock();
    auto held = co_await std::move(locking);
    auto cleaned = clean_disclosure(disclosure);
    if (!cleaned) co_return std::unexpected(error::msg(cleaned.error().display()));
    auto op =
        quarn_async::run_blocking([at = Paths{root_, document_, items_}, source = std::move(source),
                                   disclosure = std::move(*cleaned), caps = caps_, clock = clock_] {
            if (auto checked = recheck(source, caps); !checked)
                return std::expected<ImportedAdapterRecord, AdapterError>(
                    std::unexpected(std::move(checked.error())));
            return stage_and_commit(at, source, disclosure, caps, clock);
        });
    co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<ImportedAdapterRecord, AdapterError>>
AdapterLibrary::copy_for_compatibility_proof(std::string id, fs::path destination) const {
    auto lock = lock_;
    auto locking = lock->lock();
    auto held = co_await std::move(locking);
    if (!error::is_record_id(id))
        co_return std::unexpected(error::msg("adapter identity is invalid"));
    auto op = quarn_async::run_blocking([at = Paths{root_, document_, items_}, id = std::move(id),
                                         destination = std::move(destination)] {
        return copy_for_proof_blocking(at, id, destination);
    });
    co_return co_await std::move(op);
}

} // namespace quarn_adapters::library
