#pragma once
// The track store: the library document "library.json" (tracks, folders, prompt history) held in
// memory after its first load (quarn_storage::document::HeldDocument), every change one atomic
// rewrite of the whole file. Reads and changes take their turn one at a time, so for an observer
// the file and the document in memory never disagree: a change is saved and visible, or neither.
// A change runs on the held document itself and what it changed is put back when it is not kept:
// a copy of tens of thousands of tracks per change would cost more than the write.
//
//   auto store = std::make_shared<LibraryStore>(StoreDeps{root / "library.json", system_now,
//                                                         system_random});
//   auto tracks = co_await store->list();
//   auto renamed = co_await store->mutate<Unit>([&](LibraryData& doc) -> Change<Unit> { ... });
#include "quarn_library/curation_api.hpp"
#include "quarn_library/error.hpp"
#include "quarn_library/folders.hpp"
#include "quarn_library/json.hpp"
#include "quarn_library/lineage.hpp"
#include "quarn_library/log.hpp"
#include "quarn_library/prompts.hpp"
#include "quarn_library/track_record.hpp"

#include "quarn_storage/document/change.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quarn_library::store {

using error::IoError;
using error::LibraryError;
using error::Result;
using error::Task;
using error::Unit;

inline constexpr std::string_view kDocumentFile = "library.json";
inline constexpr std::uint32_t kDocumentVersion = 1;
// The most bytes of "library.json" that are read: room for well over 100,000 takes with long
// prompts and lyrics, and a bound on what one load can cost. A larger document is refused, left
// where it is and not read; a change that would make the document larger is refused.
inline constexpr std::uint64_t kMaxDocumentBytes = std::uint64_t{512} << 20;

struct LibraryData {
    std::uint32_t version = kDocumentVersion;
    std::vector<TrackRecord> tracks; // document order: lookups take the first match
    std::vector<folders::FolderRecord> folders;
    std::vector<prompts::PromptRecord> prompts;

    static constexpr std::string_view json_name = "LibraryData";
    template <class = void> static constexpr auto json_fields() {
        using D = LibraryData;
        return quarn_json::Fields{field("version", &D::version), field("tracks", &D::tracks),
                                  field("folders", &D::folders), field("prompts", &D::prompts)};
    }
};

// The document in `root` and the root itself synced, blocking: what was read from the document
// may have been renamed into place by a process killed before it synced the root, and a step
// that relies on a record read (removing what the record makes redundant) must not outlive it.
std::expected<void, IoError> sync_document(const std::filesystem::path& root);

using Clock = std::function<double()>;
using Random = std::function<std::vector<unsigned char>(std::size_t)>;

// The document lies at `file`, read whole under a cap of `max_bytes`, checked to be UTF-8 and
// replaced atomically and synced (its missing folders made first). A larger file is not read
// ("library document is larger than <max_bytes> bytes; it is left as it is and not read"), nor a
// larger text written ("library document would be larger than <max_bytes> bytes"); a document
// whose "version" is above this build's is told by it before anything else of it is read, and is
// neither read ("library document was written by a newer version of Quarn (version <n>); update
// Quarn to use this library"), set aside nor written over. One that is not a library document is
// set aside as "<name>.<millis>.corrupt" (the store's clock; a counter added before ".corrupt"
// when that name is taken), never over an earlier copy. What the file is found to be is logged.
struct StoreDeps {
    std::filesystem::path file;
    Clock clock;
    Random random;
    std::shared_ptr<log::LogSink> log; // optional
    std::uint64_t max_bytes = kMaxDocumentBytes;
};

// Whole milliseconds since the Unix epoch as a double; 0 before the epoch.
double system_now();
// n bytes of the system's cryptographic generator.
std::vector<unsigned char> system_random(std::size_t n);

// The outcome of reading a document's text. A newer version's document is told by the file
// before its text is read here, so it is never taken for one that is not a library document.
struct NotADocument {}; // not JSON, not an object, no version 1, no tracks array
using Parsed = std::variant<LibraryData, NotADocument>;

