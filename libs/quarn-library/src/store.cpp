#include "quarn_library/store.hpp"

#include "blocking_io.hpp"

#include "quarn_library/identity.hpp"

#include "quarn_contract/jsstr/number.hpp"
#include "quarn_storage/atomic/blocking.hpp"
#include "quarn_storage/clock.hpp"
#include "quarn_storage/quarantine.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/utf8.hpp"

#include <openssl/rand.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <fmt/format.h>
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

std::expected<std::string, IoError> read_text_blocking(const fs::path& path) {
    auto out = quarn_storage::read_whole_file(path);
    if (!out) return std::unexpected(IoError{out.error(), {}});
    if (!quarn_storage::utf8::valid(*out))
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
        auto work = [this, &text]() -> std::expected<void, IoError> {
            if (path_.has_parent_path()) {
                std::error_code ec;
                fs::create_directories(path_.parent_path(), ec);
                if (ec) return std::unexpected(IoError{ec, {}});
            }
            quarn_storage::atomic::AtomicOptions options;
            options.fsync = true;
            options.remove_tmp_on_error = true;
            auto r = quarn_storage::atomic::blocking::write_atomic_blocking(path_, text, options);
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
    std::unordered_set<std::string_view> folder_ids;
    folder_ids.reserve(doc.folders.size());
    for (const auto& f : doc.folders)
        folder_ids.insert(f.id);
    for (auto& t : doc.tracks) {
        if (!t.folder_id || t.folder_id->empty()) continue;
        if (!folder_ids.contains(*t.folder_id)) t.folder_id.reset();
    }
    return Parsed{std::move(doc)};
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

LibraryStore::LibraryStore(StoreDeps deps) : deps_(std::move(deps)) {
    if (!deps_.clock) deps_.clock = system_now;
    if (!deps_.random) deps_.random = system_random;
    if (!deps_.log) deps_.log = std::make_shared<log::NoLog>();
}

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
    auto parse = [&text] { return parse_document(*text); };
    auto parsed = co_await quarn_async::run_blocking(std::move(parse));
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    if (auto* doc = std::get_if<LibraryData>(&*parsed)) {
        cache_.emplace(std::move(*doc));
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

Task<Unit> LibraryStore::mutate_erased(std::function<Result<bool>(LibraryData&)> change) {
    auto guard = co_await lock_.lock();
    auto doc = co_await load();
    if (!doc) co_return std::unexpected(std::move(doc.error()));
    LibraryData copy = **doc;
    auto changed = change(copy);
    if (!changed) co_return std::unexpected(std::move(changed.error()));
    if (!*changed) co_return Unit{};
    if (read_only_) co_return error::fail(kReadOnlyNotSetAside);
    TrackTexts texts;
    const LibraryData* before = &*cache_;
    auto serialize = [&copy, before, this, &texts] {
        return serialize_document(copy, before, &texts_, texts);
    };
    std::string text = co_await quarn_async::run_blocking(std::move(serialize));
    auto written = co_await deps_.io->write(std::move(text));
    if (!written) co_return std::unexpected(LibraryError(std::move(written.error())));
    *cache_ = std::move(copy);
    texts_ = std::move(texts);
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
