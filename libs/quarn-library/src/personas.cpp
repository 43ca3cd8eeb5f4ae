// Personas: the rules around the persona document, the folder store and the shared registry.
#include "quarn_library/personas.hpp"
#include "quarn_library/personas_api.hpp"
#include "quarn_library/personas_store.hpp"
#include "quarn_library/service.hpp"

#include "blocking_io.hpp"

#include "quarn_library/curation.hpp"
#include "quarn_library/identity.hpp"
#include "quarn_library/store.hpp"

#include "quarn_contract/names.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/clock.hpp"
#include "quarn_storage/copy.hpp"
#include "quarn_storage/document.hpp"
#include "quarn_storage/read_file.hpp"
#include "quarn_storage/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>

namespace quarn_library::personas {

namespace unicode = quarn_contract::unicode;

namespace {

error::LibraryError persona_error(const quarn_contract::persona::PersonaError& e) {
    return error::LibraryError::msg(e.display());
}

} // namespace

error::Result<std::string> clean_name(std::string_view name) {
    std::string cut = quarn_contract::names::capped(name);
    if (cut.empty()) return error::fail("persona name is required");
    return cut;
}

error::Result<void> check_id(std::string_view id) {
    if (!identity::is_track_id(id)) return error::fail("not a persona id: " + std::string(id));
    return {};
}

std::string new_id(std::int64_t now_ms) {
    const auto bytes = quarn_library::store::system_random(16);
    return identity::make_ulid(static_cast<double>(now_ms), bytes);
}

std::string clip_file_name(const fs::path& source) {
    const std::string ext = source.extension().string();
    // extension() keeps the dot; a name without one, or one that ends in a dot, has none.
    if (ext.size() < 2 || ext.size() > 6) return "reference";
    std::string out = "reference.";
    for (char c : std::string_view(ext).substr(1)) {
        const bool lower = c >= 'a' && c <= 'z';
        const bool upper = c >= 'A' && c <= 'Z';
        const bool digit = c >= '0' && c <= '9';
        if (!lower && !upper && !digit) return "reference";
        out.push_back(upper ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

error::Result<PersonaV1> build(std::string id, std::int64_t created_at, const PersonaDraft& draft,
                               std::optional<std::string> clip_file_name) {
    auto name = clean_name(draft.name);
    if (!name) return std::unexpected(std::move(name.error()));
    PersonaV1 p;
    p.schema = 1;
    p.id = std::move(id);
    p.name = std::move(*name);
    p.created_at = created_at;
    p.source_track_id = draft.source_track_id;
    p.style_chips = curation::normalize_tags(draft.style_chips);
    p.lora = draft.lora;
    p.reference_clip = std::move(clip_file_name);
    p.seed_policy = draft.seed_policy;
    p.vocal_description = std::string(unicode::trim_white_space(draft.vocal_description));
    p.recipe = draft.recipe;
    p.label = std::string(quarn_contract::persona::kPersonaLabel);
    return reparse(p);
}

error::Result<void> check_clip(const fs::path& source) {
    std::error_code ec;
    const auto size = fs::file_size(source, ec);
    if (ec) return std::unexpected(error::LibraryError(error::IoError{ec, {}}));
    if (size > kMaxClipBytes)
        return error::fail("reference clip is " + std::to_string(size) + " bytes; max " +
                           std::to_string(kMaxClipBytes));
    return {};
}

error::Result<PersonaV1> reparse(const PersonaV1& persona) {
    auto back =
        quarn_contract::persona::parse_persona(quarn_contract::persona::to_compact_text(persona));
    if (!back) return std::unexpected(persona_error(back.error()));
    return std::move(*back);
}

std::string document_text(const PersonaV1& persona) {
    return quarn_contract::persona::to_pretty_text(persona, 2) + "\n";
}

std::string export_text(const PersonaV1& persona) {
    PersonaV1 copy = persona;
    copy.reference_clip.reset();
    return document_text(copy);
}

} // namespace quarn_library::personas

namespace quarn_library::personas::store {

namespace {

// A persona's record with its recipe (prompt, lyrics and settings, as a take's request holds);
// a larger file is one that cannot be read.
constexpr std::size_t kMaxPersonaBytes = 4 << 20;

error::LibraryError io(std::error_code ec) {
    return error::LibraryError(error::IoError{ec, {}});
}

error::LibraryError io_errno(int err) {
    return io(std::error_code(err, std::system_category()));
}

namespace document = quarn_storage::document;

// "persona.json" of the folder, kept by the profile's one document protocol: read beneath the
// root through no link, under its cap, and replaced durably under the fixed temporary
// "persona.json.tmp". A document that does not read stays where it is (it hides only its own
// persona); one that cannot be read or is over the cap is never written over.
document::Spec spec_of(const fs::path& root, const std::string& folder,
                       const std::shared_ptr<log::LogSink>& log) {
    auto spec = document::Spec::of(root / folder / kDocumentFile, kMaxPersonaBytes, "persona",
                                   std::string(kStoreTarget));
    spec.beneath = root;
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    spec.write = quarn_storage::atomic::AtomicOptions::from(quarn_storage::atomic::TmpName::Fixed);
    // The persona's folder is made by the install (staging) alone.
    spec.create_folders = false;
    spec.log = log;
    return spec;
}

// The persona reader's verdict, and the folder's own rule: the record names the folder's id.
document::Verdict<PersonaV1> judge(std::string_view text, const std::string& folder) {
    auto persona = quarn_contract::persona::parse_persona(text);
    if (!persona) return document::Unparsable{persona.error().display()};
    if (persona->id != folder)
        return document::Unparsable{"persona " + folder + " names id " + persona->id};
    return std::move(*persona);
}

document::Opened<PersonaV1> open_blocking(document::File& file, const std::string& folder) {
    return file.open<PersonaV1>([&folder](std::string_view text) { return judge(text, folder); });
}

// What opening found as the store's answer: the persona, none, or the error.
Result<std::optional<PersonaV1>> found_blocking(document::Opened<PersonaV1> opened) {
    using Out = std::optional<PersonaV1>;
    switch (opened.found.state) {
    case document::State::Read:
        return Out{std::move(*opened.doc)};
    case document::State::Missing:
        return Out{};
    case document::State::Damaged:
        return error::fail(opened.found.why);
    case document::State::TooLarge:
        return std::unexpected(io(std::make_error_code(std::errc::file_too_large)));
    default:
        return std::unexpected(io(opened.found.error));
    }
}

// The persona in the folder; none when the root, the folder or the file is missing (or the name
// is a file, not a folder).
Result<std::optional<PersonaV1>> read_blocking(const fs::path& root, const std::string& folder,
                                               const std::shared_ptr<log::LogSink>& log) {
    document::File file(spec_of(root, folder, log));
    return found_blocking(open_blocking(file, folder));
}

Result<Unit> written(const document::WriteResult& result) {
    if (result) return Unit{};
    const auto& e = result.error();
    if (e.kind == document::WriteError::Kind::Io) return std::unexpected(io(e.error));
    return error::fail(e.display());
}

// Copies the clip into the staging folder, never more than the size limit even when the source
// grows after its size was checked.
Result<Unit> copy_clip_blocking(const fs::path& source, const fs::path& target) {
    auto opened = quarn_storage::open_regular(source, false);
    if (!opened) return std::unexpected(io_errno(opened.error().value()));
    const quarn_storage::UniqueFd in = std::move(*opened);
    quarn_storage::UniqueFd out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) return std::unexpected(io_errno(errno));
    auto copied = quarn_storage::copy::copy_hashed(in.get(), out.get(),
                                                   {.cap = kMaxClipBytes, .block = 1 << 18});
    if (!copied) {
        if (copied.error().kind == quarn_storage::copy::CopyError::Kind::TooLarge)
            return error::fail("reference clip is " + std::to_string(copied.error().bytes) +
                               " bytes; max " + std::to_string(kMaxClipBytes));
        return std::unexpected(io(copied.error().code));
    }
    // The clip is one of the folder's kept files: on the device before the folder gets its name.
    if (auto synced = quarn_storage::atomic::sync_open_fd(out.get(), target); !synced)
        return std::unexpected(io(synced.error()));
    if (auto ec = out.close()) return std::unexpected(io(ec));
    return Unit{};
}

// Synced, renamed and the folder synced: in the staging folder before it is published, in the
// persona's folder for a rename. What is there is read first, so a persona file that cannot be
// read is never written over.
Result<Unit> write_document_blocking(const fs::path& root, const std::string& folder,
                                     const PersonaV1& persona,
                                     const std::shared_ptr<log::LogSink>& log) {
    document::File file(spec_of(root, folder, log));
    (void)open_blocking(file, folder);
    return written(file.write(document_text(persona)));
}

Result<Unit> install_blocking(const fs::path& root, const PersonaV1& persona,
                              const std::optional<fs::path>& clip_source,
                              const std::optional<std::string>& clip_name,
                              const std::shared_ptr<log::LogSink>& log) {
    // The store's folder reaches the device with its name: a persona installed into a folder a
    // power cut forgets is lost with it.
    if (auto made = quarn_storage::atomic::make_folders(root); !made)
        return std::unexpected(io(made.error()));
    const fs::path staging = root / (std::string(kStagingPrefix) + persona.id);
    // A fresh folder of our own: never one left over or planted under that name.
    if (::mkdir(staging.c_str(), 0755) != 0) return std::unexpected(io_errno(errno));
    auto assemble = [&]() -> Result<Unit> {
        if (clip_source && clip_name) {
            auto copied = copy_clip_blocking(*clip_source, staging / *clip_name);
            if (!copied) return copied;
        }
        auto written = write_document_blocking(root, staging.filename().native(), persona, log);
        if (!written) return written;
        if (::rename(staging.c_str(), (root / persona.id).c_str()) != 0)
            return std::unexpected(io_errno(errno));
        if (auto synced = quarn_storage::atomic::sync_folder(root); !synced)
            return std::unexpected(io(synced.error()));
        return Unit{};
    };
    auto done = assemble();
    if (!done) (void)quarn_storage::tree::remove_tree(staging);
    return done;
}

Result<Unit> trash_blocking(const fs::path& root, const std::string& id, std::int64_t now_ms) {
    const fs::path trash = root / kTrashFolder;
    std::error_code ec;
    fs::create_directories(trash, ec);
    if (ec) return std::unexpected(io(ec));
    const fs::path target = trash / (id + "-" + std::to_string(now_ms));
    if (::rename((root / id).c_str(), target.c_str()) != 0) return std::unexpected(io_errno(errno));
    // Both folders synced, so a deleted persona does not come back after a power cut.
    if (auto synced = quarn_storage::atomic::sync_folder(trash); !synced)
        return std::unexpected(io(synced.error()));
    if (auto synced = quarn_storage::atomic::sync_folder(root); !synced)
        return std::unexpected(io(synced.error()));
    return Unit{};
}

// The names of the root's entries that could be persona folders; none when the root is missing.
Result<std::vector<std::string>> candidates_blocking(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) return out;
        return std::unexpected(io(ec));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::unexpected(io(ec));
        std::string name = it->path().filename().string();
        if (!quarn_json::utf8::is_valid(name) || !check_id(name)) continue;
        out.push_back(std::move(name));
    }
    return out;
}

// The staging folders of installs that died, and the deleted personas: nothing reads a persona
// once it is in the trash (there is no undelete), so what earlier runs put there goes at the
// store's start rather than piling up for ever. Each persona's document file sweeps what a write
// of it that died left the first time this process opens it.
void sweep_blocking(const fs::path& root) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with(kStagingPrefix) && name != kTrashFolder) continue;
        std::error_code type_ec;
        if (it->symlink_status(type_ec).type() == fs::file_type::directory)
            (void)quarn_storage::tree::remove_tree(it->path());
    }
}

