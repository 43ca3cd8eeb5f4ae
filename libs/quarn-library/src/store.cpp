#include "quarn_library/store.hpp"

#include "blocking_io.hpp"
#include "document_text.hpp"
#include "record_identity.hpp"
#include "record_image.hpp"

#include "quarn_library/identity.hpp"

#include "quarn_contract/jsstr/number.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/clock.hpp"
#include "quarn_storage/huge_pages.hpp"
#include "quarn_storage/quarantine.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/utf8.hpp"

#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
#include <future>
#include <iterator>
#include <numeric>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace quarn_library::store {

namespace {

namespace fs = std::filesystem;

std::string newer_message(double version) {
    return fmt::format("library document was written by a newer version of Quarn (version {}); "
                       "update Quarn to use this library",
                       quarn_contract::jsstr::js_number_to_string(version));
}

// Records of a freshly parsed (so canonical) document.
template <class T> quarn_json::Result<T> read_record(const json::Json& v) {
    quarn_json::ValueIn in(v);
    return quarn_json::Codec<T>::read(in);
}

bool named_track_key(std::string_view key) {
    const auto& keys = quarn_json::RecordCodec<TrackRecord>::keys;
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// A track of a freshly parsed document, which is dropped afterwards: the free-form members
// ("audio", "config" and the members the record does not name) are moved into the record
// instead of copied. They can never make the read fail, so the reader sees them as null.
quarn_json::Result<TrackRecord> read_track(json::Json& value) {
    if (!value.is_object()) return read_record<TrackRecord>(value);
    std::optional<json::Json> audio;
    std::optional<json::Json> config;
    json::JsonMap extra;
    for (auto& member : value.get_object()) {
        const std::string_view key = member.key();
        json::Json& v = member.value();
        if (v.is_null()) continue;
        if (key == "audio")
            audio.emplace(std::move(v));
        else if (key == "config")
            config.emplace(std::move(v));
        else if (!named_track_key(key))
            extra.emplace(key, std::move(v));
        else
            continue;
        v = nullptr;
    }
    auto record = read_record<TrackRecord>(value);
    if (!record) return record;
    record->audio = std::move(audio);
    record->config = std::move(config);
    for (auto& member : extra)
        record->extra.insert_or_assign(member.key(), std::move(member.value()));
    return record;
}

// Room for `count` records that are filled at once, on huge pages where the system gives them:
// the records of a large library take megabytes, which page by page cost thousands of faults.
template <class T> void reserve_filled(std::vector<T>& list, std::size_t count) {
    list.reserve(count);
    quarn_storage::memory::prefer_huge_pages(list.data(), list.capacity() * sizeof(T));
}

// How many parts a document is checked, read and prepared in, each on a thread of its own:
// below a megabyte or so a thread costs more than it saves.
std::size_t part_count(std::size_t bytes) {
    constexpr std::size_t kPartBytes = std::size_t{1} << 20;
    constexpr std::size_t kMostParts = 8;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(std::min(cores, bytes / kPartBytes), 1, kMostParts);
}

// Runs work(0) … work(parts - 1), the last on this thread and the others on threads of their
// own (on this one too when no thread can be started).
template <class F> void run_parts(std::size_t parts, F work) {
    std::vector<std::future<void>> started;
    started.reserve(parts);
    for (std::size_t i = 0; i + 1 < parts; ++i) {
        try {
            started.push_back(std::async(std::launch::async, [&work, i] { work(i); }));
        } catch (const std::system_error&) {
            work(i);
        }
    }
    if (parts > 0) work(parts - 1);
    for (auto& f : started)
        f.get();
}

// Whether the text is UTF-8, checked in parts side by side: each part after the first starts
// at a byte that begins a character, so no character is cut.
bool valid_utf8(std::string_view text) {
    const std::size_t parts = part_count(text.size());
    std::vector<std::size_t> at{0};
    for (std::size_t i = 1; i < parts; ++i) {
        std::size_t cut = std::max(text.size() / parts * i, at.back());
        while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            ++cut;
        at.push_back(cut);
    }
    at.push_back(text.size());
    std::vector<char> valid(parts, 0);
    run_parts(parts, [&](std::size_t i) {
        valid[i] = quarn_storage::utf8::valid(text.substr(at[i], at[i + 1] - at[i]));
    });
    return std::all_of(valid.begin(), valid.end(), [](char v) { return v != 0; });
}

std::expected<std::string, IoError> read_text_blocking(const fs::path& path) {
    auto out = quarn_storage::read_whole_file(path);
    if (!out) return std::unexpected(IoError{out.error(), {}});
    if (!valid_utf8(*out))
        return std::unexpected(
            IoError::of(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
    return std::move(*out);
}

class FileDocument final : public DocumentIo {
public:
    FileDocument(fs::path path, std::function<std::int64_t()> now_ms)
        : path_(std::move(path)), now_ms_(std::move(now_ms)) {
        if (!now_ms_) now_ms_ = quarn_storage::clock::system_unix_millis;
    }

    boost::asio::awaitable<std::expected<std::string, IoError>> read() override {
        auto work = [this] { return read_text_blocking(path_); };
        co_return co_await detail::off_thread(std::move(work));
    }

    boost::asio::awaitable<std::expected<void, IoError>> write(std::string text) override {
        co_return co_await write_text(text);
    }

    // The text is only read, and must stay as it is until the write has ended.
    boost::asio::awaitable<std::expected<void, IoError>> write_text(std::string_view text) {
        const std::string_view piece[] = {text};
        co_return co_await write_pieces(piece);
    }

    // The text made up of the pieces one after another, written without joining them first.
    // They are only read, and must stay as they are until the write has ended.
    boost::asio::awaitable<std::expected<void, IoError>>
    write_pieces(std::span<const std::string_view> pieces) {
        auto work = [this, pieces]() -> std::expected<void, IoError> {
            if (path_.has_parent_path()) {
                std::error_code ec;
                fs::create_directories(path_.parent_path(), ec);
                if (ec) return std::unexpected(IoError{ec, {}});
            }
            quarn_storage::atomic::AtomicOptions options;
            options.fsync = true;
            options.remove_tmp_on_error = true;
            auto r = quarn_storage::atomic::blocking::write_atomic_blocking(path_, pieces, options);
            if (!r) return std::unexpected(IoError{r.error(), {}});
            return {};
        };
        co_return co_await detail::off_thread(std::move(work));
    }

    boost::asio::awaitable<std::expected<void, IoError>> quarantine() override {
        auto work = [this]() -> std::expected<void, IoError> {
            const fs::path folder = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
            auto moved =
                quarn_storage::quarantine::set_aside(folder, path_.filename().native(), now_ms_());
            if (!moved) return std::unexpected(IoError{moved.error(), {}});
            return {};
        };
        co_return co_await detail::off_thread(std::move(work));
    }

private:
    fs::path path_;
    std::function<std::int64_t()> now_ms_;
};

} // namespace

// The saved copy: the document's own records, the image of each track (record_image.hpp) and
// the text of each track: a view of the document's text as it was read, where the track's text
// there is exactly what writing it gives, or a text of its own. The images are made at the first
// change of the whole document (make_images), not with the document: an open that is only read,
// or edited one track at a time, never needs them, and they are megabytes of fresh memory.
struct LibraryStore::Saved {
    std::uint32_t version = kDocumentVersion;
    std::vector<folders::FolderRecord> folders;
    std::vector<prompts::PromptRecord> prompts;
    bool imaged = false;             // whether `images` is made
    std::vector<std::string> images; // one per track, in document order, once made
    std::string source;
    std::vector<std::string_view> views; // one per track; into `source`
    std::vector<std::string> own;        // parallel to views; empty where the view serves
    std::vector<std::uint64_t> stamps;   // parallel to views; see read_stamped
    // The document's own text between the tracks' texts (the whole text for a document that is
    // not the library's file) is made here for each write: its room, once grown, serves every
    // later write.
    std::string text;

    std::string_view text_of(std::size_t i) const {
        return own[i].empty() ? views[i] : std::string_view(own[i]);
    }
};

// The one track that a change of one track may touch, and its image from before the change.
struct LibraryStore::TrackBefore {
    std::size_t index;
    std::string image;
};

namespace {

using Saved = LibraryStore::Saved;
using TrackBefore = LibraryStore::TrackBefore;

// A stamp never given before in this process.
std::uint64_t next_stamp() {
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

// A change of the document measured against the saved copy: for each track, the saved track it
// is identical to (its text is reused) or none (its text is new).
struct Revision {
    std::vector<std::ptrdiff_t> from;
    std::vector<std::string> fresh;
    // Every track with a source takes it from its own index or a later one (an edit, a removal,
    // an addition at the end): the saved copy is brought up to date in place, front to back.
    bool in_place = true;
};

Revision plan_revision(const LibraryData& live, const Saved& saved) {
    assert(saved.imaged);
    const auto& now = live.tracks;
    const auto& was = saved.images;
    Revision r;
    r.from.assign(now.size(), -1);
    r.fresh.resize(now.size());
    std::vector<bool> used(was.size(), false);
    std::unordered_map<std::string_view, std::size_t> first; // built once a track moved
    for (std::size_t i = 0; i < now.size(); ++i) {
        std::ptrdiff_t j = -1;
        if (i < was.size() && internal::image_id(was[i]) == now[i].id) {
            j = static_cast<std::ptrdiff_t>(i);
        } else {
            if (first.empty() && !was.empty()) {
                first.reserve(was.size());
                for (std::size_t k = 0; k < was.size(); ++k)
                    first.emplace(internal::image_id(was[k]), k); // the first record of an id
            }
            if (auto it = first.find(now[i].id); it != first.end())
                j = static_cast<std::ptrdiff_t>(it->second);
        }
        const auto k = static_cast<std::size_t>(j);
        if (j >= 0 && !used[k] && internal::has_image(now[i], was[k])) {
            r.from[i] = j;
            used[k] = true;
            if (k < i) r.in_place = false;
        } else {
            r.fresh[i] = internal::track_text(now[i]);
        }
    }
    return r;
}

// The same for a change of one track in place and no other.
Revision plan_one_track(const LibraryData& live, const TrackBefore& one) {
    const std::size_t n = live.tracks.size();
    const std::size_t k = one.index;
    Revision r;
    r.from.resize(n);
    std::iota(r.from.begin(), r.from.end(), std::ptrdiff_t{0});
    r.fresh.resize(n);
    if (!internal::has_image(live.tracks[k], one.image)) {
        r.from[k] = -1;
        r.fresh[k] = internal::track_text(live.tracks[k]);
    }
    return r;
}

std::string_view revision_track_text(const Revision& r, const Saved& saved, std::size_t i) {
    return r.from[i] >= 0 ? saved.text_of(static_cast<std::size_t>(r.from[i])) : r.fresh[i];
}

// The text of `live` as pieces: the runs of the document's own text (kept in saved.text) and the
// tracks' texts between them. The tracks' texts are not copied: a write of many megabytes costs
// no second copy of the document, nor fresh memory for it on the first edit after a start.
void revision_pieces(const LibraryData& live, const Revision& r, Saved& saved,
                     std::vector<std::string_view>& pieces) {
    std::vector<std::size_t> at;
    internal::document_skeleton_into(saved.text, live, at);
    const std::string_view skeleton = saved.text;
    pieces.clear();
    pieces.reserve(2 * at.size() + 1);
    std::size_t from = 0;
    for (std::size_t i = 0; i < at.size(); ++i) {
        pieces.push_back(skeleton.substr(from, at[i] - from));
        pieces.push_back(revision_track_text(r, saved, i));
        from = at[i];
    }
    pieces.push_back(skeleton.substr(from));
}

// The text of `live` into saved.text.
void revision_text(const LibraryData& live, const Revision& r, Saved& saved) {
    auto text = [&r, &saved](std::size_t i) { return revision_track_text(r, saved, i); };
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < live.tracks.size(); ++i)
        bytes += text(i).size();
    internal::document_text_into(saved.text, live, text, bytes);
}

// After the document was written: the saved copy and the texts become those of `live` (the
// images too, where they are made).
void commit_revision(Revision& r, const LibraryData& live, Saved& saved) {
    if (r.in_place) {
        const std::size_t n = live.tracks.size();
        auto resize = [&saved](std::size_t size) {
            if (saved.imaged) saved.images.resize(size);
            saved.views.resize(size);
            saved.own.resize(size);
            saved.stamps.resize(size);
        };
        if (n > saved.views.size()) resize(n);
        // Slot i is only written once every source below it was taken, and no later track
        // takes its source from a slot at or below i.
        for (std::size_t i = 0; i < n; ++i) {
            if (r.from[i] >= 0) {
                const auto j = static_cast<std::size_t>(r.from[i]);
                if (j == i) continue;
                if (saved.imaged) saved.images[i] = std::move(saved.images[j]);
                saved.views[i] = saved.views[j];
                saved.own[i] = std::move(saved.own[j]);
                saved.stamps[i] = saved.stamps[j];
            } else {
                if (saved.imaged) saved.images[i] = internal::image_of(live.tracks[i]);
                saved.views[i] = std::string_view();
                saved.own[i] = std::move(r.fresh[i]);
                saved.stamps[i] = next_stamp();
            }
        }
        resize(n);
    } else {
        assert(saved.imaged); // only a change of the whole document moves tracks
        std::vector<std::string> images;
        std::vector<std::string_view> views;
        std::vector<std::string> own;
        std::vector<std::uint64_t> stamps;
        images.reserve(live.tracks.size());
        views.reserve(live.tracks.size());
        own.reserve(live.tracks.size());
        stamps.reserve(live.tracks.size());
        for (std::size_t i = 0; i < live.tracks.size(); ++i) {
            if (r.from[i] >= 0) {
                const auto j = static_cast<std::size_t>(r.from[i]);
                images.push_back(std::move(saved.images[j]));
                views.push_back(saved.views[j]);
                own.push_back(std::move(saved.own[j]));
                stamps.push_back(saved.stamps[j]);
            } else {
                images.push_back(internal::image_of(live.tracks[i]));
                views.emplace_back();
                own.push_back(std::move(r.fresh[i]));
                stamps.push_back(next_stamp());
            }
        }
        saved.images = std::move(images);
        saved.views = std::move(views);
        saved.own = std::move(own);
        saved.stamps = std::move(stamps);
    }
    saved.version = live.version;
    if (!internal::identical(saved.folders, live.folders)) saved.folders = live.folders;
    if (!internal::identical(saved.prompts, live.prompts)) saved.prompts = live.prompts;
}

// The track put back as its image shows it, where it differs.
void put_back(TrackRecord& track, std::string_view image) {
    if (!internal::has_image(track, image)) track = internal::from_image(image);
}

// A change of one track that is not kept: the track is put back.
void restore_track(LibraryData& live, const TrackBefore& one) {
    put_back(live.tracks[one.index], one.image);
}

// A change of the whole document that is not kept: every record that differs from the saved
// copy is put back.
void restore_from(LibraryData& live, const Saved& saved) {
    assert(saved.imaged);
    live.version = saved.version;
    if (!internal::identical(live.folders, saved.folders)) live.folders = saved.folders;
    if (!internal::identical(live.prompts, saved.prompts)) live.prompts = saved.prompts;
    const auto& images = saved.images;
    if (live.tracks.size() != images.size()) {
        live.tracks.clear();
        live.tracks.reserve(images.size());
        for (const auto& image : images)
            live.tracks.push_back(internal::from_image(image));
        return;
    }
    for (std::size_t i = 0; i < live.tracks.size(); ++i)
        put_back(live.tracks[i], images[i]);
}

// A track's folder that the document does not have is dropped.
void drop_unknown_folder_ids(LibraryData& doc) {
    std::unordered_set<std::string_view> folder_ids;
    folder_ids.reserve(doc.folders.size());
    for (const auto& f : doc.folders)
        folder_ids.insert(f.id);
    for (auto& t : doc.tracks) {
        if (!t.folder_id || t.folder_id->empty()) continue;
        if (!folder_ids.contains(*t.folder_id)) t.folder_id.reset();
    }
}

// The general reader: the whole text as one value first.
Result<Parsed> parse_general(std::string_view text) {
    auto value = json::parse(text);
    if (!value || !value->is_object()) return Parsed{NotADocument{}};
    const auto& o = value->get_object();
    const json::Json* version = json::get(o, "version");
    const auto number = version ? quarn_json::number_as_double(*version) : std::nullopt;
    if (!number) return Parsed{NotADocument{}};
    if (std::isfinite(*number) && *number > kDocumentVersion) return Parsed{NewerDocument{*number}};
    if (*number != kDocumentVersion) return Parsed{NotADocument{}};
    const json::Json* tracks = json::get(o, "tracks");
    if (!tracks || !tracks->is_array()) return Parsed{NotADocument{}};

    LibraryData doc;
    doc.folders = folders::normalize_folders(json::get(o, "folders"));
    if (const json::Json* prompts = json::get(o, "prompts"); prompts && prompts->is_array()) {
        doc.prompts.reserve(prompts->get_array().size());
        for (const auto& p : prompts->get_array()) {
            auto record = read_record<prompts::PromptRecord>(p);
            if (!record)
                return std::unexpected(
                    LibraryError::unsupported("prompt: " + record.error().display()));
            doc.prompts.push_back(std::move(*record));
        }
    }
    doc.tracks.reserve(tracks->get_array().size());
    for (auto& t : value->get_object()["tracks"].get_array()) {
        auto record = read_track(t);
        if (!record)
            return std::unexpected(LibraryError::unsupported("track: " + record.error().display()));
        doc.tracks.push_back(std::move(*record));
    }
    drop_unknown_folder_ids(doc);
    return Parsed{std::move(doc)};
}

// A track read straight from the text, without building its value first: the same record as
// read_track of its canonical value wherever this reads it. A repeated member is refused here
// (the general reader then takes the last one), and numbers inside the free-form members are
// brought to their canonical form afterwards, as `json::canonical` would have done first.
quarn_json::Result<TrackRecord> read_track_text(quarn_json::TextIn& in) {
    auto record = quarn_json::Codec<TrackRecord>::read(in);
    if (!record) return record;
    auto canonicalise = [](std::optional<json::Json>& v) {
        if (v) *v = json::canonical(std::move(*v));
    };
    canonicalise(record->audio);
    canonicalise(record->config);
    if (record->lineage) canonicalise(record->lineage->request);
    for (auto& member : record->extra)
        member.value() = json::canonical(std::move(member.value()));
    return record;
}

struct PlainDocument {
    LibraryData doc;
    std::vector<std::string_view> slices; // each track's text in the document
};

// How the document's own layout separates the elements of its tracks array (one line each at
// two spaces) and closes the array (a line at one space). A line feed is never inside a string
// (it is escaped there), and deeper lines are indented further, so in that layout these are only
// found where they say; for any other layout they are only guesses, which reading proves.
constexpr std::string_view kBetween = "},\n  {";
constexpr std::string_view kTracksEnd = "\n ]";

// Where the elements of the tracks array that begins at `first` (its first element) could be
// split into `parts`: starts of elements as the layout places them.
std::vector<std::size_t> guess_splits(std::string_view text, std::size_t first, std::size_t parts) {
    std::vector<std::size_t> at{first};
    const std::size_t span = text.size() - first;
    for (std::size_t i = 1; i < parts; ++i) {
        const std::size_t from = std::max(first + span / parts * i, at.back() + 1);
        const std::size_t found = text.find(kBetween, from);
        if (found == std::string_view::npos) break;
        at.push_back(found + kBetween.size() - 1);
    }
    return at;
}

// The number of elements that start in [from, to) as the layout places them, the one at `from`
// included; up to the array's end when `to` is npos.
std::size_t guess_count(std::string_view text, std::size_t from, std::size_t to) {
    if (to == std::string_view::npos) to = std::min(text.size(), text.find(kTracksEnd, from));
    std::size_t count = 1;
    for (std::size_t at = text.find(kBetween, from);
         at != std::string_view::npos && at + kBetween.size() - 1 < to;
         at = text.find(kBetween, at + 1))
        ++count;
    return count;
}

// Where read_track_part puts the records it reads (with their texts): the places given to its
// part, or the end of lists that grow.
class TrackSink {
public:
    // `count` places from `first` on, already in the lists.
    TrackSink(PlainDocument& out, std::size_t first, std::size_t count)
        : out_(out), next_(first), end_(first + count), growing_(false) {}
    // Appended to the lists, which are made room for after the first record.
    explicit TrackSink(PlainDocument& out) : out_(out), growing_(true) {}

    // False when no place is left.
    bool put(TrackRecord record, std::string_view slice, std::size_t bytes_left) {
        if (growing_) {
            if (out_.doc.tracks.empty()) make_room(bytes_left, slice.size());
            out_.doc.tracks.push_back(std::move(record));
            out_.slices.push_back(slice);
            return true;
        }
        if (next_ == end_) return false;
        out_.doc.tracks[next_] = std::move(record);
        out_.slices[next_] = slice;
        ++next_;
        return true;
    }
    bool full() const { return growing_ || next_ == end_; }

private:
    // Room for the tracks of `bytes` of text whose first track took `first`: that many and half
    // as many again. A list grown step by step would fault in several times the memory it ends
    // with; room never used costs only address space.
    void make_room(std::size_t bytes, std::size_t first) {
        const std::size_t guess = bytes / std::max<std::size_t>(first, 1);
        reserve_filled(out_.doc.tracks, guess + guess / 2 + 1);
        out_.slices.reserve(out_.doc.tracks.capacity());
    }

    PlainDocument& out_;
    std::size_t next_ = 0;
    std::size_t end_ = 0;
    bool growing_;
};

// The elements of the tracks array from where `in` stands: up to the element that starts at
// `to`, or to the array's end when `to` is npos. False when they do not read, when no element
// starts at `to`, or when they do not fill exactly the places of `sink`.
bool read_track_part(quarn_json::TextIn& in, std::string_view text, std::size_t to,
                     TrackSink& sink) {
    while (true) {
        auto more = in.next_element();
        if (!more) return false;
        if (!*more) return to == std::string_view::npos && sink.full();
        const std::size_t start = in.offset();
        if (start >= to) return start == to && sink.full();
        auto record = read_track_text(in);
        if (!record) return false;
        const std::string_view slice = text.substr(start, in.offset() - start);
        if (!sink.put(std::move(*record), slice, std::min(to, text.size()) - start)) return false;
    }
}

// The tracks array, from its first element where `in` stands (after next_element), in parts
// read side by side. Each part starts at a guessed element and is given places for the elements
// its text is guessed to hold, so each record is read into the place where it stays: filled part
// by part and then joined, every record would be moved once more, on one thread, into memory
// taken afresh. Each part must end exactly where the next starts and fill exactly its places, so
// together they read what one reader reads; a guess that missed (or a track that does not read)
// reads the whole array in one part, or nothing (false).
bool read_tracks(quarn_json::TextIn& in, std::string_view text, std::size_t parts,
                 PlainDocument& out) {
    constexpr std::size_t kDepth = 2; // the document's object, then the array
    const std::vector<std::size_t> splits = guess_splits(text, in.offset(), parts);
    const std::size_t last = splits.size() - 1;
    auto end_of = [&splits, last](std::size_t i) {
        return i == last ? std::string_view::npos : splits[i + 1];
    };
    std::vector<std::size_t> first(splits.size() + 1, 0);
    run_parts(splits.size(),
              [&](std::size_t i) { first[i + 1] = guess_count(text, splits[i], end_of(i)); });
    std::partial_sum(first.begin(), first.end(), first.begin());
    reserve_filled(out.doc.tracks, first.back());
    out.doc.tracks.resize(first.back());
    out.slices.resize(first.back());
    std::vector<char> read(splits.size(), 0);
    run_parts(splits.size(), [&](std::size_t i) {
        TrackSink places(out, first[i], first[i + 1] - first[i]);
        if (i == last) {
            in.resume_elements(splits[i], kDepth);
            read[i] = read_track_part(in, text, end_of(i), places);
            return;
        }
        quarn_json::TextIn part(text, quarn_json::TextOptions{json::kMaxDepth});
        part.resume_elements(splits[i], kDepth);
        read[i] = read_track_part(part, text, end_of(i), places);
    });
    if (std::all_of(read.begin(), read.end(), [](char r) { return r != 0; })) return true;
    out.doc.tracks.clear();
    out.slices.clear();
    in.resume_elements(splits[0], kDepth);
    TrackSink growing(out);
    return read_track_part(in, text, std::string_view::npos, growing);
}

// The usual document read without building it whole: a version 1 object without a repeated
// member, whose tracks and prompts all read. The tracks are taken one value at a time, so the
// memory of one track's value serves the next, and a long list of them in parts side by side.
// For anything else (nullopt) the general reader decides what the text is, with its errors.
std::optional<PlainDocument> read_plain(std::string_view text, std::size_t parts) {
    using quarn_json::DuplicateKeys;
    using quarn_json::Kind;
    quarn_json::TextIn in(text, quarn_json::TextOptions{json::kMaxDepth});
    if (auto k = in.peek(); !k || *k != Kind::Object) return std::nullopt;
    if (!in.begin_object()) return std::nullopt;
    PlainDocument out;
    std::optional<json::Json> version;
    std::optional<json::Json> folder_list;
    std::optional<json::Json> prompt_list;
    bool tracks = false;
    std::vector<std::string> seen;
    while (true) {
        auto key = in.next_key();
        if (!key) return std::nullopt;
        if (!*key) break;
        std::string name(**key);
        if (std::find(seen.begin(), seen.end(), name) != seen.end()) return std::nullopt;
        seen.push_back(name);
        if (name != "tracks") {
            auto v = in.take(DuplicateKeys::LastWins);
            if (!v) return std::nullopt;
            if (name == "version")
                version = std::move(*v);
            else if (name == "folders")
                folder_list = json::canonical(std::move(*v));
            else if (name == "prompts")
                prompt_list = json::canonical(std::move(*v));
            continue;
        }
        tracks = true;
        if (auto k = in.peek(); !k || *k != Kind::Array) return std::nullopt;
        if (!in.begin_array()) return std::nullopt;
        auto first = in.next_element();
        if (!first) return std::nullopt;
        if (*first && !read_tracks(in, text, parts, out)) return std::nullopt;
    }
    if (!in.finish() || !tracks || !version) return std::nullopt;
    const auto number = quarn_json::number_as_double(*version);
    if (!number || *number != kDocumentVersion) return std::nullopt;
    out.doc.folders = folders::normalize_folders(folder_list ? &*folder_list : nullptr);
    if (prompt_list && prompt_list->is_array()) {
        out.doc.prompts.reserve(prompt_list->get_array().size());
        for (const auto& p : prompt_list->get_array()) {
            auto record = read_record<prompts::PromptRecord>(p);
            if (!record) return std::nullopt;
            out.doc.prompts.push_back(std::move(*record));
        }
    }
    drop_unknown_folder_ids(out.doc);
    return out;
}

struct Read {
    Result<Parsed> parsed;
    std::vector<std::string_view> slices; // when read without the general reader
};

Read read_document(std::string_view text, std::size_t parts) {
    if (auto plain = read_plain(text, parts))
        return Read{Parsed{std::move(plain->doc)}, std::move(plain->slices)};
    return Read{parse_general(text), {}};
}

// Runs work(from, to) over [0, n) cut into `parts` ranges side by side (fewer when n is small).
template <class F> void run_ranges(std::size_t n, std::size_t parts, F work) {
    parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(n, 1));
    run_parts(parts, [n, parts, &work](std::size_t part) {
        work(n * part / parts, n * (part + 1) / parts);
    });
}

// The saved copy of a document just read (without images), and the text of each track: its text
// in the document where that is exactly what writing it gives (the usual case), else written
// anew. That only reads the document, so it is done in parts side by side.
void prepare_saved(const LibraryData& doc, const std::vector<std::string_view>& slices,
                   std::size_t parts, Saved& saved) {
    const std::size_t n = doc.tracks.size();
    saved.views.assign(n, std::string_view());
    saved.own.assign(n, std::string());
    saved.version = doc.version;
    saved.folders = doc.folders;
    saved.prompts = doc.prompts;
    const bool have = slices.size() == n;
    run_ranges(n, parts, [&doc, &slices, &saved, have](std::size_t from, std::size_t to) {
        std::string text;
        for (std::size_t i = from; i < to; ++i) {
            text.clear();
            internal::append_track_text(text, doc.tracks[i]);
            if (have && text == slices[i])
                saved.views[i] = slices[i];
            else
                saved.own[i] = text;
        }
    });
}

// The images of the saved copy, made from `live` where they are not made yet: only while the
// document is as saved, before a change runs. Made in parts side by side, as many as for reading
// a text as long as the tracks' texts.
void make_images(const LibraryData& live, Saved& saved) {
    if (saved.imaged) return;
    const std::size_t n = live.tracks.size();
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < n; ++i)
        bytes += saved.text_of(i).size();
    std::vector<std::string> images(n);
    run_ranges(n, part_count(bytes), [&live, &images](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            images[i] = internal::image_of(live.tracks[i]);
    });
    saved.images = std::move(images);
    saved.imaged = true;
}

} // namespace

std::shared_ptr<DocumentIo> file_document(fs::path path, std::function<std::int64_t()> now_ms) {
    return std::make_shared<FileDocument>(std::move(path), std::move(now_ms));
}

double system_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0.0 : static_cast<double>(ms);
}

