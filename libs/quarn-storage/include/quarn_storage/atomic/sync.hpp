#pragma once
// Making what a later step relies on durable: a file's data, a folder's entries. The atomic
// writes sync through these; callers that make files or trees by other means (downloads,
// extracted archives, renamed folders, markers) call them before a step that relies on them.
#include "quarn_storage/atomic.hpp"

#include <cstdint>
#include <filesystem>

namespace quarn_storage::atomic {

// fsync of a file's data and size; the last path component is not followed if it is a link.
Result sync_file(const std::filesystem::path& file);
// fsync of a folder, so the entries created, renamed or removed in it are on the device.
Result sync_folder(const std::filesystem::path& folder);
// fsync of an already open file or folder, for callers that reach it through a descriptor walk;
// `path` names it to the sync observer only.
Result sync_open_fd(int fd, const std::filesystem::path& path);
// Starts writing the file's dirty data from `offset` (`length` bytes, 0: to its end) to the
// device without waiting for it, so that a sync that follows waits for less. Only a start: a
// failure shows in that sync.
void start_writeback(int fd, std::uint64_t offset = 0, std::uint64_t length = 0) noexcept;
// Every regular file and folder of the tree, each folder after what is in it; links are neither
// followed nor synced. The first failure ends the walk.
Result sync_tree(const std::filesystem::path& root);
// Makes `folder` and its missing ancestors, each one made synced into the folder that holds it:
// a file renamed into a folder whose own name never reached the device is lost with it. A file
// in the way fails as std::filesystem::create_directories fails.
Result make_folders(const std::filesystem::path& folder);

namespace testing {
// Called after every successful sync of this library with the path synced (the temporary for a
// staged file), on the syncing thread, so tests can check what reached the device before a
// later step. Set it while nothing syncs; nullptr removes it.
using SyncObserver = void (*)(const std::filesystem::path&);
void set_sync_observer(SyncObserver observer) noexcept;
// Called just before every sync with the path about to be synced, on the syncing thread: what a
// folder holds then is what its sync is sure to cover, while one read once the sync is over may
// show a rename made meanwhile. Same rules as set_sync_observer.
void set_sync_start_observer(SyncObserver observer) noexcept;
} // namespace testing

} // namespace quarn_storage::atomic
