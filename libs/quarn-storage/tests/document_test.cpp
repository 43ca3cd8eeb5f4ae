// The one document protocol of the profile's stores: the capped read of a regular file, the
// codec's verdict, the set-aside of what does not parse, a newer document left alone, the durable
// replacement and the sweep at the first open, over real files.
#include "quarn_storage/atomic.hpp"
#include "quarn_storage/document.hpp"
#include "quarn_storage/document/async.hpp"

#include "quarn_json/reader.hpp"

#include "counter_document.hpp"

#include "quarn_test/run.hpp"
#include "quarn_test/sync_log.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/unprivileged.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace document_test {

namespace {

namespace fs = std::filesystem;
namespace document = quarn_storage::document;
using document::State;
using quarn_test::read_file;
using quarn_test::TempDir;
using quarn_test::write_file;

struct Fixture {
    TempDir dir;
    fs::path path = dir / "counter.json";
    document::File file{spec_for(path)};

    document::Opened<Counter> open() { return file.open<Counter>(parse_counter, show_counter); }
};

TEST(Document, AMissingFileStartsEmptyAndTheFirstWriteMakesItDurably) {
    Fixture f;
    auto opened = f.open();
    EXPECT_EQ(opened.found.state, State::Missing);
    EXPECT_TRUE(opened.found.writable());
    EXPECT_FALSE(opened.doc);
    quarn_test::SyncLog log;
    ASSERT_TRUE(f.file.write(counter_text(1)));
    EXPECT_TRUE(quarn_test::replaced_durably(log, f.path));
    EXPECT_EQ(read_file(f.path), counter_text(1));
    EXPECT_EQ(f.file.found().state, State::Read);
    auto again = f.open();
    ASSERT_TRUE(again.doc);
    EXPECT_EQ(again.doc->n, 1);
}

TEST(Document, AWriteBeforeTheFileWasOpenedIsRefused) {
    Fixture f;
    auto written = f.file.write(counter_text(1));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, document::WriteError::Kind::Refused);
    EXPECT_EQ(written.error().display(), "counter was not read before it was written");
    EXPECT_FALSE(fs::exists(f.path));
}

TEST(Document, TheMissingFoldersAreMadeByTheFirstWrite) {
    TempDir dir;
    document::File file(spec_for(dir / "a" / "b" / "counter.json"));
    EXPECT_EQ(file.open<Counter>(parse_counter).found.state, State::Missing);
    ASSERT_TRUE(file.write(counter_text(3)));
    EXPECT_EQ(read_file(dir / "a" / "b" / "counter.json"), counter_text(3));
}

// A document renamed into a folder whose own name never reached the device is lost with it: each
// folder the first write makes is synced into the folder that holds it, and the names reach the
// device before the write returns.
TEST(Document, TheFoldersAFirstWriteMakesAreSyncedIntoTheirOwn) {
    TempDir dir;
    const fs::path file = dir / "a" / "b" / "counter.json";
    document::File doc(spec_for(file));
    (void)doc.open<Counter>(parse_counter);
    quarn_test::SyncLog log;
    ASSERT_TRUE(doc.write(counter_text(1)));
    const auto entries = log.entries();
    auto synced_holding = [&](const fs::path& holder, const std::string& name) {
        for (const auto& e : entries)
            if (e.path == holder && e.listing.contains(name)) return true;
        return false;
    };
    EXPECT_TRUE(synced_holding(dir.path(), "a"));
    EXPECT_TRUE(synced_holding(dir / "a", "b"));
    EXPECT_TRUE(quarn_test::replaced_durably(log, file));
}