std::vector<unsigned char> system_random(std::size_t n) {
    std::vector<unsigned char> out(n);
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) std::abort();
    return out;
}

Result<Parsed> parse_document(std::string_view text) {
    return read_document(text, part_count(text.size())).parsed;
}

LibraryError unknown(std::string_view id) {
    return LibraryError::msg("unknown track " + std::string(id));
}

Result<const TrackRecord*> must_get(std::span<const TrackRecord> tracks, std::string_view id) {
    for (const auto& t : tracks)
        if (t.id == id) return &t;
    return std::unexpected(unknown(id));
}

Result<TrackRecord*> must_get(std::span<TrackRecord> tracks, std::string_view id) {
    for (auto& t : tracks)
        if (t.id == id) return &t;
    return std::unexpected(unknown(id));
}

std::vector<TrackRecord> newest_first(std::span<const TrackRecord> tracks) {
    std::vector<TrackRecord> out(tracks.begin(), tracks.end());
    std::stable_sort(out.begin(), out.end(), [](const TrackRecord& a, const TrackRecord& b) {
        return a.created_at.value() > b.created_at.value();
    });
    return out;
}

LibraryStore::LibraryStore(StoreDeps deps)
    : deps_(std::move(deps)), saved_(std::make_unique<Saved>()) {
    if (!deps_.clock) deps_.clock = system_now;
    if (!deps_.random) deps_.random = system_random;
    if (!deps_.log) deps_.log = std::make_shared<log::NoLog>();
}