std::int64_t clamp_now(std::int64_t ms) {
    return ms < 0 ? 0 : ms;
}

} // namespace

PersonaStore::PersonaStore(fs::path root, std::shared_ptr<log::LogSink> log,
                           std::function<std::int64_t()> now_ms)
    : root_(std::move(root)), log_(std::move(log)), now_ms_(std::move(now_ms)) {
    if (!log_) log_ = std::make_shared<log::NoLog>();
    if (!now_ms_) now_ms_ = quarn_storage::clock::system_unix_millis;
}

Task<Unit> PersonaStore::sweep_once() {
    if (swept_.load(std::memory_order_acquire)) co_return Unit{};
    auto guard = co_await lock_.lock();
    if (swept_.load(std::memory_order_acquire)) co_return Unit{};
    auto work = [this] {
        sweep_blocking(root_);
        return Result<Unit>(Unit{});
    };
    auto swept = co_await detail::off_thread(std::move(work));
    swept_.store(true, std::memory_order_release);
    co_return swept;
}

Task<std::optional<PersonaV1>> PersonaStore::read(std::string folder) {
    (void)co_await sweep_once();
    auto work = [this, &folder] { return read_blocking(root_, folder, log_); };
    co_return co_await detail::off_thread(std::move(work));
}

Task<std::optional<PersonaV1>> PersonaStore::get(std::string id) {
    if (auto ok = check_id(id); !ok) co_return std::unexpected(std::move(ok.error()));
    co_return co_await read(std::move(id));
}

