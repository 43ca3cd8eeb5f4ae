// Folders and the prompt history: the store's document changes and the facade's operations over
// them. The rules themselves are the plain functions of folders and prompts.
#include "quarn_library/service.hpp"

#include "quarn_library/folders.hpp"
#include "quarn_library/prompts.hpp"
#include "quarn_library/views.hpp"

#include "quarn_contract/jsstr/strings.hpp"

namespace quarn_library::store {

Task<folders::FolderRecord> LibraryStore::create_folder(std::string name) {
    std::string id = mint_id();
    const double t = now();
    auto change = [&](LibraryData& doc) -> Result<Change<folders::FolderRecord>> {
        auto made = folders::insert_folder(doc.folders, name, std::move(id), t);
        if (!made) return std::unexpected(std::move(made.error()));
        return Change<folders::FolderRecord>{std::move(*made), true};
    };
    co_return co_await mutate<folders::FolderRecord>(change);
}

Task<folders::Renamed> LibraryStore::rename_folder(std::string id, std::string name) {
    auto change = [&](LibraryData& doc) -> Result<Change<folders::Renamed>> {
        auto renamed = folders::update_folder_name(doc.folders, id, name);
        if (!renamed) return std::unexpected(std::move(renamed.error()));
        const bool changed = renamed->changed;
        return Change<folders::Renamed>{std::move(*renamed), changed};
    };
    co_return co_await mutate<folders::Renamed>(change);
}

Task<folders::FolderRecord> LibraryStore::remove_folder(std::string id) {
    const double t = now();
    auto change = [&](LibraryData& doc) -> Result<Change<folders::FolderRecord>> {
        auto removed = folders::delete_folder(doc.folders, doc.tracks, id, t);
        if (!removed) return std::unexpected(std::move(removed.error()));
        return Change<folders::FolderRecord>{std::move(*removed), true};
    };
    co_return co_await mutate<folders::FolderRecord>(change);
}

Task<std::vector<prompts::PromptRecord>> LibraryStore::list_prompts() {
    auto sorted = [](const LibraryData& doc) { return prompts::sort_prompts(doc.prompts); };
    co_return co_await read<std::vector<prompts::PromptRecord>>(sorted);
}

Task<std::optional<prompts::PromptRecord>> LibraryStore::record_prompt_use(std::string text) {
    if (quarn_contract::jsstr::js_trim(text).empty())
        co_return std::optional<prompts::PromptRecord>{};
    auto change = [&](LibraryData& doc) -> Result<Change<std::optional<prompts::PromptRecord>>> {
        // One instant for the new entry's id and its times.
        const double t = now();
        const std::size_t at = prompts::record_prompt(doc.prompts, text, t, deps_.random, t);
        return Change<std::optional<prompts::PromptRecord>>{doc.prompts[at], true};
    };
    co_return co_await mutate<std::optional<prompts::PromptRecord>>(change);
}

Task<prompts::PromptRecord> LibraryStore::star_prompt(std::string id, bool starred) {
    auto change = [&](LibraryData& doc) -> Result<Change<prompts::PromptRecord>> {
        auto at = prompts::update_prompt_star(doc.prompts, id, starred);
        if (!at) return std::unexpected(std::move(at.error()));
        return Change<prompts::PromptRecord>{doc.prompts[*at], true};
    };
    co_return co_await mutate<prompts::PromptRecord>(change);
}

Task<bool> LibraryStore::remove_prompt(std::string id) {
    auto change = [&](LibraryData& doc) -> Result<Change<bool>> {
        const bool removed = prompts::delete_prompt(doc.prompts, id);
        return Change<bool>{removed, removed};
    };
    co_return co_await mutate<bool>(change);
}

Task<std::size_t> LibraryStore::clear_prompts() {
    auto change = [](LibraryData& doc) -> Result<Change<std::size_t>> {
        const std::size_t removed = prompts::clear_unstarred_prompts(doc.prompts);
        return Change<std::size_t>{removed, removed > 0};
    };
    co_return co_await mutate<std::size_t>(change);
}

} // namespace quarn_library::store

namespace quarn_library::service {

Task<std::vector<LibraryFolder>> Library::list_folders() {
    auto s = co_await store();
    auto folders = co_await s->list_folders();
    if (!folders) co_return std::unexpected(std::move(folders.error()));
    std::vector<LibraryFolder> rows;
    rows.reserve(folders->size());
    for (const auto& f : *folders)
        rows.push_back(views::to_renderer_folder(f));
    co_return rows;
}

Task<folders::FolderRecord> Library::create_folder(std::string name) {
    auto s = co_await store();
    co_return co_await s->create_folder(std::move(name));
}

Task<folders::FolderRecord> Library::rename_folder(std::string id, std::string name) {
    auto s = co_await store();
    auto renamed = co_await s->rename_folder(std::move(id), std::move(name));
    if (!renamed) co_return std::unexpected(std::move(renamed.error()));
    co_return std::move(renamed->folder);
}

Task<LibraryOrganizerSnapshot> Library::remove_folder(std::string id) {
    auto s = co_await store();
    auto removed = co_await s->remove_folder(std::move(id));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    auto tracks = co_await list_tracks();
    if (!tracks) co_return std::unexpected(std::move(tracks.error()));
    auto folders = co_await list_folders();
    if (!folders) co_return std::unexpected(std::move(folders.error()));
    co_return LibraryOrganizerSnapshot{std::move(*tracks), std::move(*folders)};
}

Task<TrackRecord> Library::move_track_to_folder(std::string track_id,
                                                std::optional<std::string> folder_id) {
    auto s = co_await store();
    const double t = s->now();
    auto change = [&](store::LibraryData& doc) -> Result<store::Change<TrackRecord>> {
        auto track = store::must_get(std::span<TrackRecord>(doc.tracks), track_id);
        if (!track) return std::unexpected(std::move(track.error()));
        std::optional<std::string_view> target;
        if (folder_id) target = *folder_id;
        auto changed = folders::assign_track_folder(doc.folders, **track, target, t);
        if (!changed) return std::unexpected(std::move(changed.error()));
        return store::Change<TrackRecord>{**track, *changed};
    };
    co_return co_await s->mutate<TrackRecord>(change);
}

Task<std::vector<LibraryPrompt>> Library::list_prompts() {
    auto s = co_await store();
    auto prompts = co_await s->list_prompts();
    if (!prompts) co_return std::unexpected(std::move(prompts.error()));
    std::vector<LibraryPrompt> rows;
    rows.reserve(prompts->size());
    for (const auto& p : *prompts)
        rows.push_back(views::to_renderer_prompt(p));
    co_return rows;
}

Task<std::optional<prompts::PromptRecord>> Library::record_prompt_use(std::string text) {
    auto s = co_await store();
    co_return co_await s->record_prompt_use(std::move(text));
}

Task<prompts::PromptRecord> Library::star_prompt(std::string id, bool starred) {
    auto s = co_await store();
    co_return co_await s->star_prompt(std::move(id), starred);
}

Task<bool> Library::remove_prompt(std::string id) {
    auto s = co_await store();
    co_return co_await s->remove_prompt(std::move(id));
}

Task<std::size_t> Library::clear_prompts() {
    auto s = co_await store();
    co_return co_await s->clear_prompts();
}

} // namespace quarn_library::service
