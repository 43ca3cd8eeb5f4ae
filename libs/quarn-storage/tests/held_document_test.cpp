// The document held in memory (quarn_storage::document::HeldDocument): a change written, then
// held; a failed write keeps what was held; a file out of reach holds nothing and is read again;
// a newer version's document refuses every change.
#include "counter_document.hpp"

#include "quarn_storage/document/held.hpp"

#include "quarn_test/run.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <string>

namespace document_test {

namespace {

using document::State;
using quarn_test::read_file;
using quarn_test::TempDir;
using quarn_test::write_file;

// A held counter whose operations fail while the file is out of reach.
struct CounterCodec {
    using Doc = Counter;
    using Error = std::string;
    document::Verdict<Counter> parse(std::string_view text) const { return parse_counter(text); }
    std::string serialize(const Counter& c) const { return counter_text(static_cast<int>(c.n)); }
    std::optional<std::string> unusable(const document::Found& found) const {
        if (found.state == State::Unreadable || found.state == State::TooLarge)
            return std::string(document::state_name(found.state));
        return std::nullopt;
    }
    std::string failed(const document::WriteError& e) const { return e.display(); }
};

using HeldCounter = document::HeldDocument<CounterCodec>;

std::expected<double, std::string> bump(HeldCounter& held, bool fail = false) {
    return quarn_test::run_awaitable(held.mutate<double>(
        [fail](Counter& c) -> std::expected<document::Change<double>, std::string> {
            if (fail) return std::unexpected(std::string("refused by the change"));
            c.n += 1;
            return document::Change<double>{c.n, true};
        }));
}

TEST(HeldDocument, ChangesAreWrittenThenHeld) {
    TempDir dir;
    write_file(dir / "counter.json", counter_text(1));
    HeldCounter held(spec_for(dir / "counter.json"), CounterCodec{});
    EXPECT_EQ(bump(held), 2);
    EXPECT_EQ(read_file(dir / "counter.json"), counter_text(2));
    EXPECT_EQ(bump(held, true).error(), "refused by the change");
    EXPECT_EQ(read_file(dir / "counter.json"), counter_text(2));
    // Another program's change is not seen: the document is held.
    write_file(dir / "counter.json", counter_text(10));
    EXPECT_EQ(bump(held), 3);
}

TEST(HeldDocument, AFailedWriteKeepsTheHeldDocument) {
    TempDir dir;
    HeldCounter held(spec_for(dir / "counter.json"), CounterCodec{});
    const auto held_n = [&] { return held.read([](const Counter& c) { return c.n; }); };
    EXPECT_EQ(held_n(), std::nullopt); // nothing is read before the first operation
    EXPECT_EQ(bump(held), 1);
    EXPECT_EQ(held_n(), 1);
    // A folder in the temporary's place makes the write fail (this document's temporaries are
    // uniquely named: the document's own place is taken instead).
    fs::remove(dir / "counter.json");
    fs::create_directory(dir / "counter.json");
    write_file(dir / "counter.json" / "inside", "");
    EXPECT_FALSE(bump(held));
    EXPECT_EQ(held_n(), 1);
    fs::remove_all(dir / "counter.json");
    EXPECT_EQ(bump(held), 2);
    EXPECT_EQ(held_n(), 2);
}

TEST(HeldDocument, AnOutOfReachFileHoldsNothingAndIsReadAgain) {
    TempDir dir;
    fs::create_directory(dir / "counter.json");
    HeldCounter held(spec_for(dir / "counter.json"), CounterCodec{});
    EXPECT_EQ(bump(held).error(), "unreadable");
    fs::remove(dir / "counter.json");
    write_file(dir / "counter.json", counter_text(4));
    EXPECT_EQ(bump(held), 5);
}

TEST(HeldDocument, ANewerDocumentIsShownAndEveryChangeRefused) {
    TempDir dir;
    write_file(dir / "counter.json", R"({"version":2,"n":4})");
    HeldCounter held(spec_for(dir / "counter.json"), CounterCodec{});
    EXPECT_EQ(bump(held).error(),
              "counter was written by a newer version of Quarn and is left unchanged");
    // Never parsed as this build's: the empty document is held.
    EXPECT_EQ(held.read([](const Counter& c) { return c.n; }), 0);
    EXPECT_EQ(held.found().state, State::Newer);
    EXPECT_EQ(read_file(dir / "counter.json"), R"({"version":2,"n":4})");
}

// The counter printed as a value by the File, which checks its integers.
struct PrintedCodec : CounterCodec {
    document::Printed serialize(const Counter& c) const {
        quarn_json::Object o;
        o.emplace("version", 1);
        o.emplace("n", static_cast<std::int64_t>(c.n));
        return {quarn_json::Value(std::move(o)), {.numbers = quarn_json::NumberStyle::Js}};
    }
};

TEST(HeldDocument, APrintedDocumentIsWrittenWithinTheSafeIntegers) {
    TempDir dir;
    write_file(dir / "counter.json", counter_text(1));
    document::HeldDocument<PrintedCodec> held(spec_for(dir / "counter.json"), PrintedCodec{});
    auto set = [&](double n) {
        return quarn_test::run_awaitable(held.mutate<double>(
            [n](Counter& c) -> std::expected<document::Change<double>, std::string> {
                c.n = n;
                return document::Change<double>{c.n, true};
            }));
    };
    EXPECT_EQ(set(5), 5);
    EXPECT_EQ(read_file(dir / "counter.json"), counter_text(5));
    EXPECT_EQ(set(9007199254740992.0).error(), "counter holds an integer beyond 2^53 - 1");
    EXPECT_EQ(read_file(dir / "counter.json"), counter_text(5));
    EXPECT_EQ(set(6), 6);
}

// A store that starts over reads the file again, whatever it held, and tells what it found.
TEST(HeldDocument, AReloadReadsTheFileAgainAndTellsWhatItFound) {
    TempDir dir;
    const auto file = dir / "counter.json";
    write_file(file, counter_text(1));
    HeldCounter held(spec_for(file), CounterCodec{});
    EXPECT_EQ(bump(held), 2);
    write_file(file, counter_text(10));
    auto reloaded = quarn_test::run_awaitable(held.reload());
    EXPECT_EQ(reloaded.found.state, State::Read);
    EXPECT_EQ(reloaded.doc, Counter{10});
    EXPECT_EQ(bump(held), 11);

    write_file(file, "not a counter");
    reloaded = quarn_test::run_awaitable(held.reload());
    EXPECT_EQ(reloaded.found.state, State::SetAside);
    EXPECT_FALSE(reloaded.doc);
    EXPECT_EQ(bump(held), 1);

    // Out of reach: nothing is held, and the next change reads again.
    fs::remove(file);
    fs::create_directory(file);
    reloaded = quarn_test::run_awaitable(held.reload());
    EXPECT_EQ(reloaded.found.state, State::Unreadable);
    fs::remove(file);
    write_file(file, counter_text(7));
    EXPECT_EQ(bump(held), 8);
}

// A counter changed in place: it keeps the text it was read from (handed over, not copied) and
// writes the new one from runs of text.
struct InPlaceCounter {
    Counter counter;
    std::string text;
    int kept = 0;
};

struct InPlaceCodec {
    static constexpr bool in_place = true;
    using Doc = InPlaceCounter;
    using Error = std::string;
    // A count given as a text is a record this build cannot take, in a document not to lose.
    document::Verdict<InPlaceCounter> parse(std::string text) const {
        if (text.find(R"("n":")") != std::string::npos)
            return document::NotText{std::make_error_code(std::errc::not_supported), "records"};
        auto read = parse_counter(text);
        if (auto* c = std::get_if<Counter>(&read)) return InPlaceCounter{*c, std::move(text), 0};
        return document::Unparsable{"not a counter"};
    }
    std::optional<std::string> unusable(const document::Found& found) const {
        if (found.state == State::Unreadable)
            return found.why.empty() ? std::string("unreadable") : "unreadable: " + found.why;
        return std::nullopt;
    }
    std::string failed(const document::WriteError& e) const { return e.display(); }
};

TEST(HeldDocument, AChangeInPlaceIsHeldOnlyOnceWritten) {
    enum Outcome { Changes, ChangesNothing, Refuses, Throws };
    struct Case {
        const char* what;
        Outcome outcome;
        bool blocked; // a folder in the document's place: the write fails
        bool kept;
    };
    const Case cases[] = {
        {"written", Changes, false, true},
        {"a change of nothing", ChangesNothing, false, false},
        {"refused by the change", Refuses, false, false},
        {"thrown out of", Throws, false, false},
        {"a failed write", Changes, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const auto file = dir / "counter.json";
        write_file(file, counter_text(3));
        document::HeldDocument<InPlaceCodec> held(spec_for(file), InPlaceCodec{});
        const auto n = [&held] {
            auto view = [](const InPlaceCounter& d) { return d.counter.n; };
            return quarn_test::run_awaitable(held.view(view));
        };
        ASSERT_EQ(n(), 3);
        if (c.blocked) {
            fs::remove(file);
            fs::create_directory(file);
            write_file(file / "inside", "");
        }
        double before = 0;
        document::InPlace<InPlaceCounter, std::string> edit;
        edit.prepare = [&before](InPlaceCounter& d) { before = d.counter.n; };
        edit.apply = [&c](InPlaceCounter& d) -> std::expected<bool, std::string> {
            d.counter.n = 4;
            if (c.outcome == Refuses) return std::unexpected(std::string("refused"));
            if (c.outcome == Throws) throw std::runtime_error("thrown");
            return c.outcome == Changes;
        };
        edit.text = [](InPlaceCounter& d) {
            d.text = counter_text(static_cast<int>(d.counter.n));
            const std::string_view all = d.text;
            return std::vector<std::string_view>{all.substr(0, 3), all.substr(3)};
        };
        edit.keep = [](InPlaceCounter& d) { ++d.kept; };
        edit.put_back = [&before](InPlaceCounter& d) { d.counter.n = before; };
        if (c.outcome == Throws) {
            EXPECT_THROW(quarn_test::run_awaitable(held.edit(std::move(edit))), std::runtime_error);
        } else {
            auto done = quarn_test::run_awaitable(held.edit(std::move(edit)));
            EXPECT_EQ(done.has_value(), c.outcome == Changes ? !c.blocked : c.outcome != Refuses);
        }
        EXPECT_EQ(n(), c.kept ? 4 : 3);
        auto kept = [](const InPlaceCounter& d) { return d.kept; };
        EXPECT_EQ(quarn_test::run_awaitable(held.view(kept)), c.kept ? 1 : 0);
        if (c.blocked) continue;
        EXPECT_EQ(read_file(file), counter_text(c.kept ? 4 : 3));
    }
}

TEST(HeldDocument, AViewOfAFileOutOfReachIsTheCodecsErrorWithWhatTheReaderSaid) {
    TempDir dir;
    const auto file = dir / "counter.json";
    document::HeldDocument<InPlaceCodec> held(spec_for(file), InPlaceCodec{});
    auto n = [&held] {
        auto view = [](const InPlaceCounter& d) { return d.counter.n; };
        return quarn_test::run_awaitable(held.view(view));
    };
    fs::create_directory(file);
    EXPECT_EQ(n().error(), "unreadable");
    fs::remove(file);
    // Records the reader cannot take: left as they are, and read again by the next operation.
    write_file(file, R"({"version":1,"n":"many"})");
    EXPECT_EQ(n().error(), "unreadable: records");
    EXPECT_EQ(held.found().why, "records");
    EXPECT_EQ(read_file(file), R"({"version":1,"n":"many"})");
    write_file(file, counter_text(9));
    EXPECT_EQ(n(), 9);
    // The reader was handed the bytes read.
    auto text = [](const InPlaceCounter& d) { return d.text; };
    EXPECT_EQ(quarn_test::run_awaitable(held.view(text)), counter_text(9));
}

} // namespace

} // namespace document_test
