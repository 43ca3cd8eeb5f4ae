// The adapter library on disk: where its root lies, reading and writing "library.json", listing,
// locating and removing adapters.
#include "adapter_files.hpp"

#include "quarn_adapters/library.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/oversized.hpp"
#include "quarn_test/sync_log.hpp"

#include "quarn_storage/fd.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

namespace quarn_adapters_test::store_test {
namespace {

namespace library = quarn_adapters::library;

const std::string kIdA = "safetensors-" + std::string(64, 'a');

// A valid single-file record with these identity digits and import time.
ImportedAdapterRecord record(char digit, std::int64_t imported_at) {
    ImportedAdapterRecord r;
    r.sha256 = std::string(64, digit);
    r.id = "safetensors-" + r.sha256;
    r.bytes = 10;
    r.imported_at = imported_at;
    r.files = {{"adapter.safetensors", std::string(64, 'f'), 10}};
    r.disclosure = disclosure("Record " + std::string(1, digit));
    return r;
}

TEST(AdaptersRoot, EnvironmentOverridesTheDataFolder) {
    const std::map<std::string, std::optional<std::string>> cases{
        {"unset", std::nullopt}, {"empty", std::string()}, {"set", std::string("rel/ad")}};
    const std::map<std::string, fs::path> expected{
        {"unset", "/data/adapters"}, {"empty", "/data/adapters"}, {"set", "rel/ad"}};
    for (const auto& [name, value] : cases) {
        const auto env = [value](std::string_view key) -> std::optional<std::string> {
            return key == "QUARN_ADAPTERS_DIR" ? value : std::nullopt;
        };
        EXPECT_EQ(library::adapters_root("/data", env), expected.at(name)) << name;
    }
}

TEST(AdaptersRoot, HandleMakesTheRootAbsolute) {
    const auto handle = AdapterLibrary::with_system_clock("rel/ad");
    EXPECT_EQ(handle.root(), fs::current_path() / "rel/ad");
    EXPECT_EQ(handle.document(), fs::current_path() / "rel/ad" / "library.json");
    EXPECT_EQ(handle.items(), fs::current_path() / "rel/ad" / "items");
    EXPECT_FALSE(fs::exists(handle.root()));
}

class AdapterStore : public StoreFixture {};

TEST_F(AdapterStore, MissingDocumentIsTheEmptyLibrary) {
    auto lib = open();
    auto listed = quarn_test::run_awaitable(lib.list());
    ASSERT_OK(listed);
    EXPECT_TRUE(listed->empty());
    auto removed = quarn_test::run_awaitable(lib.remove(kIdA));
    ASSERT_OK(removed);
    EXPECT_FALSE(*removed);
    auto located = quarn_test::run_awaitable(lib.reveal_location(kIdA));
    ASSERT_FALSE(located);
    EXPECT_EQ(located.error().display(), "unknown adapter " + kIdA);
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(AdapterStore, MalformedIdentityIsRefused) {
    auto lib = open();
    for (const std::string& bad : {"SAFETENSORS-" + std::string(64, 'a'), std::string("x-1"),
                                   "-" + std::string(64, 'a'), std::string("../etc")}) {
        auto removed = quarn_test::run_awaitable(lib.remove(bad));
        ASSERT_FALSE(removed) << bad;
        EXPECT_EQ(removed.error().display(), "adapter identity is invalid");
        auto located = quarn_test::run_awaitable(lib.reveal_location(bad));
        ASSERT_FALSE(located) << bad;
        EXPECT_EQ(located.error().display(), "adapter identity is invalid");
    }
}

TEST_F(AdapterStore, InvalidDocumentFailsEveryReadAndStaysAsItWas) {
    const std::string base =
        R"({"version":1,"adapters":[{"id":")" + kIdA + R"(","format":"safetensors","sha256":")" +
        std::string(64, 'a') +
        R"(","bytes":10,"importedAt":5,"files":[{"name":"adapter.safetensors",)"
        R"("sha256":")" +
        std::string(64, 'f') + R"(","bytes":10}],"displayName":"A","acknowledgedAt":1)";
    const std::vector<std::string> invalid{"",
                                           "[]",
                                           R"({"version":0,"adapters":[]})",
                                           R"({"version":"1","adapters":[]})",
                                           base + R"(,"sourceOfferId":null}]})",
                                           base + R"(}],"x":)",
                                           R"({"version":1,"adapters":[{"id":")" + kIdA +
                                               R"(","format":"safetensors"}]})"};
    auto lib = open();
    const auto weights = file("w.safetensors", safetensors_bytes(16));
    for (const auto& text : invalid) {
        quarn_test::write_file(root() / "library.json", text);
        auto listed = quarn_test::run_awaitable(lib.list());
        ASSERT_FALSE(listed) << text;
        EXPECT_EQ(listed.error().display(), "adapter library metadata is unavailable");
        auto removed = quarn_test::run_awaitable(lib.remove(kIdA));
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().display(), "adapter library metadata is unavailable");
        auto located = quarn_test::run_awaitable(lib.reveal_location(kIdA));
        ASSERT_FALSE(located);
        EXPECT_EQ(located.error().display(), "adapter library metadata is unavailable");
        EXPECT_EQ(error_of(import(lib, weights)), "adapter library metadata is unavailable");
        EXPECT_EQ(quarn_test::read_file(root() / "library.json"), text);
        EXPECT_TRUE(staging().empty());
        EXPECT_TRUE(quarn_test::entries(root() / "items").empty());
    }
    // The same record without the null member reads.
    quarn_test::write_file(root() / "library.json", base + "}]}");
    auto listed = quarn_test::run_awaitable(lib.list());
    ASSERT_OK(listed);
    EXPECT_EQ(listed->size(), 1u);
}

