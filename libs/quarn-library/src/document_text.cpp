// The text of the library document. It is what writing the document's JSON value with the
// renderer's layout (indent 1) gives, produced straight from the records: a library of thousands
// of tracks is rewritten on every change, and building the whole value tree first costs more
// than the write itself. The tests compare both ways over varied records.
#include "document_text.hpp"
#include "record_identity.hpp"

#include "quarn_json/number.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <unordered_map>

namespace quarn_library::store {

namespace {

constexpr std::array<std::string_view, 23> kNamedKeys{"id",
                                                      "createdAt",
                                                      "updatedAt",
                                                      "name",
                                                      "prompt",
                                                      "lyrics",
                                                      "requestedDurationSec",
                                                      "durationSec",
                                                      "audio",
                                                      "filePath",
                                                      "format",
                                                      "preset",
                                                      "enginePluginId",
                                                      "enginePluginVersion",
                                                      "generationJobId",
                                                      "seed",
                                                      "config",
                                                      "rating",
                                                      "tags",
                                                      "coverPath",
                                                      "folderId",
                                                      "lineage",
                                                      "trashedAt"};

// A member name written in the program, which the build checks to be one that JSON writes
// without escapes: it is written as it is, without the general string writer's scan, which was
// most of the cost of writing the names of a track's members.
class Name {
public:
    consteval Name(const char* name) : text_(name) {
        for (const char c : text_) {
            const auto byte = static_cast<unsigned char>(c);
            // Not a constant expression: the build fails on a name that would need escaping.
            if (byte < 0x20 || byte >= 0x80 || c == '"' || c == '\\') throw "name needs escaping";
        }
    }
    std::string_view text() const { return text_; }

private:
    std::string_view text_;
};

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    // An object that has at least one member.
    class Object {
    public:
        Object(Writer& w, unsigned depth) : w_(w), depth_(depth) { w_.out_.push_back('{'); }
        Object(const Object&) = delete;
        ~Object() {
            w_.newline(depth_);
            w_.out_.push_back('}');
        }
        // Put in one step: a few appends each, it cost as much as the general string writer.
        Writer& key(Name k) {
            const std::string_view name = k.text();
            const std::size_t indent = depth_ + 1;
            const std::size_t comma = first_ ? 0 : 1;
            const std::size_t at = w_.out_.size();
            const std::size_t size = comma + indent + name.size() + 5; // \n, quotes, colon, space
            w_.out_.resize_and_overwrite(at + size, [&](char* p, std::size_t) {
                p += at;
                if (comma) *p++ = ',';
                *p++ = '\n';
                std::memset(p, ' ', indent);
                p += indent;
                *p++ = '"';
                std::memcpy(p, name.data(), name.size());
                p += name.size();
                std::memcpy(p, "\": ", 3);
                return at + size;
            });
            first_ = false;
            return w_;
        }
        // A member name the record holds (one it keeps without naming it).
        Writer& key_text(std::string_view k) {
            next_member();
            json::quote(w_.out_, k);
            w_.out_ += ": ";
            return w_;
        }
        unsigned inner() const { return depth_ + 1; }

    private:
        void next_member() {
            if (!first_) w_.out_.push_back(',');
            first_ = false;
            w_.newline(depth_ + 1);
        }

        Writer& w_;
        unsigned depth_;
        bool first_ = true;
    };

    void newline(unsigned depth) {
        out_.push_back('\n');
        out_.append(depth, ' ');
    }
    void text(std::string_view s) { json::quote(out_, s); }
    void number(double d) {
        if (!std::isfinite(d)) {
            out_ += "null";
            return;
        }
        quarn_json::append_js_number(out_, d == 0 ? 0.0 : d);
    }
    void boolean(bool b) { out_ += b ? "true" : "false"; }
    void value(const json::Json& v, unsigned depth) { json::write_value(out_, v, 1u, depth); }

    template <class T, class F> void array(const std::vector<T>& items, unsigned depth, F each) {
        if (items.empty()) {
            out_ += "[]";
            return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& item : items) {
            if (!first) out_.push_back(',');
            first = false;
            newline(depth + 1);
            each(item, depth + 1);
        }
        newline(depth);
        out_.push_back(']');
    }

