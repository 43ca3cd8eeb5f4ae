#pragma once
// The classic edition's lock link "SingletonLock" ("<host>-<pid>") in a profile folder: read at
// start-up before the instance lock is taken, and by the adoption probes on every detection.
// Only read, never created, changed or removed.
#include "quarn_adopt/probes.hpp"

#include <filesystem>

namespace quarn_desktop_lib::electron_lock {

// Never fails: an unreadable entry is Stale, which callers treat as free.
quarn_adopt::probes::LockState check(const std::filesystem::path& profile_dir);

} // namespace quarn_desktop_lib::electron_lock