// Each case: what lies where the document should be, what opening finds, and whether that thing
// is still there, unchanged, after a write was tried.
TEST(Document, WhatCannotBeReadIsLeftInPlaceAndNeverWrittenOver) {
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> plant;
        State state;
    };
    const std::vector<Case> cases{
        {"a file one byte over the cap",
         [](const fs::path& p) { write_file(p, std::string(1025, ' ')); }, State::TooLarge},
        {"a huge sparse file, never read",
         [](const fs::path& p) {
             std::ofstream(p).close();
             fs::resize_file(p, std::uintmax_t{1} << 40);
         },
         State::TooLarge},
        {"a named pipe, which must not make the open wait for a writer",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, State::Unreadable},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, State::Unreadable},
        {"a document of a newer version",
         [](const fs::path& p) { write_file(p, R"({"version":2,"n":7})"); }, State::Newer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.plant(f.path);
        const auto before = fs::symlink_status(f.path);
        const auto size = fs::is_regular_file(before) ? fs::file_size(f.path) : 0;
        auto opened = f.open();
        EXPECT_EQ(opened.found.state, c.state);
        EXPECT_FALSE(opened.found.writable());
        auto written = f.file.write(counter_text(1));
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().kind, document::WriteError::Kind::Refused);
        EXPECT_EQ(written.error().found.state, c.state);
        EXPECT_EQ(fs::symlink_status(f.path).type(), before.type());
        if (fs::is_regular_file(before)) {
            EXPECT_EQ(fs::file_size(f.path), size);
        }
        EXPECT_EQ(names_in(f.dir.path()), std::set<std::string>{"counter.json"});
    }
}

TEST(Document, ANewerDocumentIsShownWhenItsCodecShowsIt) {
    Fixture f;
    write_file(f.path, R"({"version":3,"n":7})");
    auto opened = f.open();
    EXPECT_EQ(opened.found.state, State::Newer);
    EXPECT_EQ(opened.found.newer_version, 3);
    ASSERT_TRUE(opened.doc);
    EXPECT_EQ(opened.doc->n, 7);
    EXPECT_EQ(f.file.write(counter_text(1)).error().display(),
              "counter was written by a newer version of Quarn and is left unchanged");
    EXPECT_EQ(read_file(f.path), R"({"version":3,"n":7})");
}

// A newer version's document is told by the version it names before anything else of it is
// looked at: whatever the types of its other members, this build's reader never sees it, and it
// is neither set aside (at a read or before a write) nor written over. The version may be a
// number or a text of a prefix and a number; a version this build reads goes to the reader.
TEST(Document, ANewerDocumentIsToldByItsVersionBeforeItsShape) {
    struct Case {
        std::string text;
        std::optional<document::Version> version;
        double newer; // 0: not newer
    };
    const document::Version schema{1, "schema", "counter/"};
    const Case cases[] = {
        {R"({"version":2,"n":"seven"})", document::Version{1}, 2},
        {R"({"version":2.5,"n":{"a":[1]}})", document::Version{1}, 2.5},
        {R"({"version":9007199254740993,"n":[]})", document::Version{1}, 9007199254740992.0},
        {R"({"n":true,"version":3,"version":4})", document::Version{1}, 4},
        {R"({"schemaVersion":2,"n":null})", document::Version{1, "schemaVersion"}, 2},
        {R"({"schema":"counter/2","n":"x"})", schema, 2},
        {R"({"schema":"counter/12","n":1})", schema, 12},
        // Found past members whose texts hold brackets, quotation marks and backslashes.
        {R"({"n":{"a":["]}",{"b":"\"}"}]},"version":2})", document::Version{1}, 2},
        {R"({"n":"a\\","version":3,"m":[[],{}]})", document::Version{1}, 3},
        {R"({"\u0076ersion":2,"n":1})", document::Version{1}, 2},
        {R"({"version":1,"n":[],"version":5})", document::Version{1}, 5},
        // Not newer: the reader judges them.
        {R"({"version":1,"n":"seven"})", document::Version{1}, 0},
        {R"({"version":"2","n":1})", document::Version{1}, 0},
        {R"({"schema":"other/2","n":1})", schema, 0},
        {R"({"schema":"counter/2x","n":1})", schema, 0},
        {R"([{"version":2}])", document::Version{1}, 0},
        {R"({"version":2,"n":1})", std::nullopt, 0},
        // Not the document's own member, or no JSON text at all.
        {R"({"n":{"version":2}})", document::Version{1}, 0},
        {R"({"n":"\"version\":2"})", document::Version{1}, 0},
        {R"({"n":["a\"],"version":2,"b":"x"]})", document::Version{1}, 0},
        {R"({"version":2,"version":1})", document::Version{1}, 0},
        {R"({"version":2,"n":)", document::Version{1}, 0},
        {R"({"version":2} {)", document::Version{1}, 0},
    };
    for (const auto& c : cases)
        for (const auto when :
             {document::SetAsideWhen::Read, document::SetAsideWhen::BeforeWrite}) {
            SCOPED_TRACE(c.text);
            TempDir dir;
            const fs::path path = dir / "counter.json";
            write_file(path, c.text);
            auto spec = spec_for(path);
            spec.version = c.version;
            spec.set_aside = when;
            EXPECT_EQ(c.version ? document::newer_version(*c.version, c.text) : std::nullopt,
                      c.newer ? std::optional<double>(c.newer) : std::nullopt);
            document::File file(spec);
            parsed_counters = 0;
            auto opened = file.open<Counter>(parse_counter);
            EXPECT_FALSE(opened.doc);
            if (!c.newer) {
                EXPECT_EQ(parsed_counters, 1);
                EXPECT_NE(opened.found.state, State::Newer);
                continue;
            }
            EXPECT_EQ(parsed_counters, 0);
            EXPECT_EQ(opened.found.state, State::Newer);
            EXPECT_EQ(opened.found.newer_version, c.newer);
            EXPECT_EQ(file.write(counter_text(1)).error().found.state, State::Newer);
            // The two halves of open tell it the same, whatever the store's reader said.
            document::File halves(spec);
            EXPECT_EQ(halves.settle(halves.read(), document::Unparsable{"shape"}).state,
                      State::Newer);
            EXPECT_FALSE(halves.write(counter_text(1)));
            EXPECT_EQ(read_file(path), c.text);
            EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"counter.json"});
        }
}

