#pragma once
// The start sweep of a store that is made again for each call, or by several parts of the
// program (see sweep_temporaries in atomic.hpp for what it removes).
#include <filesystem>
#include <functional>
#include <string_view>

namespace quarn_storage::atomic {

// sweep_temporaries(target), only the first time this process asks for `target`: the store
// sweeps when the process first uses it, and never under a write of its own process in flight,
// provided every writer of the target asks before it writes.
void sweep_temporaries_once(const std::filesystem::path& target);

// sweep_folder_temporaries(folder, is_document), only the first time this process asks for
// `folder`, with the same provision: a store of many documents in a folder asks before it reads
// or writes any of them.
void sweep_folder_temporaries_once(const std::filesystem::path& folder,
                                   const std::function<bool(std::string_view)>& is_document);

// `sweep` run only the first time this process asks for `folder` (the key
// sweep_folder_temporaries_once uses, under the same lock), for a store whose start removes more
// than temporaries: files no record of it names, which a write in flight may be about to name.
void sweep_folder_once(const std::filesystem::path& folder, const std::function<void()>& sweep);

} // namespace quarn_storage::atomic