// A document, or not one, or UnsupportedDocument ("prompt: "/"track: " and the reader's message)
// when a prompt or track record does not read.
Result<Parsed> parse_document(std::string_view text);

// The document's text: the renderer's JSON layout, one space per level, no line feed at the end.
std::string serialize_document(const LibraryData& doc);

// The text of each track of a document as an element of its "tracks" array, kept beside the
// cached document so that a change rewrites the text of the records it changed only.
struct TrackTexts {
    std::vector<std::string> texts; // parallel to the document's tracks
};
// serialize_document of `doc`, reusing the text of every track equal to the track of the same
// id in `before` (whose texts are `before_texts`); fills `texts` for `doc`.
std::string serialize_document(const LibraryData& doc, const LibraryData* before,
                               const TrackTexts* before_texts, TrackTexts& texts);

// The first record with the id, or "unknown track <id>".
Result<const TrackRecord*> must_get(std::span<const TrackRecord> tracks, std::string_view id);
Result<TrackRecord*> must_get(std::span<TrackRecord> tracks, std::string_view id);
// "unknown track <id>".
LibraryError unknown(std::string_view id);

// Copies, newest first by createdAt (stable: equal times keep document order).
std::vector<TrackRecord> newest_first(std::span<const TrackRecord> tracks);

// The values of a track to add; the store fills id, times and name when they are absent.
struct NewTrack {
    std::optional<std::string> id;
    std::optional<Finite> created_at;
    std::optional<std::string> name;
    std::string prompt;
    std::optional<std::string> lyrics;
    std::optional<double> requested_duration_sec;
    std::optional<double> duration_sec;
    std::optional<json::Json> audio;
    std::string file_path;
    std::string format;
    std::optional<std::string> preset;
    std::optional<std::string> engine_plugin_id;
    std::optional<std::string> engine_plugin_version;
    std::optional<std::string> generation_job_id;
    std::optional<double> seed;
    std::optional<json::Json> config;
    std::optional<std::vector<std::string>> tags;
    std::optional<lineage::TrackLineage> lineage;
    json::JsonMap extra;
};

// What a change function gives back: its result and whether it changed the document.
template <class T> struct Change {
    T value;
    bool changed = true;
};

// Message of the changes refused while the document can only be read.
inline constexpr std::string_view kReadOnlyNotSetAside =
    "library document could not be set aside; the library is read-only until it is repaired";

class LibraryStore {
public:
    explicit LibraryStore(StoreDeps deps);
    ~LibraryStore();
    struct Saved;       // the store's own (store_revision.hpp)
    struct TrackBefore; // the same
    struct Document;    // the held document (store_document.hpp)
    LibraryStore(const LibraryStore&) = delete;
    LibraryStore& operator=(const LibraryStore&) = delete;

    double now() const { return deps_.clock(); }
    std::string mint_id() const;

    Task<std::optional<TrackRecord>> get(std::string id);
    // Every record, trashed ones included, newest first.
    Task<std::vector<TrackRecord>> list();
    Task<std::vector<folders::FolderRecord>> list_folders();
    // Ids of the trashed records in ascending byte order.
    Task<std::vector<std::string>> trashed_ids();
    // Ids of every record, in document order.
    Task<std::vector<std::string>> ids();
    // True when the records come from a library document read from its file: a record the
    // document lacks is then known to be gone. False when the file was missing, or was not a
    // library document and was set aside (or could not be).
    Task<bool> read_from_file();
    Task<TrackRecord> add(NewTrack track);
    // Checks a new derivative against the document without changing anything.
    Task<Unit> check_lineage(lineage::TrackLineage lineage);

    // Folders (organizer.cpp): a fresh id and now, insert_folder, written; update_folder_name,
    // written only when the name changed; delete_folder with now, written.
    Task<folders::FolderRecord> create_folder(std::string name);
    Task<folders::Renamed> rename_folder(std::string id, std::string name);
    Task<folders::FolderRecord> remove_folder(std::string id);