    void lineage(const lineage::TrackLineage& l, unsigned depth) {
        Object o(*this, depth);
        o.key("parentId").text(l.parent_id);
        o.key("operation").text(l.operation);
        if (l.region) {
            o.key("region");
            Object r(*this, o.inner());
            r.key("startSec").number(l.region->start_sec);
            r.key("endSec").number(l.region->end_sec);
        }
        if (l.strength) o.key("strength").number(*l.strength);
        o.key("sourceSha256").text(l.source_sha256);
        if (l.request) o.key("request").value(*l.request, o.inner());
        if (l.parent_removed) o.key("parentRemoved").boolean(true);
    }

    void track(const TrackRecord& t, unsigned depth) {
        // A kept member named like a named one takes that member's place; the general writer
        // knows how.
        const bool shadowing = std::any_of(t.extra.begin(), t.extra.end(), [](const auto& kv) {
            return std::find(kNamedKeys.begin(), kNamedKeys.end(), kv.key()) != kNamedKeys.end();
        });
        if (shadowing) {
            value(quarn_json::to_value(t), depth);
            return;
        }
        Object o(*this, depth);
        o.key("id").text(t.id);
        o.key("createdAt").number(t.created_at);
        o.key("updatedAt").number(t.updated_at);
        o.key("name").text(t.name);
        o.key("prompt").text(t.prompt);
        if (t.lyrics) o.key("lyrics").text(*t.lyrics);
        if (t.requested_duration_sec)
            o.key("requestedDurationSec").number(*t.requested_duration_sec);
        if (t.duration_sec) o.key("durationSec").number(*t.duration_sec);
        if (t.audio) o.key("audio").value(*t.audio, o.inner());
        o.key("filePath").text(t.file_path);
        o.key("format").text(t.format);
        if (t.preset) o.key("preset").text(*t.preset);
        if (t.engine_plugin_id) o.key("enginePluginId").text(*t.engine_plugin_id);
        if (t.engine_plugin_version) o.key("enginePluginVersion").text(*t.engine_plugin_version);
        if (t.generation_job_id) o.key("generationJobId").text(*t.generation_job_id);
        if (t.seed) o.key("seed").number(*t.seed);
        if (t.config) o.key("config").value(*t.config, o.inner());
        o.key("rating").number(t.rating);
        o.key("tags");
        array(t.tags, o.inner(), [this](const std::string& tag, unsigned) { text(tag); });
        if (t.cover_path) o.key("coverPath").text(*t.cover_path);
        if (t.folder_id) o.key("folderId").text(*t.folder_id);
        if (t.lineage) {
            o.key("lineage");
            lineage(*t.lineage, o.inner());
        }
        if (t.trashed_at) o.key("trashedAt").number(*t.trashed_at);
        for (const auto& kv : t.extra)
            o.key_text(kv.key()).value(kv.value(), o.inner());
    }

    void folder(const folders::FolderRecord& f, unsigned depth) {
        Object o(*this, depth);
        o.key("id").text(f.id);
        o.key("name").text(f.name);
        o.key("createdAt").number(f.created_at);
        o.key("sortOrder").number(f.sort_order);
        if (f.parent_id) o.key("parentId").text(*f.parent_id);
    }

    void prompt(const prompts::PromptRecord& p, unsigned depth) {
        Object o(*this, depth);
        o.key("id").text(p.id);
        o.key("text").text(p.text);
        o.key("firstUsedAt").number(p.first_used_at);
        o.key("lastUsedAt").number(p.last_used_at);
        o.key("useCount").number(p.use_count);
        o.key("starred").boolean(p.starred);
    }

private:
    std::string& out_;
};

} // namespace

namespace {

constexpr unsigned kTrackDepth = 2;
// A generous length of one track's text, for the reserve of a text written from the records:
// too little would copy the whole text when it grows.
constexpr std::size_t kTrackBytesEstimate = 4096;

} // namespace

std::string internal::track_text(const TrackRecord& t) {
    std::string out;
    out.reserve(kTrackBytesEstimate);
    Writer(out).track(t, kTrackDepth);
    out.shrink_to_fit();
    return out;
}

void internal::append_track_text(std::string& out, const TrackRecord& t) {
    Writer(out).track(t, kTrackDepth);
}