LibraryStore::~LibraryStore() = default;

std::string LibraryStore::mint_id() const {
    const auto bytes = deps_.random(16);
    return identity::make_ulid(deps_.clock(), bytes);
}

Task<LibraryData*> LibraryStore::load() {
    if (cache_) co_return &*cache_;
    auto text = co_await deps_.io->read();
    if (!text) {
        if (text.error().code == std::errc::no_such_file_or_directory) {
            cache_.emplace();
            co_return &*cache_;
        }
        co_return std::unexpected(LibraryError(std::move(text.error())));
    }
    // The saved copy and the tracks' texts are made with the document, so that the first change
    // costs no more than any other. The text is kept as the saved texts' source.
    auto next = std::make_unique<Saved>();
    next->source = std::move(*text);
    auto parse = [&next] {
        const std::size_t parts = part_count(next->source.size());
        Read read = read_document(next->source, parts);
        if (read.parsed) {
            if (const auto* doc = std::get_if<LibraryData>(&*read.parsed))
                prepare_saved(*doc, read.slices, parts, *next);
        }
        return std::move(read.parsed);
    };
    auto parsed = co_await quarn_async::run_blocking(std::move(parse));
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    if (auto* doc = std::get_if<LibraryData>(&*parsed)) {
        next->stamps.resize(doc->tracks.size());
        for (auto& stamp : next->stamps)
            stamp = next_stamp();
        cache_.emplace(std::move(*doc));
        if (std::all_of(next->views.begin(), next->views.end(),
                        [](std::string_view v) { return v.empty(); })) {
            next->source.clear();
            next->source.shrink_to_fit();
        }
        saved_ = std::move(next);
        co_return &*cache_;
    }
    if (const auto* newer = std::get_if<NewerDocument>(&*parsed))
        co_return std::unexpected(LibraryError::msg(newer_message(newer->version)));
    // Not a library document at all: set it aside and start empty. When it cannot be set aside
    // it must not be saved over: the library stays empty and read-only until it is repaired.
    auto moved = co_await deps_.io->quarantine();
    if (!moved && moved.error().code != std::errc::no_such_file_or_directory) {
        read_only_ = true;
        deps_.log->event(
            log::LogLevel::Error, log::kStoreTarget, "library document could not be set aside",
            {{"error", json::Json(boost::json::string_view(moved.error().display()))}});
    }
    cache_.emplace();
    co_return &*cache_;
}