// A newer version's document is told by its version before its records are read: whatever they
// hold, every call says so, none writes over it or sets it aside, and an import moves nothing in.
TEST_F(AdapterStore, ANewerDocumentIsLeftInPlaceAndEveryChangeRefused) {
    const std::string refused = "adapter library document was written by a newer version of "
                                "Quarn; it is left untouched and changes are not saved";
    library::AdapterLibraryDocument readable;
    readable.adapters = {record('a', 5)};
    std::string same_records = library::document_text(readable);
    same_records.replace(same_records.find("\"version\": 1"), 12, "\"version\": 2");
    const std::vector<std::string> newer{
        R"({"version":2,"adapters":[]})",
        R"({"version":3,"adapters":{"id":1},"shelves":[]})",
        // Records this build would read, under a newer version.
        same_records,
    };
    auto lib = open();
    const auto weights = file("w.safetensors", safetensors_bytes(16));
    for (const auto& text : newer) {
        SCOPED_TRACE(text);
        quarn_test::write_file(root() / "library.json", text);
        auto listed = quarn_test::run_awaitable(lib.list());
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().display(), refused);
        auto removed = quarn_test::run_awaitable(lib.remove(kIdA));
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().display(), refused);
        auto located = quarn_test::run_awaitable(lib.reveal_location(kIdA));
        ASSERT_FALSE(located);
        EXPECT_EQ(located.error().display(), refused);
        EXPECT_EQ(error_of(import(lib, weights)), refused);
        auto written = library::write_document_blocking(root() / "library.json", {});
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().display(), refused);
        EXPECT_EQ(quarn_test::read_file(root() / "library.json"), text);
        EXPECT_TRUE(staging().empty());
        EXPECT_TRUE(quarn_test::entries(root() / "items").empty());
        for (const auto& name : quarn_test::entries(root()))
            EXPECT_FALSE(name.starts_with("library.json.")) << name;
    }
}

// A document far larger than any library of ours is refused unread by every call, as an
// unreadable one is, and no call writes over it.
TEST_F(AdapterStore, AnOversizedDocumentIsUnavailableAndKept) {
    fs::create_directories(root());
    quarn_test::make_sparse(root() / "library.json");
    auto lib = open();
    const auto weights = file("w.safetensors", safetensors_bytes(16));
    quarn_test::under_address_limit([&] {
        auto listed = quarn_test::run_awaitable(lib.list());
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().display(), "adapter library metadata is unavailable");
        EXPECT_EQ(error_of(import(lib, weights)), "adapter library metadata is unavailable");
        auto removed = quarn_test::run_awaitable(lib.remove(kIdA));
        EXPECT_FALSE(removed);
        EXPECT_EQ(fs::file_size(root() / "library.json"), quarn_test::kOversizedBytes);
        EXPECT_TRUE(quarn_test::entries(root() / "items").empty());
    });
}

TEST_F(AdapterStore, UnreadableDocumentIsUnavailableNotEmpty) {
    fs::create_directories(root() / "library.json");
    auto read = library::read_document_blocking(root() / "library.json");
    ASSERT_FALSE(read);
    EXPECT_TRUE(std::holds_alternative<quarn_adapters::error::AdapterError::MetadataUnavailable>(
        read.error().value));
}

TEST_F(AdapterStore, ListIsNewestFirstAndStable) {
    library::AdapterLibraryDocument doc;
    doc.adapters = {record('1', 7), record('2', 5), record('3', 7), record('4', -5)};
    ASSERT_OK(quarn_test::run_awaitable(library::write_document(root() / "library.json", doc)));
    auto listed = quarn_test::run_awaitable(open().list());
    ASSERT_OK(listed);
    std::vector<char> order;
    for (const auto& r : *listed)
        order.push_back(r.sha256.front());
    EXPECT_EQ(order, (std::vector<char>{'1', '3', '2', '4'}));
}

