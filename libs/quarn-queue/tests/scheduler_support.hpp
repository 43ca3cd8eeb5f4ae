#pragma once
// What the scheduler tests share: a plain insert, a wait on a condition without a fixed sleep,
// lookups in a snapshot, and a scheduler started over a real document file.
#include "queue_support.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace scheduler_test {

using namespace quarn_queue;
using namespace quarn_queue::testing;
using gq::QueueEntryStatus;
using scheduler::GenerationQueueScheduler;
using Kind = error::QueueError::Kind;

inline gq::QueueInsert plain(std::string prompt) {
    return gq::QueueInsert{std::nullopt, std::nullopt, request(std::move(prompt))};
}

// Waits, without a fixed sleep, until the condition holds; false after ten seconds.
inline bool eventually(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::yield();
    }
    return true;
}

inline const gq::QueueEntry* find(const gq::QueueSnapshot& s, std::string_view id) {
    for (const auto& e : s.entries)
        if (e.id == id) return &e;
    return nullptr;
}

inline bool status_is(const gq::QueueSnapshot& s, std::string_view id, QueueEntryStatus status) {
    auto e = find(s, id);
    return e && e->status == status;
}

struct Started {
    TempDir dir;
    Fixture f{dir.path()};
    Runtime rt;

    Started() {
        auto ready = rt.run([&] { return f.scheduler.init(); });
        EXPECT_TRUE(ready);
    }
    // Shut down before the run time ends, as the queue's owner does: a take or a save still in
    // flight when the run time stops would stay suspended, holding the scheduler, for good.
    ~Started() {
        f.store->open_gate();
        (void)rt.run([&] { return f.scheduler.shutdown(); });
    }
    scheduler::Result<gq::QueueSnapshot> enqueue(std::string prompt) {
        return rt.run([&] { return f.scheduler.enqueue(plain(prompt)); });
    }
    gq::QueueDocument stored() {
        auto doc = quarn_json::from_text<gq::QueueDocument>(read_text(f.file));
        EXPECT_TRUE(doc);
        return doc ? *doc : gq::QueueDocument{};
    }
};

} // namespace scheduler_test