namespace {

// The document with each track's text appended by `track` (called with the index and the
// output); `track_bytes` is the expected length of all tracks' texts.
template <class TrackText>
void write_document_into(std::string& out, const LibraryData& doc, TrackText track,
                         std::size_t track_bytes) {
    // Reserved whole: the text of a large library is many megabytes, and growing it would copy
    // it several times over. Folders and prompts are small, their estimate generous.
    std::size_t estimate = 1024 + track_bytes + doc.tracks.size() * (kTrackDepth + 2);
    estimate += doc.folders.size() * 256;
    for (const auto& p : doc.prompts)
        estimate += 256 + p.text.size() + p.text.size() / 8;
    out.clear();
    out.reserve(estimate);
    Writer w(out);
    {
        Writer::Object o(w, 0);
        o.key("version").number(doc.version);
        o.key("tracks");
        if (doc.tracks.empty()) {
            out += "[]";
        } else {
            out.push_back('[');
            for (std::size_t i = 0; i < doc.tracks.size(); ++i) {
                if (i > 0) out.push_back(',');
                w.newline(kTrackDepth);
                track(i, out);
            }
            w.newline(kTrackDepth - 1);
            out.push_back(']');
        }
        o.key("folders");
        w.array(doc.folders, o.inner(),
                [&w](const folders::FolderRecord& f, unsigned d) { w.folder(f, d); });
        o.key("prompts");
        w.array(doc.prompts, o.inner(),
                [&w](const prompts::PromptRecord& p, unsigned d) { w.prompt(p, d); });
    }
}

template <class TrackText>
std::string write_document(const LibraryData& doc, TrackText track, std::size_t track_bytes) {
    std::string out;
    write_document_into(out, doc, track, track_bytes);
    return out;
}

} // namespace

void internal::document_text_into(std::string& out, const LibraryData& doc,
                                  const std::function<std::string_view(std::size_t)>& track,
                                  std::size_t track_bytes) {
    write_document_into(
        out, doc, [&track](std::size_t i, std::string& o) { o += track(i); }, track_bytes);
}

void internal::document_skeleton_into(std::string& out, const LibraryData& doc,
                                      std::vector<std::size_t>& at) {
    at.clear();
    at.reserve(doc.tracks.size());
    write_document_into(
        out, doc, [&at](std::size_t, std::string& o) { at.push_back(o.size()); }, 0);
}

std::string internal::document_text(const LibraryData& doc,
                                    const std::function<std::string_view(std::size_t)>& track,
                                    std::size_t track_bytes) {
    return write_document(
        doc, [&track](std::size_t i, std::string& out) { out += track(i); }, track_bytes);
}

std::string serialize_document(const LibraryData& doc) {
    return write_document(
        doc,
        [&doc](std::size_t i, std::string& out) { Writer(out).track(doc.tracks[i], kTrackDepth); },
        doc.tracks.size() * kTrackBytesEstimate);
}

std::string serialize_document(const LibraryData& doc, const LibraryData* before,
                               const TrackTexts* before_texts, TrackTexts& texts) {
    std::unordered_map<std::string_view, std::size_t> earlier;
    const bool reuse =
        before && before_texts && before_texts->texts.size() == before->tracks.size();
    if (reuse) {
        earlier.reserve(before->tracks.size());
        for (std::size_t j = 0; j < before->tracks.size(); ++j)
            earlier.emplace(before->tracks[j].id, j); // the first record of an id
    }
    texts.texts.assign(doc.tracks.size(), std::string());
    for (std::size_t i = 0; i < doc.tracks.size(); ++i) {
        const TrackRecord& t = doc.tracks[i];
        if (reuse) {
            if (auto it = earlier.find(t.id);
                it != earlier.end() && internal::identical(before->tracks[it->second], t)) {
                texts.texts[i] = before_texts->texts[it->second];
                continue;
            }
        }
        texts.texts[i] = internal::track_text(t);
    }
    std::size_t bytes = 0;
    for (const auto& t : texts.texts)
        bytes += t.size();
    return write_document(
        doc, [&texts](std::size_t i, std::string& out) { out += texts.texts[i]; }, bytes);
}

} // namespace quarn_library::store
