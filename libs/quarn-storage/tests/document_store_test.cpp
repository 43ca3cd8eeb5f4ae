// The document store for blocking callers (quarn_storage::document::Store): a change written, then
// held; a write that fails leaves the held copy and the file as they were; a change that reports
// no change writes nothing; a file out of reach holds the empty document and is read again; a
// newer version's document is never read as this build's and refuses every change.
#include "counter_document.hpp"

#include "quarn_storage/document/store.hpp"

#include "quarn_test/blocked_write.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <thread>
#include <vector>

namespace document_test {

namespace {

using document::State;
using quarn_test::read_file;
using quarn_test::TempDir;
using quarn_test::write_file;

// A counter that starts at -1 where the file gives none of this build's.
struct StoreCodec {
    using Doc = Counter;
    using Error = std::string;
    Counter empty() const { return Counter{-1}; }
    document::Verdict<Counter> parse(std::string_view text) const { return parse_counter(text); }
    std::string serialize(const Counter& c) const { return counter_text(static_cast<int>(c.n)); }
    std::string failed(const document::WriteError& e) const { return e.display(); }
};

using CounterStore = document::Store<StoreCodec>;

double held(CounterStore& store) {
    return store.read([](const Counter& c) { return c.n; });
}

std::expected<double, std::string> bump(CounterStore& store) {
    return store.update([](Counter& c) -> std::expected<double, std::string> {
        c.n += 1;
        return c.n;
    });
}

TEST(DocumentStore, ChangesAreWrittenThenHeld) {
    TempDir dir;
    write_file(dir / "counter.json", counter_text(1));
    CounterStore store(spec_for(dir / "counter.json"), StoreCodec{});
    EXPECT_EQ(held(store), 1);
    EXPECT_EQ(bump(store), 2);
    EXPECT_EQ(read_file(dir / "counter.json"), counter_text(2));
    // A change that fails writes nothing and holds nothing of what it did to its copy.
    auto refused = store.update([](Counter& c) -> std::expected<void, std::string> {
        c.n = 100;
        return std::unexpected(std::string("refused by the change"));
    });
    EXPECT_EQ(refused.error(), "refused by the change");
    EXPECT_EQ(held(store), 2);
    // A change that reports none is not written.
    write_file(dir / "counter.json", counter_text(7));
    auto same = store.update([](Counter& c) -> std::expected<document::Change<int>, std::string> {
        c.n = 50;
        return document::Change<int>{3, false};
    });
    EXPECT_EQ(same, 3);
    EXPECT_EQ(held(store), 2);
    EXPECT_EQ(read_file(dir / "counter.json"), counter_text(7));
}

TEST(DocumentStore, AWriteThatFailsLeavesTheHeldCopyAndTheFileAsTheyWere) {
    TempDir dir;
    const auto path = dir / "counter.json";
    CounterStore store(spec_for(path), StoreCodec{});
    EXPECT_EQ(held(store), -1);
    EXPECT_EQ(bump(store), 0);
    {
        quarn_test::BlockedWrite blocked(path);
        auto failed = bump(store);
        ASSERT_TRUE(blocked.reached());
        EXPECT_EQ(failed.error(), "could not write counter: Is a directory");
    }
    EXPECT_EQ(held(store), 0);
    fs::remove_all(path);
    write_file(path, counter_text(0));
    EXPECT_EQ(bump(store), 1);
    EXPECT_EQ(read_file(path), counter_text(1));
}

TEST(DocumentStore, AFileOutOfReachHoldsTheEmptyDocumentAndIsReadAgain) {
    TempDir dir;
    const auto path = dir / "counter.json";
    fs::create_directory(path);
    CounterStore store(spec_for(path), StoreCodec{});
    EXPECT_EQ(held(store), -1);
    EXPECT_EQ(store.found().state, State::Unreadable);
    EXPECT_EQ(bump(store).error(),
              "counter could not be read and is left unchanged: Is a directory");
    fs::remove(path);
    write_file(path, counter_text(4));
    EXPECT_EQ(held(store), 4);
    EXPECT_EQ(bump(store), 5);
}

TEST(DocumentStore, ANewerDocumentIsNeverReadAsThisBuildsAndRefusesEveryChange) {
    TempDir dir;
    const auto path = dir / "counter.json";
    write_file(path, R"({"version":2,"n":4})");
    const int parsed = parsed_counters;
    CounterStore store(spec_for(path), StoreCodec{});
    EXPECT_EQ(held(store), -1);
    EXPECT_EQ(parsed_counters, parsed);
    EXPECT_EQ(bump(store).error(),
              "counter was written by a newer version of Quarn and is left unchanged");
    EXPECT_EQ(held(store), -1);
    EXPECT_EQ(read_file(path), R"({"version":2,"n":4})");
}

TEST(DocumentStore, ConcurrentChangesAreAllKept) {
    TempDir dir;
    write_file(dir / "counter.json", counter_text(0));
    CounterStore store(spec_for(dir / "counter.json"), StoreCodec{});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                EXPECT_TRUE(bump(store));
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(held(store), 40);
    EXPECT_EQ(read_file(dir / "counter.json"), counter_text(40));
}

} // namespace

} // namespace document_test