Task<Unit> LibraryStore::read_erased(std::function<void(const LibraryData&)> fn) {
    auto guard = co_await lock_.lock();
    auto doc = co_await load();
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    fn(**doc);
    co_return Unit{};
}

Task<Unit> LibraryStore::read_stamped_erased(
    std::function<void(const LibraryData&, std::span<const std::uint64_t>)> fn) {
    auto guard = co_await lock_.lock();
    auto doc = co_await load();
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    // Outside a change the document and the saved copy agree record for record.
    std::span<const std::uint64_t> stamps;
    if (saved_->stamps.size() == (*doc)->tracks.size()) stamps = saved_->stamps;
    fn(**doc, stamps);
    co_return Unit{};
}

Task<Unit> LibraryStore::mutate_erased(std::function<Result<bool>(LibraryData&)> change) {
    auto guard = co_await lock_.lock();
    auto doc = co_await load();
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    LibraryData& live = **doc;
    // The change runs on the document itself, so the images it is measured against must be made
    // before it.
    if (!saved_->imaged) {
        auto make = [&live, this] {
            make_images(live, *saved_);
            return true;
        };
        (void)co_await quarn_async::run_blocking(std::move(make));
    }
    Result<bool> changed = false;
    try {
        changed = change(live);
    } catch (...) {
        restore_from(live, *saved_);
        throw;
    }
    co_return co_await finish_change(live, std::move(changed), nullptr);
}