TEST_F(AdapterStore, WrittenDocumentReadsBackWithOneSpaceIndent) {
    const auto path = root() / "deeper" / "library.json";
    ASSERT_OK(library::write_document_blocking(path, {}));
    EXPECT_EQ(quarn_test::read_file(path), "{\n \"version\": 1,\n \"adapters\": []\n}");

    library::AdapterLibraryDocument doc;
    doc.adapters = {record('1', 7)};
    ASSERT_OK(library::write_document_blocking(path, doc));
    const auto text = quarn_test::read_file(path);
    EXPECT_EQ(text.rfind("{\n \"version\": 1,\n \"adapters\": [\n  {\n   \"id\": ", 0), 0u) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.find("null"), std::string::npos);
    EXPECT_EQ(quarn_test::entries(path.parent_path()), std::vector<std::string>{"library.json"});
    auto back = library::read_document_blocking(path);
    ASSERT_OK(back);
    EXPECT_EQ(back->adapters, doc.adapters);
}

TEST_F(AdapterStore, RemoveMovesTheFolderOutAndDropsTheRecord) {
    auto lib = open();
    auto kept = import(lib, file("a.safetensors", safetensors_bytes(8, 'a')));
    auto gone = import(lib, file("b.safetensors", safetensors_bytes(8, 'b')));
    ASSERT_OK(kept);
    ASSERT_OK(gone);

    auto located = quarn_test::run_awaitable(lib.reveal_location(gone->id));
    ASSERT_OK(located);
    EXPECT_EQ(*located, root() / "items" / gone->id / "adapter.safetensors");
    EXPECT_TRUE(fs::is_regular_file(*located));

    auto removed = quarn_test::run_awaitable(lib.remove(gone->id));
    ASSERT_OK(removed);
    EXPECT_TRUE(*removed);
    EXPECT_EQ(quarn_test::entries(root() / "items"), std::vector<std::string>{kept->id});
    EXPECT_TRUE(quarn_test::entries(root() / ".removing").empty());
    auto listed = quarn_test::run_awaitable(lib.list());
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, kept->id);

    // Removing it again finds no record.
    removed = quarn_test::run_awaitable(lib.remove(gone->id));
    ASSERT_OK(removed);
    EXPECT_FALSE(*removed);
}

TEST_F(AdapterStore, RemoveOfARecordWhoseFolderIsGoneSucceeds) {
    library::AdapterLibraryDocument doc;
    doc.adapters = {record('1', 7), record('2', 5)};
    ASSERT_OK(library::write_document_blocking(root() / "library.json", doc));
    auto removed = quarn_test::run_awaitable(open().remove(doc.adapters.front().id));
    ASSERT_OK(removed);
    EXPECT_TRUE(*removed);
    auto stored = library::read_document_blocking(root() / "library.json");
    ASSERT_OK(stored);
    EXPECT_EQ(stored->adapters, std::vector<ImportedAdapterRecord>{doc.adapters.back()});
    EXPECT_TRUE(quarn_test::entries(root() / ".removing").empty());
}

// The immutable flag holds even against root: unlinking the file fails although its folder can
// still be renamed.
bool set_immutable(const fs::path& path, bool on) {
    quarn_storage::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

TEST_F(AdapterStore, RemovalThatCannotDeleteTheMovedFolderDropsTheRecordAndSaysSo) {
    auto lib = open();
    auto kept = import(lib, file("a.safetensors", safetensors_bytes(8, 'a')));
    auto stuck = import(lib, file("b.safetensors", safetensors_bytes(8, 'b')));
    ASSERT_OK(kept);
    ASSERT_OK(stuck);
    const auto weights = root() / "items" / stuck->id / "adapter.safetensors";
    if (!set_immutable(weights, true))
        GTEST_SKIP() << "this file system does not keep the immutable flag";

    auto removed = quarn_test::run_awaitable(lib.remove(stuck->id));
    const auto trash = quarn_test::entries(root() / ".removing");
    for (const auto& name : trash)
        (void)set_immutable(root() / ".removing" / name / "adapter.safetensors", false);
    (void)set_immutable(weights, false);

    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().display(),
              std::make_error_code(std::errc::operation_not_permitted).message());
    auto listed = quarn_test::run_awaitable(lib.list());
    ASSERT_OK(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().id, kept->id);
    EXPECT_EQ(quarn_test::entries(root() / "items"), std::vector<std::string>{kept->id});
    ASSERT_EQ(trash.size(), 1u);
    EXPECT_TRUE(fs::is_regular_file(root() / ".removing" / trash.front() / "adapter.safetensors"));
}

