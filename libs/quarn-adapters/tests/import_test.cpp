// Importing adapters from real files and folders: the records and files it leaves, every refusal,
// the size caps, repeated content, leftovers of a stopped process and imports running at once.
#include "adapter_files.hpp"

#include "quarn_adapters/library.hpp"
#include "quarn_contract/digest.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_storage/atomic/sync.hpp"
#include "quarn_storage/crash_point.hpp"
#include "quarn_test/expected.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include <sys/stat.h>

namespace quarn_adapters_test::import_test {
namespace {

namespace library = quarn_adapters::library;
using quarn_contract::adapters::ImportedAdapterFormat;

class AdapterImport : public StoreFixture {};

TEST_F(AdapterImport, SingleFileBecomesARecordAndAManagedCopy) {
    const auto bytes = safetensors_bytes(32);
    const auto source = file("My Style.SAFETENSORS", bytes);
    auto lib = open();
    auto d = disclosure("  My Style \n");
    d.details.source_url = "   ";
    d.details.terms = " be kind ";
    auto imported = import(lib, source, d);
    ASSERT_OK(imported);

    const auto digest = quarn_contract::digest::sha256_hex(bytes);
    ASSERT_EQ(imported->files.size(), 1u);
    EXPECT_EQ(imported->files[0].name, "adapter.safetensors");
    EXPECT_EQ(imported->files[0].sha256, digest);
    EXPECT_EQ(imported->files[0].bytes, bytes.size());
    EXPECT_EQ(imported->format, ImportedAdapterFormat::Safetensors);
    using namespace std::string_literals;
    const auto identity =
        quarn_contract::digest::sha256_hex("quarn-adapter-v1:safetensors\0adapter.safetensors\0"s +
                                           digest + "\0"s + std::to_string(bytes.size()) + "\0"s);
    EXPECT_EQ(imported->id, "safetensors-" + identity);
    EXPECT_EQ(imported->sha256, identity);
    EXPECT_EQ(imported->bytes, bytes.size());
    EXPECT_EQ(imported->imported_at, 1700000000000);
    EXPECT_EQ(imported->disclosure.details.display_name, "My Style");
    EXPECT_EQ(imported->disclosure.details.source_url, std::nullopt);
    EXPECT_EQ(imported->disclosure.details.terms, "be kind");
    EXPECT_EQ(imported->disclosure.acknowledged_at, 1000);

    EXPECT_EQ(quarn_test::read_file(root() / "items" / imported->id / "adapter.safetensors"),
              bytes);
    EXPECT_EQ(quarn_test::entries(root() / "items" / imported->id),
              std::vector<std::string>{"adapter.safetensors"});
    EXPECT_TRUE(staging().empty());
    EXPECT_TRUE(fs::is_directory(root() / ".staging"));
    EXPECT_EQ(quarn_test::entries(root()),
              (std::vector<std::string>{".staging", "items", "library.json"}));
    // The source is left as it was.
    EXPECT_EQ(quarn_test::read_file(source), bytes);

    auto stored = library::read_document_blocking(root() / "library.json");
    ASSERT_OK(stored);
    ASSERT_EQ(stored->adapters.size(), 1u);
    EXPECT_EQ(stored->adapters[0], *imported);
}

TEST_F(AdapterImport, NewestImportIsLastInTheDocumentAndFirstListed) {
    auto lib = open();
    ASSERT_OK(import(lib, file("a.safetensors", safetensors_bytes(8, 'a'))));
    now->store(1700000000500);
    auto newer = import(lib, file("b.safetensors", safetensors_bytes(8, 'b')));
    ASSERT_OK(newer);
    auto stored = library::read_document_blocking(root() / "library.json");
    ASSERT_OK(stored);
    ASSERT_EQ(stored->adapters.size(), 2u);
    EXPECT_EQ(stored->adapters.back().id, newer->id);
    auto listed = quarn_test::run_awaitable(lib.list());
    ASSERT_OK(listed);
    EXPECT_EQ(listed->front().id, newer->id);
}

TEST_F(AdapterImport, SameContentTwiceGivesTheFirstRecord) {
    const auto bytes = safetensors_bytes(20);
    auto lib = open();
    auto first = import(lib, file("one.safetensors", bytes), disclosure("First"));
    ASSERT_OK(first);
    const auto document = quarn_test::read_file(root() / "library.json");

    now->store(1800000000000);
    auto again = import(open(), file("other name.safetensors", bytes), disclosure("Second", 9));
    ASSERT_OK(again);
    EXPECT_EQ(*again, *first);
    EXPECT_EQ(again->disclosure.details.display_name, "First");
    EXPECT_EQ(again->imported_at, 1700000000000);
    EXPECT_EQ(quarn_test::read_file(root() / "library.json"), document);
    EXPECT_TRUE(staging().empty());

    // The same weights in a PEFT folder are another adapter.
    auto as_peft = import(lib, peft("folder", bytes));
    ASSERT_OK(as_peft);
    EXPECT_NE(as_peft->id, first->id);
    EXPECT_EQ(as_peft->id.rfind("peft-", 0), 0u);
    ASSERT_EQ(as_peft->files.size(), 2u);
    EXPECT_EQ(as_peft->files[0].name, "adapter_model.safetensors");
    EXPECT_EQ(as_peft->files[0].sha256, first->files[0].sha256);
    EXPECT_EQ(as_peft->files[1].name, "adapter_config.json");
    EXPECT_EQ(as_peft->files[1].bytes, kConfig.size());
    EXPECT_EQ(as_peft->bytes, bytes.size() + kConfig.size());
    EXPECT_EQ(quarn_test::entries(root() / "items" / as_peft->id),
              (std::vector<std::string>{"adapter_config.json", "adapter_model.safetensors"}));
}

TEST_F(AdapterImport, PeftFolderIgnoresOtherFiles) {
    const auto folder = peft("with extras", safetensors_bytes(4));
    quarn_test::write_file(folder / "README.md", "notes");
    auto imported = import(open(), folder);
    ASSERT_OK(imported);
    EXPECT_EQ(quarn_test::entries(root() / "items" / imported->id),
              (std::vector<std::string>{"adapter_config.json", "adapter_model.safetensors"}));
}

// What the storage library syncs, in order, while an import runs.
std::vector<fs::path> synced_paths;
std::mutex synced_mutex;
void note_sync(const fs::path& path) {
    std::lock_guard lock(synced_mutex);
    synced_paths.push_back(path);
}

// A power cut after the record is on the device must find the files it names there too: each
// copy, the staging folder that holds them and "items" with its new entry are synced before the
// document's first byte is.
TEST_F(AdapterImport, TheCopiesAndTheirFoldersAreSyncedBeforeTheRecordNamesThem) {
    const auto folder = peft("durable", safetensors_bytes(4));
    auto lib = open();
    synced_paths.clear();
    quarn_storage::atomic::testing::set_sync_observer(&note_sync);
    auto imported = import(lib, folder);
    quarn_storage::atomic::testing::set_sync_observer(nullptr);
    ASSERT_OK(imported);

    const auto at = [](const std::function<bool(const fs::path&)>& is) {
        const auto it = std::find_if(synced_paths.begin(), synced_paths.end(), is);
        return it == synced_paths.end() ? std::string::npos
                                        : static_cast<std::size_t>(it - synced_paths.begin());
    };
    const auto document =
        at([](const fs::path& p) { return p.filename().string().starts_with("library.json"); });
    ASSERT_NE(document, std::string::npos) << "the document was not synced";
    for (const std::string name : {"adapter_config.json", "adapter_model.safetensors"}) {
        const auto copy = at([&](const fs::path& p) {
            return p.filename() == name && p.parent_path().parent_path().filename() == ".staging";
        });
        EXPECT_LT(copy, document) << name;
    }
    EXPECT_LT(at([](const fs::path& p) { return p.parent_path().filename() == ".staging"; }),
              document)
        << "the staging folder";
    EXPECT_LT(at([&](const fs::path& p) { return p == root() / "items"; }), document)
        << "the items folder";
}

// Refusals of the source, each leaving the root as it was.
TEST_F(AdapterImport, SourceRefusals) {
    const auto good = file("good.safetensors", safetensors_bytes(8));
    fs::create_symlink(good, dir.path() / "src" / "link.safetensors");
    const auto folder_with_link = dir.path() / "src" / "linked";
    fs::create_directories(folder_with_link);
    fs::create_symlink(good, folder_with_link / "adapter_model.safetensors");
    quarn_test::write_file(folder_with_link / "adapter_config.json", kConfig);
    const auto config_link = dir.path() / "src" / "config-link";
    quarn_test::write_file(config_link / "adapter_model.safetensors", safetensors_bytes(8));
    fs::create_symlink(config_link / "adapter_model.safetensors",
                       config_link / "adapter_config.json");
    fs::create_directory_symlink(config_link, dir.path() / "src" / "folder-link");
    const auto no_config = dir.path() / "src" / "no-config";
    quarn_test::write_file(no_config / "adapter_model.safetensors", safetensors_bytes(8));
    const auto fifo = dir.path() / "src" / "pipe.safetensors";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto nested_dir = dir.path() / "src" / "dir-as-weights";
    fs::create_directories(nested_dir / "adapter_model.safetensors");
    quarn_test::write_file(nested_dir / "adapter_config.json", kConfig);

    const std::string not_found =
        std::make_error_code(std::errc::no_such_file_or_directory).message();
    const std::vector<std::pair<fs::path, std::string>> cases{
        {file("weights.bin", safetensors_bytes(8)), "adapter file must be Safetensors"},
        {file("weights.safetensors.txt", safetensors_bytes(8)), "adapter file must be Safetensors"},
        {dir.path() / "src" / "link.safetensors", "adapter source cannot be a link"},
        {dir.path() / "src" / "folder-link", "adapter source cannot be a link"},
        {folder_with_link, "adapter source is not a supported regular file"},
        {config_link, "adapter source is not a supported regular file"},
        {nested_dir, "adapter source is not a supported regular file"},
        {no_config, not_found},
        {dir.path() / "src" / "missing.safetensors", not_found},
        {fifo, "adapter source must be a file or PEFT directory"},
        {file("empty.safetensors", ""), "adapter source is not a supported regular file"},
    };
    auto lib = open();
    for (const auto& [source, expected] : cases) {
        EXPECT_EQ(error_of(import(lib, source)), expected) << source;
        EXPECT_TRUE(staging().empty()) << source;
        EXPECT_FALSE(fs::exists(root() / "items")) << source;
        EXPECT_FALSE(fs::exists(root() / "library.json")) << source;
    }
}

TEST_F(AdapterImport, DisclosureIsCheckedBeforeTheSource) {
    auto lib = open();
    const auto missing = dir.path() / "nowhere.safetensors";
    EXPECT_EQ(error_of(import(lib, missing, disclosure("Style", 0))),
              "adapter warning must be acknowledged");
    EXPECT_EQ(error_of(import(lib, missing, disclosure(" \t "))), "adapter name is required");
    auto long_terms = disclosure("Style");
    long_terms.details.terms = std::string(16385, 't');
    EXPECT_EQ(error_of(import(lib, missing, long_terms)), "adapter terms is too large");
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(AdapterImport, WeightsThatAreNotSafetensorsAreRefusedAfterTheCopy) {
    auto lib = open();
    std::string zip = "PK\x03\x04";
    zip += std::string(60, '\xff');
    EXPECT_EQ(error_of(import(lib, file("archive.safetensors", zip))),
              "this adapter file is not valid safetensors: file is a pickle/zip container, not "
              "safetensors");
    auto short_data = safetensors_bytes(8);
    short_data.pop_back();
    EXPECT_EQ(error_of(import(lib, peft("bad peft", short_data))),
              "this adapter file is not valid safetensors: tensor 'w' has data_offsets outside "
              "the file");
    // The configuration is not a weights file and is not checked as one.
    ASSERT_OK(import(lib, peft("odd config", safetensors_bytes(8), "not json")));
    EXPECT_TRUE(staging().empty());
    EXPECT_EQ(quarn_test::entries(root() / "items").size(), 1u);
}

TEST_F(AdapterImport, CapsAreInclusive) {
    const auto weights = safetensors_bytes(40);
    auto lib = open();
    // A cap at the file's size passes, one byte less refuses it.
    lib.set_caps({weights.size(), kConfig.size()});
    ASSERT_OK(import(lib, peft("at caps", weights)));
    lib.set_caps({weights.size() - 1, kConfig.size()});
    EXPECT_EQ(error_of(import(lib, file("over.safetensors", weights))),
              "adapter source is not a supported regular file");
    EXPECT_EQ(error_of(import(lib, peft("weights over", weights))),
              "adapter source is not a supported regular file");
    lib.set_caps({weights.size(), kConfig.size() - 1});
    EXPECT_EQ(error_of(import(lib, peft("config over", safetensors_bytes(40, 'z')))),
              "adapter source is not a supported regular file");
    EXPECT_TRUE(staging().empty());
}

TEST(ImportCaps, DefaultsAreOneGibAndOneMib) {
    const library::ImportCaps caps;
    EXPECT_EQ(caps.weights, 1073741824u);
    EXPECT_EQ(caps.config, 1048576u);
}

// What a stopped process leaves: a half copy, a folder on its way out, a document temporary.
void leave_leftovers(const fs::path& root) {
    quarn_test::write_file(root / ".staging" / "0123456789abcdef01234567" / "adapter.safetensors",
                           "half a copy");
    quarn_test::write_file(root / ".removing" / "89abcdef0123456789abcdef" / "adapter.safetensors",
                           "old");
    quarn_test::write_file(root / "library.json.00112233-4455-4677-8899-aabbccddeeff.tmp", "{");
}

TEST_F(AdapterImport, LeftoversOfAStoppedProcessAreSweptAtTheNextImport) {
    auto lib = open(); // the root is open before the leftovers appear
    leave_leftovers(root());
    auto imported = import(lib, file("fresh.safetensors", safetensors_bytes(8)));
    ASSERT_OK(imported);
    EXPECT_TRUE(staging().empty());
    EXPECT_TRUE(quarn_test::entries(root() / ".removing").empty());
    EXPECT_EQ(quarn_test::entries(root()),
              (std::vector<std::string>{".removing", ".staging", "items", "library.json"}));
}

TEST_F(AdapterImport, LeftoversAreSweptWhenTheRootIsFirstOpened) {
    const auto bytes = safetensors_bytes(8);
    {
        auto first = import(open(), file("kept.safetensors", bytes));
        ASSERT_OK(first);
    }
    // A later process finds the leftovers beside a library that must stay as it is.
    const auto later = dir.path() / "later";
    fs::rename(root(), later);
    leave_leftovers(later);
    const auto document = quarn_test::read_file(later / "library.json");
    const auto items = quarn_test::entries(later / "items");

    const auto lib = AdapterLibrary::with_system_clock(later);
    EXPECT_TRUE(quarn_test::entries(later / ".staging").empty());
    EXPECT_TRUE(quarn_test::entries(later / ".removing").empty());
    EXPECT_EQ(quarn_test::entries(later),
              (std::vector<std::string>{".removing", ".staging", "items", "library.json"}));
    EXPECT_EQ(quarn_test::read_file(later / "library.json"), document);
    EXPECT_EQ(quarn_test::entries(later / "items"), items);

    // Only the first handle on a root sweeps: one opened while work may be under way does not.
    leave_leftovers(later);
    (void)AdapterLibrary::with_system_clock(later);
    EXPECT_EQ(quarn_test::entries(later / ".staging").size(), 1u);
}

// A folder in "items" that no record names, as a process that died between the move and the
// document write leaves it.
TEST_F(AdapterImport, AnUnrecordedFolderInItemsIsAdoptedWhenItHoldsTheSameContent) {
    const auto bytes = safetensors_bytes(8);
    auto lib = open();
    auto first = import(lib, file("a.safetensors", bytes));
    ASSERT_OK(first);
    ASSERT_OK(library::write_document_blocking(root() / "library.json", {}));

    auto adopted = import(lib, file("b.safetensors", bytes), disclosure("Second name"));
    ASSERT_OK(adopted);
    EXPECT_EQ(adopted->id, first->id);
    EXPECT_EQ(adopted->files, first->files);
    EXPECT_EQ(adopted->disclosure.details.display_name, "Second name");
    auto stored = library::read_document_blocking(root() / "library.json");
    ASSERT_OK(stored);
    ASSERT_EQ(stored->adapters.size(), 1u);
    EXPECT_EQ(stored->adapters.front(), *adopted);
    EXPECT_EQ(quarn_test::read_file(root() / "items" / first->id / "adapter.safetensors"), bytes);
    EXPECT_TRUE(staging().empty());
}

// A backup may hold an item's weights as a hard link (adoption links heavy files), so the store
// never writes into an item's file: an item is taken out by rename and unlink, and an unrecorded
// folder of the same content is adopted as it stands.
TEST_F(AdapterImport, AHardLinkTakenBeforeAChangeKeepsItsBytes) {
    const auto bytes = safetensors_bytes(8);
    auto lib = open();
    auto first = import(lib, file("a.safetensors", bytes));
    ASSERT_OK(first);
    const auto weights = root() / "items" / first->id / "adapter.safetensors";
    const auto removed_link = root().parent_path() / "backup-removed.safetensors";
    fs::create_hard_link(weights, removed_link);
    auto removed = quarn_test::run_awaitable(lib.remove(first->id));
    ASSERT_OK(removed);
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(fs::exists(weights));
    EXPECT_EQ(quarn_test::read_file(removed_link), bytes);

    auto again = import(lib, file("b.safetensors", bytes));
    ASSERT_OK(again);
    const auto adopted_link = root().parent_path() / "backup-adopted.safetensors";
    fs::create_hard_link(weights, adopted_link);
    ASSERT_OK(library::write_document_blocking(root() / "library.json", {}));
    auto third = import(lib, file("c.safetensors", bytes));
    ASSERT_OK(third);
    EXPECT_TRUE(fs::equivalent(weights, adopted_link));
    EXPECT_EQ(quarn_test::read_file(adopted_link), bytes);
}

TEST_F(AdapterImport, AnUnrecordedFolderWithOtherContentMakesWayForTheCopy) {
    const auto bytes = safetensors_bytes(8);
    auto lib = open();
    auto first = import(lib, file("a.safetensors", bytes));
    ASSERT_OK(first);
    ASSERT_OK(library::write_document_blocking(root() / "library.json", {}));
    const auto folder = root() / "items" / first->id;
    const std::vector<std::pair<std::string, std::function<void()>>> damage{
        {"changed bytes", [&] { quarn_test::write_file(folder / "adapter.safetensors", "junk"); }},
        {"file missing", [&] { fs::remove(folder / "adapter.safetensors"); }},
        {"a folder in the file's place",
         [&] {
             fs::remove(folder / "adapter.safetensors");
             fs::create_directories(folder / "adapter.safetensors" / "x");
         }},
    };
    for (const auto& [name, spoil] : damage) {
        spoil();
        auto again = import(lib, file("b.safetensors", bytes));
        ASSERT_OK(again) << name;
        EXPECT_EQ(again->id, first->id) << name;
        EXPECT_EQ(quarn_test::read_file(folder / "adapter.safetensors"), bytes) << name;
        EXPECT_EQ(quarn_test::entries(folder), std::vector<std::string>{"adapter.safetensors"});
        EXPECT_TRUE(quarn_test::entries(root() / ".removing").empty()) << name;
        EXPECT_TRUE(staging().empty()) << name;
        ASSERT_OK(library::write_document_blocking(root() / "library.json", {}));
    }
}

// Where the document write is about to rename its temporary, a folder with an entry takes the
// document's place, so the rename fails; what the document held is kept to be put back.
fs::path blocked_document;
std::optional<std::string> blocked_text;
void block_the_document(std::string_view point) {
    if (point != "atomic.staged" || blocked_document.empty()) return;
    if (fs::exists(blocked_document)) blocked_text = quarn_test::read_file(blocked_document);
    fs::remove(blocked_document);
    fs::create_directories(blocked_document / "in-the-way");
    blocked_document.clear();
}

TEST_F(AdapterImport, ADocumentWriteFailingAfterTheMoveTakesTheFolderOutAgain) {
    auto lib = open();
    auto kept = import(lib, file("kept.safetensors", safetensors_bytes(8, 'k')));
    ASSERT_OK(kept);
    const auto source = file("new.safetensors", safetensors_bytes(8, 'n'));

    blocked_document = root() / "library.json";
    blocked_text.reset();
    quarn_storage::crash_point::set_handler(block_the_document);
    auto failed = import(lib, source);
    quarn_storage::crash_point::set_handler(nullptr);
    ASSERT_TRUE(blocked_document.empty()) << "the document write was not reached";
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        std::holds_alternative<quarn_adapters::error::AdapterError::Io>(failed.error().value))
        << failed.error().display();
    EXPECT_EQ(quarn_test::entries(root() / "items"), std::vector<std::string>{kept->id});
    EXPECT_TRUE(staging().empty());
    EXPECT_TRUE(quarn_test::entries(root() / ".removing").empty());

    // Once the document is back, the same content imports: nothing stands in its way.
    fs::remove_all(root() / "library.json");
    ASSERT_TRUE(blocked_text.has_value());
    quarn_test::write_file(root() / "library.json", *blocked_text);
    auto retried = import(lib, source);
    ASSERT_OK(retried);
    auto listed = quarn_test::run_awaitable(lib.list());
    ASSERT_OK(listed);
    EXPECT_EQ(listed->size(), 2u);
    EXPECT_TRUE(fs::is_regular_file(root() / "items" / retried->id / "adapter.safetensors"));
}

// Between the size check and the copy the source gains bytes past its cap.
fs::path growing_source;
void grow_the_source(std::string_view point) {
    if (point != "adapters.import.checked" || growing_source.empty()) return;
    std::ofstream(growing_source, std::ios::app | std::ios::binary) << std::string(70000, 'g');
    growing_source.clear();
}

TEST_F(AdapterImport, AFileGrowingPastItsCapDuringTheCopyIsRefused) {
    const auto bytes = safetensors_bytes(8);
    auto lib = open();
    lib.set_caps({bytes.size() + 100, kConfig.size()});
    const auto source = file("growing.safetensors", bytes);
    growing_source = source;
    quarn_storage::crash_point::set_handler(grow_the_source);
    auto result = import(lib, source);
    quarn_storage::crash_point::set_handler(nullptr);
    ASSERT_TRUE(growing_source.empty()) << "the copy did not start after the check";
    EXPECT_EQ(error_of(result), "adapter file exceeds the size limit");
    EXPECT_TRUE(staging().empty());
    EXPECT_TRUE(quarn_test::entries(root() / "items").empty());
    EXPECT_FALSE(fs::exists(root() / "library.json"));
}

TEST_F(AdapterImport, AStagedSourceImportsLikeAPath) {
    const auto bytes = safetensors_bytes(16);
    auto lib = open();
    auto checked = library::source_files(peft("staged", bytes));
    ASSERT_OK(checked);
    auto staged = quarn_test::run_awaitable(lib.import_staged(*checked, disclosure("  Staged ")));
    ASSERT_OK(staged);
    EXPECT_EQ(staged->format, ImportedAdapterFormat::Peft);
    EXPECT_EQ(staged->disclosure.details.display_name, "Staged");
    auto same = import(lib, peft("again", bytes));
    ASSERT_OK(same);
    EXPECT_EQ(same->id, staged->id);

    // A source put together by hand is held to the checked form.
    auto renamed = *checked;
    renamed.files[1].managed_name = "../escape.json";
    auto swapped = *checked;
    std::swap(swapped.files[0], swapped.files[1]);
    auto empty_file = *checked;
    quarn_test::write_file(dir.path() / "empty.safetensors", "");
    empty_file.files[0].resolved = dir.path() / "empty.safetensors";
    const std::vector<std::pair<library::SourceFiles, std::string>> refused{
        {renamed, "adapter source must be a file or PEFT directory"},
        {swapped, "adapter source must be a file or PEFT directory"},
        {empty_file, "adapter source is not a supported regular file"},
    };
    for (const auto& [source, text] : refused) {
        auto r = quarn_test::run_awaitable(lib.import_staged(source, disclosure("X")));
        EXPECT_EQ(error_of(r), text);
    }
    auto unacknowledged =
        quarn_test::run_awaitable(lib.import_staged(*checked, disclosure("X", 0)));
    EXPECT_EQ(error_of(unacknowledged), "adapter warning must be acknowledged");
    EXPECT_TRUE(staging().empty());
    EXPECT_EQ(quarn_test::entries(root() / "items").size(), 1u);
}

// Many imports at once through separate handles on one root: each read-modify-write of the
// document waits for the one before, so no record is lost.
TEST_F(AdapterImport, ConcurrentImportsOnSeparateHandlesKeepEveryRecord) {
    constexpr int kImports = 8;
    std::vector<fs::path> sources;
    for (int i = 0; i < kImports; ++i)
        sources.push_back(file("s" + std::to_string(i) + ".safetensors",
                               safetensors_bytes(4096, static_cast<char>('a' + i))));
    std::vector<
        std::optional<std::expected<ImportedAdapterRecord, quarn_adapters::error::AdapterError>>>
        results(kImports);
    {
        boost::asio::io_context ctx;
        for (int i = 0; i < kImports; ++i) {
            auto handle = std::make_shared<AdapterLibrary>(open());
            boost::asio::co_spawn(
                ctx,
                [handle, source = sources[static_cast<std::size_t>(i)],
                 &slot = results[static_cast<std::size_t>(i)]]() -> boost::asio::awaitable<void> {
                    slot.emplace(co_await handle->import(source, disclosure("Style")));
                },
                boost::asio::detached);
        }
        ctx.run();
        quarn_async::wait_blocking_idle();
    }
    for (const auto& r : results) {
        ASSERT_TRUE(r.has_value());
        ASSERT_OK(*r);
    }
    auto stored = library::read_document_blocking(root() / "library.json");
    ASSERT_OK(stored);
    EXPECT_EQ(stored->adapters.size(), static_cast<std::size_t>(kImports));
    EXPECT_EQ(quarn_test::entries(root() / "items").size(), static_cast<std::size_t>(kImports));
    EXPECT_TRUE(staging().empty());
}

} // namespace
} // namespace quarn_adapters_test::import_test