Task<Unit> LibraryStore::mutate_track_erased(std::string_view id,
                                             std::function<bool(TrackRecord&)> change) {
    auto guard = co_await lock_.lock();
    auto doc = co_await load();
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    LibraryData& live = **doc;
    auto track = must_get(std::span<TrackRecord>(live.tracks), id);
    if (!track) co_return std::unexpected(std::move(track.error()));
    // What the track was, for the comparison and the put-back: the saved copy may have no
    // images yet.
    const TrackBefore one{static_cast<std::size_t>(*track - live.tracks.data()),
                          internal::image_of(**track)};
    bool changed = false;
    try {
        changed = change(**track);
    } catch (...) {
        restore_track(live, one);
        throw;
    }
    co_return co_await finish_change(live, changed, &one);
}

Task<Unit> LibraryStore::finish_change(LibraryData& live, Result<bool> changed,
                                       const TrackBefore* one) {
    auto restore = [&live, one, this] {
        if (one)
            restore_track(live, *one);
        else
            restore_from(live, *saved_);
    };
    if (!changed || !*changed || read_only_) {
        restore();
        if (!changed) co_return std::unexpected(std::move(changed.error()));
        if (!*changed) co_return Unit{};
        co_return error::fail(kReadOnlyNotSetAside);
    }
    // The library's own file is written straight from the pieces of the text; any other
    // document gets the text whole.
    auto* file = dynamic_cast<FileDocument*>(deps_.io.get());
    Revision revision;
    std::vector<std::string_view> pieces;
    auto serialize = [&live, &revision, &pieces, file, one, this] {
        revision = one ? plan_one_track(live, *one) : plan_revision(live, *saved_);
        if (file)
            revision_pieces(live, revision, *saved_, pieces);
        else
            revision_text(live, revision, *saved_);
        return true;
    };
    try {
        (void)co_await quarn_async::run_blocking(std::move(serialize));
    } catch (...) {
        restore();
        throw;
    }
    std::expected<void, IoError> written;
    if (file)
        written = co_await file->write_pieces(pieces);
    else
        written = co_await deps_.io->write(saved_->text);
    if (!written) {
        restore();
        co_return std::unexpected(LibraryError(std::move(written.error())));
    }
    commit_revision(revision, live, *saved_);
    co_return Unit{};
}