// A store that keeps its document in memory starts from what the file holds, or from its empty
// document, and refuses its changes in the one vocabulary while the file must stay as it is.
TEST(Document, AStoresLoadGivesItsDocumentAndTheRefusalOfItsChanges) {
    const std::string left = "; it is left untouched and changes are not saved";
    const struct {
        std::string name;
        std::function<void(const fs::path&)> plant;
        State state;
        double n;
        std::optional<std::string> refuse;
    } cases[] = {
        {"missing", [](const fs::path&) {}, State::Missing, -1, std::nullopt},
        {"read", [](const fs::path& p) { write_file(p, counter_text(3)); }, State::Read, 3,
         std::nullopt},
        {"damaged", [](const fs::path& p) { write_file(p, "{"); }, State::SetAside, -1,
         std::nullopt},
        {"newer", [](const fs::path& p) { write_file(p, R"({"version":2,"n":5})"); }, State::Newer,
         -1, "counter was written by a newer version of Quarn" + left},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, State::Unreadable, -1,
         "counter could not be read" + left},
        {"over the cap", [](const fs::path& p) { write_file(p, std::string(1025, ' ')); },
         State::TooLarge, -1, "counter could not be read" + left},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        c.plant(f.path);
        auto loaded = f.file.load<Counter>(parse_counter, Counter{-1});
        EXPECT_EQ(loaded.found.state, c.state);
        EXPECT_EQ(loaded.document.n, c.n);
        EXPECT_EQ(loaded.refuse, c.refuse);
        EXPECT_EQ(document::refusal(loaded.found, "counter"), c.refuse);
    }
    document::Found not_set_aside;
    not_set_aside.state = State::NotSetAside;
    EXPECT_EQ(document::refusal(not_set_aside, "counter"), "counter could not be set aside" + left);
}

TEST(Document, AFileThatCannotBeParsedIsSetAsideUnderAUniqueTimeStampedName) {
    Fixture f;
    write_file(f.path, "{ torn");
    auto opened = f.open();
    EXPECT_EQ(opened.found.state, State::SetAside);
    EXPECT_EQ(opened.found.set_aside_as, "counter.json.1700000000000.corrupt");
    EXPECT_EQ(opened.found.why, "not an object");
    EXPECT_TRUE(opened.found.writable());
    EXPECT_FALSE(fs::exists(f.path));
    EXPECT_EQ(read_file(f.dir / "counter.json.1700000000000.corrupt"), "{ torn");

    // A second damage in the same millisecond never replaces the first copy.
    write_file(f.path, "again");
    EXPECT_EQ(f.open().found.set_aside_as, "counter.json.1700000000000-1.corrupt");
    write_file(f.path, "[]");
    EXPECT_EQ(f.open().found.set_aside_as, "counter.json.1700000000000-2.corrupt");
    EXPECT_EQ(read_file(f.dir / "counter.json.1700000000000.corrupt"), "{ torn");
    EXPECT_EQ(read_file(f.dir / "counter.json.1700000000000-1.corrupt"), "again");
    EXPECT_EQ(read_file(f.dir / "counter.json.1700000000000-2.corrupt"), "[]");
    ASSERT_TRUE(f.file.write(counter_text(2)));
    EXPECT_EQ(read_file(f.path), counter_text(2));
}

