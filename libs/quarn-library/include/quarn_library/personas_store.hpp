#pragma once
// The persona folder store: one folder per persona under a root ("personas" in the tracks root),
// named by the persona's id and holding "persona.json" and the optional reference clip. A persona
// folder is assembled under ".staging-<id>" and moved into place whole; a deleted one is moved to
// ".trash/<id>-<millis>" and stays there. Changes of one root run one at a time under the store's
// lock; reads take no lock. Persona folders are opened beneath the root without following links.
#include "quarn_library/error.hpp"
#include "quarn_library/log.hpp"
#include "quarn_library/personas.hpp"

#include "quarn_async/mutex.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn_library::personas::store {

using error::Result;
using error::Task;
using error::Unit;

inline constexpr std::string_view kStoreTarget = "quarn_library::personas::store";
inline constexpr std::string_view kTrashFolder = ".trash";
inline constexpr std::string_view kStagingPrefix = ".staging-";

class PersonaStore {
public:
    // `now_ms`: whole milliseconds since the Unix epoch (the system clock when not given).
    explicit PersonaStore(fs::path root, std::shared_ptr<log::LogSink> log = {},
                          std::function<std::int64_t()> now_ms = {});
    PersonaStore(const PersonaStore&) = delete;
    PersonaStore& operator=(const PersonaStore&) = delete;

    const fs::path& root() const noexcept { return root_; }

    // The persona in the folder; none without "persona.json"; the persona error's text, or
    // "persona <folder> names id <id>" when the document names another id.
    Task<std::optional<PersonaV1>> read(std::string folder);
    // check_id, then read.
    Task<std::optional<PersonaV1>> get(std::string id);
    // get; none is "no persona <id>".
    Task<PersonaV1> must_get(std::string id);
    // Every readable persona, newest first (then by id, descending). A folder that does not read
    // is skipped with the warning "persona skipped".
    Task<std::vector<PersonaV1>> list();
    Task<PersonaV1> rename(std::string id, std::string name);
    // Moves the persona's folder to the trash. (`delete` is a keyword.)
    Task<Unit> delete_persona(std::string id);
    // A new persona from a take, with its reference clip when the draft names a source.
    Task<PersonaV1> create_from_take(PersonaDraft draft);
    // A persona from an exported text: a new id, no reference clip, everything else as read.
    Task<PersonaV1> import(std::string text);
    // The export text of the persona. (`export` is a keyword.)
    Task<std::string> export_persona(std::string id);
    // Assembles the persona's folder in staging (clip copied, "persona.json" written) and moves it
    // into place; a failed step removes the staging folder.
    Task<Unit> install(PersonaV1 persona, std::optional<fs::path> clip_source,
                       std::optional<std::string> clip_file_name);

private:
    // The first call of the store removes what writes that died left: staging folders and the
    // temporaries beside each "persona.json". Under the lock, so never one in flight; later calls
    // do not wait for it.
    Task<Unit> sweep_once();

    fs::path root_;
    std::shared_ptr<log::LogSink> log_;
    std::function<std::int64_t()> now_ms_;
    quarn_async::AsyncMutex lock_;
    std::atomic<bool> swept_ = false; // set under lock_, once the sweep is done
};

} // namespace quarn_library::personas::store