Task<PersonaV1> PersonaStore::must_get(std::string id) {
    auto found = co_await get(id);
    if (!found) co_return std::unexpected(std::move(found.error()));
    if (!*found) co_return error::fail("no persona " + id);
    co_return std::move(**found);
}

Task<std::vector<PersonaV1>> PersonaStore::list() {
    auto scan = [this] { return candidates_blocking(root_); };
    auto names = co_await detail::off_thread(std::move(scan));
    if (!names) co_return std::unexpected(std::move(names.error()));
    std::vector<PersonaV1> out;
    for (auto& name : *names) {
        auto persona = co_await read(name);
        if (!persona) {
            log_->event(
                log::LogLevel::Warn, kStoreTarget, "persona skipped",
                {{"persona", json::Json(boost::json::string_view(name))},
                 {"error", json::Json(boost::json::string_view(persona.error().display()))}});
            continue;
        }
        if (*persona) out.push_back(std::move(**persona));
    }
    std::sort(out.begin(), out.end(), [](const PersonaV1& a, const PersonaV1& b) {
        if (a.created_at != b.created_at) return a.created_at > b.created_at;
        return a.id > b.id;
    });
    co_return out;
}

Task<PersonaV1> PersonaStore::rename(std::string id, std::string name) {
    auto persona = co_await must_get(id);
    if (!persona) co_return std::unexpected(std::move(persona.error()));
    auto cleaned = clean_name(name);
    if (!cleaned) co_return std::unexpected(std::move(cleaned.error()));
    persona->name = std::move(*cleaned);
    auto checked = reparse(*persona);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto guard = co_await lock_.lock();
    auto work = [this, &id, &checked] {
        return write_document_blocking(root_, id, *checked, log_);
    };
    auto written = co_await detail::off_thread(std::move(work));
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return std::move(*checked);
}