TEST(Document, TextThatIsNotUtf8CannotBeParsedAndIsSetAside) {
    Fixture f;
    write_file(f.path, "{\"version\":1,\"n\":1,\"x\":\"\xff\"}");
    EXPECT_EQ(f.open().found.state, State::SetAside);
}

TEST(Document, WhenSettingAsideFailsTheStoreIsReadOnly) {
    Fixture f;
    write_file(f.path, "damaged");
    // Every name a copy could be set aside under is taken (earlier copies are never replaced).
    write_file(f.dir / "taken", "");
    const std::string stem = "counter.json.1700000000000";
    fs::create_hard_link(f.dir / "taken", f.dir / (stem + ".corrupt"));
    for (int i = 1; i <= 10000; ++i)
        fs::create_hard_link(f.dir / "taken",
                             f.dir / (stem + "-" + std::to_string(i) + ".corrupt"));
    auto opened = f.open();
    EXPECT_EQ(opened.found.state, State::NotSetAside);
    EXPECT_EQ(opened.found.error, std::errc::file_exists);
    auto written = f.file.write(counter_text(1));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().found.state, State::NotSetAside);
    EXPECT_EQ(read_file(f.path), "damaged");
}

TEST(Document, AFileThatCannotBeReadForPermissionIsNeverSetAside) {
    Fixture f;
    write_file(f.path, counter_text(5));
    ::chmod(f.path.c_str(), 0);
    quarn_test::Unprivileged as_user(f.dir.path());
    if (!as_user.error().empty()) GTEST_SKIP() << as_user.error();
    auto opened = f.open();
    EXPECT_EQ(opened.found.state, State::Unreadable);
    EXPECT_EQ(opened.found.error, std::errc::permission_denied);
    EXPECT_FALSE(f.file.write(counter_text(1)));
    as_user.restore();
    EXPECT_EQ(names_in(f.dir.path()), std::set<std::string>{"counter.json"});
    ::chmod(f.path.c_str(), 0600);
    EXPECT_EQ(read_file(f.path), counter_text(5));
}

TEST(Document, ADocumentLargerThanTheCapIsNeverWritten) {
    Fixture f;
    (void)f.open();
    ASSERT_TRUE(f.file.write(counter_text(1)));
    auto refused = f.file.write(std::string(1025, ' '));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, document::WriteError::Kind::TooLarge);
    EXPECT_EQ(refused.error().display(), "counter would be larger than 1024 bytes");
    EXPECT_EQ(read_file(f.path), counter_text(1));
    // Exactly the cap is written, and read back.
    const std::string padded = counter_text(1) + std::string(1024 - counter_text(1).size(), ' ');
    ASSERT_TRUE(f.file.write(padded));
    EXPECT_EQ(f.open().found.state, State::Read);
}

TEST(Document, TheFirstOpenSweepsWhatAWriteThatDiedLeftAndNothingElse) {
    Fixture f;
    write_file(f.path, counter_text(4));
    const fs::path fixed = quarn_storage::atomic::tmp_sibling(f.path, false);
    const fs::path unique = quarn_storage::atomic::tmp_sibling(f.path, true);
    const fs::path notes = f.dir / "counter.json.notes.tmp";
    const fs::path other = f.dir / "other.json.tmp";
    for (const auto& p : {fixed, unique, notes, other})
        write_file(p, "left");
    EXPECT_EQ(f.open().found.state, State::Read);
    EXPECT_FALSE(fs::exists(fixed));
    EXPECT_FALSE(fs::exists(unique));
    EXPECT_TRUE(fs::exists(notes));
    EXPECT_TRUE(fs::exists(other));
    // Only the first open of the process sweeps: a later one, of this File or another of the same
    // document, never takes a temporary of a write this process has under way.
    write_file(fixed, "in flight");
    (void)f.open();
    EXPECT_TRUE(fs::exists(fixed));
    document::File again(spec_for(f.path));
    EXPECT_EQ(again.open<Counter>(parse_counter).found.state, State::Read);
    EXPECT_TRUE(fs::exists(fixed));
}

