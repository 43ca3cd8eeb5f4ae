#pragma once
// Work on a library document spread over threads side by side: checking its text, reading its
// tracks and preparing their saved texts. Not installed.
#include <algorithm>
#include <cstddef>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

namespace quarn_library::store::internal {

// How many parts a document is checked, read and prepared in, each on a thread of its own:
// below a megabyte or so a thread costs more than it saves.
inline std::size_t part_count(std::size_t bytes) {
    constexpr std::size_t kPartBytes = std::size_t{1} << 20;
    constexpr std::size_t kMostParts = 8;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<std::size_t>(std::min(cores, bytes / kPartBytes), 1, kMostParts);
}

// Runs work(0) … work(parts - 1), the last on this thread and the others on threads of their
// own (on this one too when no thread can be started).
template <class F> void run_parts(std::size_t parts, F work) {
    std::vector<std::future<void>> started;
    started.reserve(parts);
    for (std::size_t i = 0; i + 1 < parts; ++i) {
        try {
            started.push_back(std::async(std::launch::async, [&work, i] { work(i); }));
        } catch (const std::system_error&) {
            work(i);
        }
    }
    if (parts > 0) work(parts - 1);
    for (auto& f : started)
        f.get();
}

// Runs work(from, to) over [0, n) cut into `parts` ranges side by side (fewer when n is small).
template <class F> void run_ranges(std::size_t n, std::size_t parts, F work) {
    parts = std::clamp<std::size_t>(parts, 1, std::max<std::size_t>(n, 1));
    run_parts(parts, [n, parts, &work](std::size_t part) {
        work(n * part / parts, n * (part + 1) / parts);
    });
}

} // namespace quarn_library::store::internal