Task<Unit> PersonaStore::delete_persona(std::string id) {
    auto persona = co_await must_get(id);
    if (!persona) co_return std::unexpected(std::move(persona.error()));
    auto guard = co_await lock_.lock();
    const std::int64_t now = clamp_now(now_ms_());
    auto work = [this, &id, now] { return trash_blocking(root_, id, now); };
    co_return co_await detail::off_thread(std::move(work));
}

Task<PersonaV1> PersonaStore::create_from_take(PersonaDraft draft) {
    const std::int64_t now = clamp_now(now_ms_());
    std::optional<std::string> clip_name;
    if (draft.clip_source) clip_name = clip_file_name(*draft.clip_source);
    auto persona = build(new_id(now), now, draft, clip_name);
    if (!persona) co_return std::unexpected(std::move(persona.error()));
    if (draft.clip_source) {
        auto check = [&draft] { return check_clip(*draft.clip_source); };
        auto checked = co_await detail::off_thread(std::move(check));
        if (!checked) co_return std::unexpected(std::move(checked.error()));
    }
    auto installed = co_await install(*persona, draft.clip_source, clip_name);
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    co_return std::move(*persona);
}

Task<PersonaV1> PersonaStore::import(std::string text) {
    auto read = quarn_contract::persona::parse_persona(text);
    if (!read) co_return error::fail(read.error().display());
    // A file from elsewhere names its persona by the same rule as the user does here.
    auto name = clean_name(read->name);
    if (!name) co_return std::unexpected(std::move(name.error()));
    read->name = std::move(*name);
    read->id = new_id(clamp_now(now_ms_()));
    read->reference_clip.reset();
    auto persona = reparse(*read);
    if (!persona) co_return std::unexpected(std::move(persona.error()));
    auto installed = co_await install(*persona, std::nullopt, std::nullopt);
    if (!installed) co_return std::unexpected(std::move(installed.error()));
    co_return std::move(*persona);
}