Task<std::optional<TrackRecord>> LibraryStore::get(std::string id) {
    auto find = [&id](const LibraryData& doc) -> std::optional<TrackRecord> {
        for (const auto& t : doc.tracks)
            if (t.id == id) return t;
        return std::nullopt;
    };
    co_return co_await read<std::optional<TrackRecord>>(find);
}

Task<std::vector<TrackRecord>> LibraryStore::list() {
    auto all = [](const LibraryData& doc) { return newest_first(doc.tracks); };
    co_return co_await read<std::vector<TrackRecord>>(all);
}

Task<std::vector<folders::FolderRecord>> LibraryStore::list_folders() {
    auto all = [](const LibraryData& doc) { return folders::sort_folders(doc.folders); };
    co_return co_await read<std::vector<folders::FolderRecord>>(all);
}

Task<std::vector<std::string>> LibraryStore::trashed_ids() {
    auto trashed = [](const LibraryData& doc) {
        std::vector<std::string> ids;
        for (const auto& t : doc.tracks)
            if (t.trashed()) ids.push_back(t.id);
        std::stable_sort(ids.begin(), ids.end());
        return ids;
    };
    co_return co_await read<std::vector<std::string>>(trashed);
}

Task<std::vector<std::string>> LibraryStore::ids() {
    auto all = [](const LibraryData& doc) {
        std::vector<std::string> ids;
        ids.reserve(doc.tracks.size());
        for (const auto& t : doc.tracks)
            ids.push_back(t.id);
        return ids;
    };
    co_return co_await read<std::vector<std::string>>(all);
}

