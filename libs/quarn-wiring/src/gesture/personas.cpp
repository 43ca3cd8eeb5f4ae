#include "quarn_core/wiring/gesture/personas.hpp"

#include "dialog_support.hpp"

#include "quarn_core/host/core_host.hpp"
#include "quarn_core/wiring/track_library.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_contract/names.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_jobs/gesture/dialog_finishes.hpp"
#include "quarn_json/codec.hpp"
#include "quarn_json/utf8.hpp"
#include "quarn_library/personas.hpp"
#include "quarn_library/service.hpp"
#include "quarn_storage/read_file.hpp"

#include <expected>
#include <utility>

namespace quarn_core::wiring::gesture::personas {

namespace fs = std::filesystem;
using dialogs::detail::arg;

namespace {

quarn_json::Value persona_spec(std::string_view title, std::string_view button_or_empty,
                               std::optional<std::string> default_name) {
    quarn_json::Object spec;
    spec.emplace("title", quarn_json::String(title));
    if (!button_or_empty.empty()) spec.emplace("button", quarn_json::String(button_or_empty));
    if (default_name) spec.emplace("defaultName", quarn_json::String(*default_name));
    spec.emplace("filters", filters());
    return quarn_json::Value(std::move(spec));
}

// The picked file as text: refused when it cannot be read, is larger than any persona file, or
// is not UTF-8.
std::expected<std::string, std::string> read_persona_file(const fs::path& path) {
    auto bytes = quarn_storage::read_document(path, kMaxFileBytes,
                                              quarn_storage::ReadOptions{.regular_only = true});
    if (!bytes && bytes.error() == std::errc::file_too_large)
        return std::unexpected(std::string("persona file is larger than 1 MiB"));
    if (!bytes) return std::unexpected(bytes.error().message());
    if (!quarn_json::utf8::is_valid(*bytes))
        return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::move(*bytes);
}

} // namespace

quarn_json::Array filters() {
    quarn_json::Array list;
    list.push_back(dialogs::detail::filter("Quarn persona", {kExtension}));
    return list;
}

std::string file_stem(std::string_view name) {
    // Room for ".quarn-persona" and the atomic write's temporary beside it.
    constexpr std::size_t kRoom = 64;
    return quarn_contract::names::file_stem(name, {'_', "persona", "persona", kRoom});
}

fs::path with_extension(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // A name whose only full stop is its first character has no extension.
    if (dot != std::string::npos && dot != 0) {
        const std::string_view extension = std::string_view(name).substr(dot + 1);
        if (quarn_json::utf8::is_valid(extension) && extension.size() == kExtension.size()) {
            bool same = true;
            for (std::size_t i = 0; i < extension.size(); ++i) {
                char c = extension[i];
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                same = same && c == kExtension[i];
            }
            if (same) return path;
        }
    }
    fs::path out = path;
    out.replace_filename(name + "." + std::string(kExtension));
    return out;
}

boost::asio::awaitable<Planned> plan_import(Ctx ctx, quarn_json::Array) {
    auto library = dialogs::detail::library(ctx);
    if (!library) co_return Planned::answer(std::move(library.error()));
    co_return Planned::gesture(
        Kind::PickFile, persona_spec("Import persona", "Import", std::nullopt),
        channels::Work{channels::Work::Dialog{dialogs::Work{dialogs::PersonaImport{}}}});
}

boost::asio::awaitable<Planned> plan_export(Ctx ctx, quarn_json::Array args) {
    auto library = dialogs::detail::library(ctx);
    if (!library) co_return Planned::answer(std::move(library.error()));
    auto store = (*library)->personas();
    // Any persona id that names none, a missing one ("null") included, is "persona is unavailable".
    std::string id = track_library::renderer_text(arg(args, 0));
    auto read = store->get(id);
    auto persona = co_await std::move(read);
    if (!persona || !*persona) co_return Planned::answer(failed("persona is unavailable"));
    auto name = file_stem((*persona)->name) + "." + std::string(kExtension);
    co_return Planned::gesture(Kind::SaveFile, persona_spec("Export persona", {}, std::move(name)),
                               channels::Work{channels::Work::Dialog{
                                   dialogs::Work{dialogs::PersonaExport{std::move(id)}}}});
}

boost::asio::awaitable<quarn_json::Value> finish_export(Ctx ctx, std::string persona_id,
                                                        std::vector<std::string> paths) {
    auto library = dialogs::detail::library(ctx);
    if (!library) co_return std::move(library.error());
    if (paths.empty()) co_return ok(false);
    auto op = quarn_jobs::gesture::dialogs::finishes::persona_export(
        std::move(*library), std::move(persona_id), with_extension(fs::path(paths.front())));
    co_return co_await std::move(op);
}

boost::asio::awaitable<quarn_json::Value> finish_import(Ctx ctx, std::vector<std::string> paths) {
    auto library = dialogs::detail::library(ctx);
    if (!library) co_return std::move(library.error());
    if (paths.size() != 1) co_return ok(nullptr);
    auto store = (*library)->personas();
    auto read = quarn_async::run_blocking(
        [path = fs::path(paths.front())] { return read_persona_file(path); });
    auto text = co_await std::move(read);
    if (!text) co_return failed(text.error());
    // The store gives the persona a new id (so it never replaces an existing one), drops its
    // reference clip and installs it whole under its install lock.
    auto import = store->import(std::move(*text));
    auto persona = co_await std::move(import);
    if (!persona) co_return failed_from(persona.error());
    co_return ok(quarn_json::to_value(*persona));
}

} // namespace quarn_core::wiring::gesture::personas