Task<std::string> PersonaStore::export_persona(std::string id) {
    auto persona = co_await must_get(std::move(id));
    if (!persona) co_return std::unexpected(std::move(persona.error()));
    co_return export_text(*persona);
}

Task<Unit> PersonaStore::install(PersonaV1 persona, std::optional<fs::path> clip_source,
                                 std::optional<std::string> clip_file_name) {
    (void)co_await sweep_once();
    auto guard = co_await lock_.lock();
    auto work = [this, &persona, &clip_source, &clip_file_name] {
        return install_blocking(root_, persona, clip_source, clip_file_name, log_);
    };
    co_return co_await detail::off_thread(std::move(work));
}

} // namespace quarn_library::personas::store

namespace quarn_library::personas_api {

namespace stores {

std::shared_ptr<personas::store::PersonaStore> shared_store(const std::filesystem::path& root,
                                                            std::shared_ptr<log::LogSink> log) {
    static std::mutex mutex;
    static std::map<std::filesystem::path, std::shared_ptr<personas::store::PersonaStore>> STORES;
    std::lock_guard lock(mutex);
    auto& slot = STORES[root];
    if (!slot) slot = std::make_shared<personas::store::PersonaStore>(root, std::move(log));
    return slot;
}

} // namespace stores

personas::PersonaDraft
draft_from_request(const quarn_contract::persona_request::PersonaCreateRequest& request,
                   const std::optional<std::filesystem::path>& take_audio) {
    personas::PersonaDraft draft;
    draft.name = request.name;
    draft.source_track_id = request.track_id;
    draft.style_chips = request.style_chips;
    draft.vocal_description = request.vocal_description.value_or("");
    draft.recipe = request.recipe;
    draft.lora = request.lora;
    draft.seed_policy = request.seed_policy;
    if (request.include_clip.value_or(false)) draft.clip_source = take_audio;
    return draft;
}

} // namespace quarn_library::personas_api

namespace quarn_library::service {

std::shared_ptr<personas::store::PersonaStore> Library::personas() const {
    return personas_api::stores::shared_store(root_ / personas_api::kPersonasFolder, log_);
}

Task<personas::PersonaV1>
Library::create_persona_from_take(quarn_contract::persona_request::PersonaCreateRequest request) {
    auto input = co_await get_processor_input(request.track_id);
    if (!input) co_return std::unexpected(std::move(input.error()));
    if (!*input) co_return error::fail(personas_api::kTakeUnavailable);
    auto draft = personas_api::draft_from_request(request, (*input)->audio_path);
    auto store = personas();
    co_return co_await store->create_from_take(std::move(draft));
}

} // namespace quarn_library::service