Task<Unit> LibraryStore::check_lineage(lineage::TrackLineage lineage) {
    auto check = [&lineage](const LibraryData& doc) -> Result<Unit> {
        if (auto ok = lineage::validate(doc.tracks, lineage); !ok)
            return std::unexpected(std::move(ok.error()));
        return Unit{};
    };
    auto r = co_await read<Result<Unit>>(check);
    if (!r) co_return std::unexpected(std::move(r.error()));
    co_return std::move(*r);
}

Task<TrackRecord> LibraryStore::add(NewTrack track) {
    auto change = [this, &track](LibraryData& doc) -> Result<Change<TrackRecord>> {
        if (track.lineage) {
            if (auto ok = lineage::validate(doc.tracks, *track.lineage); !ok)
                return std::unexpected(std::move(ok.error()));
        }
        const Finite t = track.created_at ? *track.created_at : Finite::or_zero(now());
        TrackRecord r;
        r.id = track.id ? *track.id : mint_id();
        r.created_at = t;
        r.updated_at = t;
        r.name = track.name ? *track.name : identity::derive_track_name(track.prompt, track.seed);
        r.prompt = track.prompt;
        r.lyrics = track.lyrics;
        r.requested_duration_sec = track.requested_duration_sec;
        r.duration_sec = track.duration_sec;
        r.audio = track.audio;
        r.file_path = track.file_path;
        r.format = track.format;
        r.preset = track.preset;
        r.engine_plugin_id = track.engine_plugin_id;
        r.engine_plugin_version = track.engine_plugin_version;
        r.generation_job_id = track.generation_job_id;
        r.seed = track.seed;
        r.config = track.config;
        r.rating = Finite(0.0);
        r.tags = track.tags ? *track.tags : std::vector<std::string>{};
        r.lineage = track.lineage;
        r.extra = track.extra;
        doc.tracks.push_back(r);
        return Change<TrackRecord>{std::move(r), true};
    };
    co_return co_await mutate<TrackRecord>(change);
}

} // namespace quarn_library::store
