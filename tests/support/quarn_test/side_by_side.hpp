#pragma once
// Independent runs of one test side by side: each with folders, processes and random sequences of
// its own, waiting on them more than it computes.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace quarn_test {

// Runs job(i) for each i below `count`, `threads` at a time, each thread taking the next i; once
// `stop()` holds no further job starts. The milliseconds each job took (0 for one not run).
inline std::vector<long long> side_by_side(
    std::size_t count, unsigned threads, const std::function<void(std::size_t)>& job,
    const std::function<bool()>& stop = [] { return false; }) {
    std::vector<long long> took(count, 0);
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads && t < count; ++t)
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < count && !stop(); i = next++) {
                const auto began = std::chrono::steady_clock::now();
                job(i);
                took[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - began)
                              .count();
            }
        });
    for (auto& worker : workers)
        worker.join();
    return took;
}

} // namespace quarn_test
