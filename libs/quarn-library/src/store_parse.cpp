#include "store_parse.hpp"

#include "store_parallel.hpp"

#include "quarn_storage/huge_pages.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <unordered_set>

namespace quarn_library::store {

namespace internal {

namespace {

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
    if (!number || *number != kDocumentVersion) return Parsed{NotADocument{}};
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

} // namespace

Read read_document(std::string_view text, std::size_t parts) {
    if (auto plain = read_plain(text, parts))
        return Read{Parsed{std::move(plain->doc)}, std::move(plain->slices)};
    return Read{parse_general(text), {}};
}

} // namespace internal

Result<Parsed> parse_document(std::string_view text) {
    return internal::read_document(text, internal::part_count(text.size())).parsed;
}

} // namespace quarn_library::store