// A store that keeps the one File of its document for the process's life sweeps at its first
// open, so a store made again (a restart within one process) sweeps what the first left.
TEST(Document, ASoleOwnersFirstOpenSweepsAgain) {
    TempDir dir;
    auto spec = spec_for(dir / "counter.json");
    spec.sole_owner = true;
    const fs::path stale = quarn_storage::atomic::tmp_sibling(dir / "counter.json", false);
    for (int start = 0; start < 2; ++start) {
        write_file(stale, "left");
        document::File file(spec);
        EXPECT_EQ(file.open<Counter>(parse_counter).found.state, State::Missing);
        EXPECT_FALSE(fs::exists(stale)) << start;
        write_file(stale, "in flight");
        (void)file.open<Counter>(parse_counter);
        EXPECT_TRUE(fs::exists(stale)) << start;
    }
}

TEST(Document, ADamagedDocumentWaitsForTheNextWriteWhereReadsMustNotMoveIt) {
    TempDir dir;
    auto spec = spec_for(dir / "counter.json");
    spec.set_aside = document::SetAsideWhen::BeforeWrite;
    document::File file(std::move(spec));
    write_file(dir / "counter.json", "{ torn");
    auto opened = file.open<Counter>(parse_counter);
    EXPECT_EQ(opened.found.state, State::Damaged);
    EXPECT_TRUE(opened.found.writable());
    EXPECT_EQ(read_file(dir / "counter.json"), "{ torn");
    ASSERT_TRUE(file.write(counter_text(9)));
    EXPECT_EQ(read_file(dir / "counter.json.1700000000000.corrupt"), "{ torn");
    EXPECT_EQ(read_file(dir / "counter.json"), counter_text(9));
}

TEST(Document, NotTextLeavesTheFileAndRefusesWrites) {
    Fixture f;
    write_file(f.path, "\xff");
    auto opened = f.file.open<Counter>([](std::string_view) -> document::Verdict<Counter> {
        return document::NotText{std::make_error_code(std::errc::illegal_byte_sequence), {}};
    });
    EXPECT_EQ(opened.found.state, State::Unreadable);
    EXPECT_EQ(opened.found.error, std::errc::illegal_byte_sequence);
    EXPECT_FALSE(f.file.write(counter_text(1)));
    EXPECT_EQ(read_file(f.path), "\xff");
}

TEST(Document, TheOneIntegerRangeIsWhatTheRenderersNumbersHoldExactly) {
    struct Case {
        quarn_json::Value value;
        bool safe;
    };
    const std::vector<Case> cases{
        {quarn_json::Value(std::int64_t{9007199254740991}), true},
        {quarn_json::Value(std::int64_t{-9007199254740991}), true},
        {quarn_json::Value(std::uint64_t{9007199254740991}), true},
        // 2^53 is also how 2^53 + 1 reads: the first integer that may stand for another.
        {quarn_json::Value(std::int64_t{9007199254740992}), false},
        {quarn_json::Value(std::int64_t{-9007199254740992}), false},
        {quarn_json::Value(std::uint64_t{18446744073709551615ULL}), false},
        {quarn_json::Value(9007199254740992.0), true}, // a double is the renderer's own number
        {quarn_json::Value(quarn_json::Object{{"a", quarn_json::Array{1, std::int64_t{1} << 53}}}),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quarn_json::to_string(c.value));
        EXPECT_EQ(document::safe_integers(c.value), c.safe);
        Fixture f;
        (void)f.open();
        auto written = f.file.write(c.value, {.numbers = quarn_json::NumberStyle::Js});
        EXPECT_EQ(written.has_value(), c.safe);
        if (!c.safe) {
            EXPECT_EQ(written.error().display(), "counter holds an integer beyond 2^53 - 1");
            EXPECT_FALSE(fs::exists(f.path));
        }
        // Printed as JSON, an integer is written as it is: nothing comes back changed.
        EXPECT_TRUE(f.file.write(c.value, {}));
        // Held as the renderer holds it, any number is written.
        quarn_json::Value held = c.value;
        document::beyond_safe_as_doubles(held);
        EXPECT_TRUE(document::safe_integers(held));
        EXPECT_TRUE(f.file.write(held, {.numbers = quarn_json::NumberStyle::Js}));
        if (c.safe) {
            EXPECT_EQ(held, c.value);
        }
    }
}