    // The prompt history (organizer.cpp). A use of a prompt that is blank after trimming is not
    // recorded (none); any other use is always written. Starring always writes; removing and
    // clearing write only when an entry went.
    Task<std::vector<prompts::PromptRecord>> list_prompts(); // in display order
    Task<std::optional<prompts::PromptRecord>> record_prompt_use(std::string text);
    Task<prompts::PromptRecord> star_prompt(std::string id, bool starred);
    Task<bool> remove_prompt(std::string id);
    Task<std::size_t> clear_prompts();

    // One track's change (curation_store.cpp): finds the track ("unknown track <id>"), applies
    // `change`, and only when it reports a modification sets updatedAt to now and writes. The
    // track as it then stands either way.
    Task<TrackRecord> touch(std::string id, std::function<bool(TrackRecord&)> change);
    Task<TrackRecord> add_tag(std::string id, std::string tag);
    Task<TrackRecord> remove_tag(std::string id, std::string tag);
    Task<TrackRecord> set_tags(std::string id, std::vector<std::string> tags);
    // Sets the rating; updatedAt and a write only when the value changes.
    Task<TrackRecord> rate(std::string id, double rating);
    // Tags of the live tracks with their counts, most used first, then by tag.
    Task<std::vector<curation_api::TagCount>> tag_counts();

    // Runs `change` (LibraryData& -> Result<Change<T>>) on the document in its turn. An error,
    // an exception, or a change that reports no modification writes nothing and leaves the
    // document as it was; otherwise the changed document is written and, only once that
    // succeeded, kept. (g++ 12: a change
    // function that captures more than references must be named before the co_await.)
    template <class T, class F> Task<T> mutate(F change) {
        std::optional<T> out;
        auto erased =
            quarn_storage::document::erase_change<T, LibraryError, LibraryData&>(change, out);
        auto done = co_await mutate_erased(std::move(erased));
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return std::move(*out);
    }

    // Reads the document in its turn; `fn` (const LibraryData& -> T) must not keep
    // references into it.
    template <class T, class F> Task<T> read(F fn) {
        std::optional<T> out;
        std::function<void(const LibraryData&)> erased = [&fn, &out](const LibraryData& doc) {
            out.emplace(fn(doc));
        };
        auto done = co_await read_erased(std::move(erased));
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return std::move(*out);
    }

    // As read, with a stamp for each track (parallel to the document's tracks): a track keeps
    // its stamp while it stays as it is; a track that changed or is new gets one never given
    // before. `fn` is (const LibraryData&, std::span<const std::uint64_t>) -> T.
    template <class T, class F> Task<T> read_stamped(F fn) {
        std::optional<T> out;
        std::function<void(const LibraryData&, std::span<const std::uint64_t>)> erased =
            [&fn, &out](const LibraryData& doc, std::span<const std::uint64_t> stamps) {
                out.emplace(fn(doc, stamps));
            };
        auto done = co_await read_stamped_erased(std::move(erased));
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return std::move(*out);
    }

private:
    // A change of the whole document: afterwards every record is compared with the saved copy.
    Task<Unit> mutate_erased(std::function<Result<bool>(LibraryData&)> change);
    // A change of the first track with the id alone (touch): only that track is compared with
    // what it was, written anew or put back, which is most of an edit's work saved at thousands
    // of tracks.
    Task<Unit> mutate_track_erased(std::string_view id, std::function<bool(TrackRecord&)> change);
    Task<Unit> read_erased(std::function<void(const LibraryData&)> fn);
    Task<Unit>
    read_stamped_erased(std::function<void(const LibraryData&, std::span<const std::uint64_t>)> fn);

    StoreDeps deps_;
    std::unique_ptr<Document> document_;
};

} // namespace quarn_library::store
