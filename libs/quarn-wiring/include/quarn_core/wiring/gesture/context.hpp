#pragma once
// The gesture context handed to every planner and finisher: the Core's service bundle, the
// storage roots resolved once, and the drop box of files dropped on the window. Copies share all
// three.
#include "quarn_core/wiring/deps.hpp"

#include "quarn_storage/storage.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quarn_core::wiring::gesture {

// A monotonic clock; tests pass their own so that ages are exact.
using Instant = std::chrono::steady_clock::time_point;
using Clock = std::function<Instant()>;
Clock system_clock();

// The files dropped on the window, waiting for the import gesture to take them one by one. The
// batch lives while it is touched at least every 30 s.
class DropBox {
public:
    static constexpr std::chrono::seconds kFresh{30};

    explicit DropBox(Clock clock) : clock_(std::move(clock)) {}

    // Replaces whatever was staged (an empty list clears the box); the number of paths given.
    std::size_t stage(std::vector<std::string> paths);
    // The next path in drop order, or none when the box is empty or the batch went stale.
    std::optional<std::string> take();

private:
    struct Staged {
        std::vector<std::string> paths; // front first
        std::size_t next = 0;
        Instant touched;
    };
    Clock clock_;
    std::mutex mutex_;
    std::optional<Staged> staged_; // guarded by mutex_
};

struct Ctx {
    deps::SliceDeps deps;
    quarn_storage::storage::Storage storage;
    std::shared_ptr<DropBox> drop;

    // Resolves the storage roots from the bundle's data folder (with the environment's
    // override) and makes an empty drop box on the same clock.
    static Ctx make(deps::SliceDeps deps, Clock clock);
};

} // namespace quarn_core::wiring::gesture