TEST(Document, ValuesAreWrittenAsTheirOptionsPrintThem) {
    Fixture f;
    (void)f.open();
    const quarn_json::Value value(quarn_json::Object{{"version", 1}, {"n", 2}});
    ASSERT_TRUE(f.file.write(value, {.indent = 2}, true));
    EXPECT_EQ(read_file(f.path), "{\n  \"version\": 1,\n  \"n\": 2\n}\n");
}

TEST(Document, TheSpecsModeAndTemporaryNameAreTheWritesOwn) {
    TempDir dir;
    auto spec = spec_for(dir / "counter.json");
    spec.write.mode = 0600;
    document::File file(std::move(spec));
    (void)file.open<Counter>(parse_counter);
    ASSERT_TRUE(file.write(counter_text(1)));
    EXPECT_EQ(fs::status(dir / "counter.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"counter.json"});
}

TEST(Document, TheTwoHalvesOfOpenSettleAsOpenDoes) {
    Fixture f;
    write_file(f.path, "anything");
    const document::Text text = f.file.read();
    ASSERT_EQ(text.state, State::Read);
    EXPECT_EQ(text.bytes, "anything");
    EXPECT_EQ(f.file.settle(text, document::Accepted{}).state, State::Read);
    // A reader that decides later that the text is not its document sets it aside then.
    EXPECT_EQ(f.file.settle(text, document::Unparsable{"later"}).state, State::SetAside);
    EXPECT_EQ(read_file(f.dir / "counter.json.1700000000000.corrupt"), "anything");
    EXPECT_EQ(f.file.settle(f.file.read(), document::Accepted{}).state, State::Missing);
}

// A document whose path below its folder comes from outside text (an id) is read through no link
// on the way: a folder or the document itself replaced by a link is unreadable, never followed,
// and never written over.
TEST(Document, ADocumentReadBeneathItsFolderIsNeverReachedThroughALink) {
    struct Case {
        std::string name;
        std::function<void(const fs::path& root, const fs::path& elsewhere)> plant;
        State state;
    };
    const std::vector<Case> cases{
        {"the document in its folder",
         [](const fs::path& root, const fs::path&) {
             write_file(root / "a" / "c.json", counter_text(4));
         },
         State::Read},
        {"no folder yet", [](const fs::path&, const fs::path&) {}, State::Missing},
        {"the folder a link to another one",
         [](const fs::path& root, const fs::path& elsewhere) {
             write_file(elsewhere / "c.json", counter_text(5));
             fs::create_directories(root);
             fs::create_directory_symlink(elsewhere, root / "a");
         },
         State::Unreadable},
        {"the document a link to another file",
         [](const fs::path& root, const fs::path& elsewhere) {
             write_file(elsewhere / "c.json", counter_text(5));
             fs::create_directories(root / "a");
             fs::create_symlink(elsewhere / "c.json", root / "a" / "c.json");
         },
         State::Unreadable},
        {"a named pipe in the document's place",
         [](const fs::path& root, const fs::path&) {
             fs::create_directories(root / "a");
             ASSERT_EQ(::mkfifo((root / "a" / "c.json").c_str(), 0600), 0);
         },
         State::Unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir / "root";
        fs::create_directories(dir / "elsewhere");
        c.plant(root, dir / "elsewhere");
        auto spec = spec_for(root / "a" / "c.json");
        spec.beneath = root;
        document::File file(std::move(spec));
        auto opened = file.open<Counter>(parse_counter);
        EXPECT_EQ(opened.found.state, c.state);
        if (c.state == State::Read) {
            ASSERT_TRUE(opened.doc);
            EXPECT_EQ(opened.doc->n, 4);
        }
        if (c.state == State::Unreadable) {
            EXPECT_FALSE(file.write(counter_text(6)));
            if (fs::exists(dir / "elsewhere" / "c.json")) {
                EXPECT_EQ(read_file(dir / "elsewhere" / "c.json"), counter_text(5));
            }
        }
    }
}

TEST(Document, TheAsynchronousFormsRunTheSameSteps) {
    Fixture f;
    write_file(f.path, counter_text(6));
    auto opened = quarn_test::run_awaitable(document::open_async<Counter>(f.file, parse_counter));
    ASSERT_TRUE(opened.doc);
    EXPECT_EQ(opened.doc->n, 6);
    EXPECT_TRUE(quarn_test::run_awaitable(document::write_async(f.file, counter_text(7))));
    EXPECT_EQ(read_file(f.path), counter_text(7));
}

} // namespace

} // namespace document_test