// Whether the synced folder held `name` then.
bool held(const quarn_test::SyncLog::Entry& e, const fs::path& folder, const std::string& name) {
    return e.path == folder && e.listing.contains(name);
}

// A removal drops its record on the device before its folder moves: the document is synced and
// its folder synced while the adapter's folder is still in "items". The move is then synced on
// both sides, so a power cut brings the folder back neither in "items" nor twice.
TEST_F(AdapterStore, ARemovalDropsItsRecordOnTheDeviceBeforeItsFilesGo) {
    auto lib = open();
    auto gone = import(lib, file("b.safetensors", safetensors_bytes(8, 'b')));
    ASSERT_OK(gone);
    const fs::path folder = root() / "items" / gone->id;
    quarn_test::SyncLog log({folder});
    auto removed = quarn_test::run_awaitable(lib.remove(gone->id));
    ASSERT_OK(removed);
    ASSERT_TRUE(*removed);
    const auto entries = log.entries();
    std::optional<std::size_t> recorded;
    for (std::size_t i = 0; i < entries.size() && !recorded; ++i)
        if (entries[i].path == root() && entries[i].listing.contains("library.json")) recorded = i;
    ASSERT_TRUE(recorded) << "the document's folder was never synced";
    EXPECT_TRUE(entries[*recorded].existing.contains(folder))
        << "the folder moved before its record was dropped on the device";
    const auto items_synced = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
        return e.path == root() / "items" && !e.listing.contains(gone->id);
    });
    ASSERT_NE(items_synced, entries.end()) << "items was not synced without the folder";
    const auto trash_synced = std::find_if(items_synced, entries.end(), [&](const auto& e) {
        return e.path == root() / ".removing" && e.listing.size() == 1;
    });
    EXPECT_NE(trash_synced, entries.end()) << ".removing was not synced holding the folder";
}

// An import's move is synced on both sides before its record is written: "items" holding the
// folder, ".staging" without it.
TEST_F(AdapterStore, AnImportsMoveIsOnTheDeviceOnBothSidesBeforeItsRecord) {
    auto lib = open();
    quarn_test::SyncLog log;
    auto imported = import(lib, file("a.safetensors", safetensors_bytes(8, 'a')));
    ASSERT_OK(imported);
    const auto entries = log.entries();
    const auto record = std::find_if(entries.begin(), entries.end(), [&](const auto& e) {
        return e.path.parent_path() == root() &&
               e.path.filename().string().starts_with("library.json.");
    });
    ASSERT_NE(record, entries.end());
    const auto items = std::find_if(entries.begin(), record, [&](const auto& e) {
        return held(e, root() / "items", imported->id);
    });
    EXPECT_NE(items, record) << "items was not synced holding the folder before its record";
    const auto staging = std::find_if(items, record, [&](const auto& e) {
        return e.path == root() / ".staging" && e.listing.empty();
    });
    EXPECT_NE(staging, record) << ".staging was not synced without the folder before its record";
    EXPECT_TRUE(quarn_test::replaced_durably(log, root() / "library.json"));
}

// When the root is first opened in a process, a folder of "items" that no record names goes: an
// import that stopped after its move, or a removal that stopped after its record went. Recorded
// folders stay, and nothing goes while the document cannot be read.
TEST_F(AdapterStore, FoldersNoRecordNamesGoWhenTheRootIsFirstOpened) {
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable ? "a readable document" : "an unreadable document");
        const auto later = dir.path() / (readable ? "later" : "torn");
        std::string kept;
        {
            auto lib = AdapterLibrary::with_system_clock(later);
            auto imported = import(lib, file("a.safetensors", safetensors_bytes(8, 'a')));
            ASSERT_OK(imported);
            kept = imported->id;
        }
        // Another process's leftovers under the same root, the next time it is opened: the
        // root's first opening in this process is under a new name.
        const auto root_now = dir.path() / (std::string(readable ? "later" : "torn") + "-next");
        fs::rename(later, root_now);
        const std::string orphan = "safetensors-" + std::string(64, 'e');
        quarn_test::write_file(root_now / "items" / orphan / "adapter.safetensors", "weights");
        if (!readable) quarn_test::write_file(root_now / "library.json", "{ torn");
        (void)AdapterLibrary::with_system_clock(root_now);
        const auto left = quarn_test::entries(root_now / "items");
        if (readable)
            EXPECT_EQ(left, std::vector<std::string>{kept});
        else
            EXPECT_EQ(left.size(), 2u);
    }
}

} // namespace
} // namespace quarn_adapters_test::store_test
