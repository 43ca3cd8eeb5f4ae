// The engine adapter root over real folders: names, the library document, the link sync and the
// launch arguments; and the host's rules over the queue document.
#include "quarn_core/host/adapter_root.hpp"
#include "quarn_core/host/queue_rules.hpp"

#include "quarn_adapters/library.hpp"
#include "quarn_adapters/types.hpp"
#include "quarn_sidecar_test/support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace adapter_root_test {

namespace {

using namespace quarn_core::host::adapter_root;
using quarn_contract::adapters::ImportedAdapterFile;
using quarn_contract::adapters::ImportedAdapterFormat;
using quarn_sidecar::testing::TempDir;
namespace fs = std::filesystem;

ImportedAdapterRecord record(std::string display, std::int64_t imported_at, std::string file = "",
                             ImportedAdapterFormat format = ImportedAdapterFormat::Safetensors,
                             std::string seed = "") {
    ImportedAdapterRecord r;
    r.format = format;
    ImportedAdapterFile f;
    f.name = file.empty() ? std::string(quarn_contract::adapters::format_file_names(format)[0])
                          : std::move(file);
    f.sha256 = std::string(64, 'a');
    // Distinct content digests give distinct identities unless a test wants them equal.
    const auto salt = seed.empty() ? display : seed;
    for (std::size_t i = 0; i < salt.size() && i < 64; ++i)
        f.sha256[i] = "0123456789abcdef"[static_cast<unsigned char>(salt[i]) % 16];
    f.bytes = 10;
    r.files = {f};
    r.bytes = 10;
    r.sha256 = quarn_adapters::library::identity_sha256(format, r.files);
    r.id = quarn_adapters::library::record_id(format, r.files);
    r.imported_at = imported_at;
    r.disclosure.details.display_name = std::move(display);
    r.disclosure.acknowledged_at = imported_at;
    return r;
}

// Writes the weights file of the record under items/<id>/.
void place_weights(const fs::path& adapters, const ImportedAdapterRecord& r, std::string body) {
    const auto p = adapters / "items" / r.id / *weights_file_of(r);
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
}

std::uint64_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(AdapterNames, RegistryNameIsSlugAndDigestPrefix) {
    const struct {
        std::string display;
        std::string slug;
    } cases[] = {
        {"Warm Tape", "warm-tape"}, {"  Lo--Fi!! Dreams  ", "lo-fi-dreams"},
        {"ÄÖÜ", "style"},           {"!!!", "style"},
        {"ABC123", "abc123"},       {std::string(50, 'x'), std::string(40, 'x')},
    };
    for (const auto& c : cases) {
        const auto r = record(c.display, 1);
        EXPECT_EQ(name_for_record(r), c.slug + "-" + r.sha256.substr(0, 8)) << c.display;
    }
}

TEST(AdapterNames, WeightsFileNeedsTheSuffixAndLength) {
    EXPECT_EQ(weights_file_of(record("a", 1, "w.safetensors")), "w.safetensors");
    EXPECT_EQ(weights_file_of(record("a", 1, "x.bin")), std::nullopt);
}

TEST(AdapterLibraryList, MissingCorruptAndOrder) {
    TempDir dir;
    const auto root = dir / "adapters";
    fs::create_directories(root);
    auto listed = list_adapters(root);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());

    std::ofstream(root / "library.json") << "{not json";
    listed = list_adapters(root);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), kMetadataUnavailable);

    quarn_adapters::types::AdapterLibraryDocument doc;
    doc.adapters = {record("old", 100), record("new", 300), record("mid", 200)};
    std::ofstream(root / "library.json", std::ios::trunc)
        << quarn_adapters::library::document_text(doc);
    listed = list_adapters(root);
    ASSERT_TRUE(listed) << listed.error() << " " << quarn_adapters::library::document_text(doc);
    ASSERT_EQ(listed->size(), 3u);
    EXPECT_EQ((*listed)[0].imported_at, 300);
    EXPECT_EQ((*listed)[1].imported_at, 200);
    EXPECT_EQ((*listed)[2].imported_at, 100);
}

TEST(AdapterRootSync, LinksUsableAdaptersAndClearsTheRest) {
    TempDir dir;
    const auto adapters = dir / "adapters";
    const auto root = generation_adapter_root(adapters);
    const auto warm = record("Warm Tape", 200);
    const auto peft =
        record("Peft One", 150, "adapter_model.safetensors", ImportedAdapterFormat::Peft);
    place_weights(adapters, warm, "weights");
    place_weights(adapters, peft, "peft");
    fs::create_directories(root / "kept-folder");
    std::ofstream(root / "stale.safetensors") << "old";
    std::ofstream(root / std::string("bad\xff name")) << "x";

    auto synced = sync_generation_adapter_root(root, adapters, {warm, peft});
    ASSERT_TRUE(synced) << synced.error().message();
    const auto entry = name_for_record(warm) + ".safetensors";
    EXPECT_EQ(names(root), (std::vector<std::string>{"kept-folder", entry}));
    // A hard link, not a copy.
    EXPECT_EQ(inode(root / entry), inode(adapters / "items" / warm.id / *weights_file_of(warm)));

    // Again with nothing: the link goes, the folder stays.
    ASSERT_TRUE(sync_generation_adapter_root(root, adapters, {}));
    EXPECT_EQ(names(root), (std::vector<std::string>{"kept-folder"}));
}

TEST(AdapterRootSync, SameNameKeepsTheEarlierImport) {
    TempDir dir;
    const auto adapters = dir / "adapters";
    const auto root = generation_adapter_root(adapters);
    // Same display name and the same digest prefix: one entry name.
    auto newer = record("Same", 300, "a.safetensors_", ImportedAdapterFormat::Safetensors, "s");
    auto older = newer;
    newer.files[0].name = "new.safetensors";
    older.files[0].name = "old.safetensors";
    newer.id = "safetensors-" + std::string(64, 'b');
    older.id = "safetensors-" + std::string(64, 'c');
    place_weights(adapters, newer, "new");
    place_weights(adapters, older, "old");
    ASSERT_TRUE(sync_generation_adapter_root(root, adapters, {newer, older}));
    const auto entry = root / (name_for_record(newer) + ".safetensors");
    EXPECT_EQ(inode(entry), inode(adapters / "items" / older.id / "old.safetensors"));
}

TEST(AdapterRootSync, MissingWeightsFailsAndEscapingPathsAreNotUsed) {
    TempDir dir;
    const auto adapters = dir / "adapters";
    const auto root = generation_adapter_root(adapters);
    EXPECT_FALSE(sync_generation_adapter_root(root, adapters, {record("Gone", 1)}));

    // A weights path from the document that would leave the adapter's folder is never linked.
    std::ofstream(dir / "secret.safetensors") << "secret";
    auto escaping = record("Escape", 2, "../../../secret.safetensors");
    ASSERT_TRUE(sync_generation_adapter_root(root, adapters, {escaping}));
    EXPECT_TRUE(names(root).empty());
}

TEST(AdapterRootArgs, FlagAddedOnceForEnginesOnly) {
    quarn_sdk::manifest::PluginManifest m;
    m.kind = quarn_sdk::manifest::PluginKind::Engine;
    m.executable.emplace();
    m.executable->bin = "bin/engine";
    const fs::path root = "/data/adapters/engine-root";
    auto once = with_generation_adapter_root(m, root);
    EXPECT_EQ(once.executable->args,
              (std::vector<std::string>{"--adapters", "/data/adapters/engine-root"}));
    EXPECT_EQ(with_generation_adapter_root(once, "/elsewhere"), once);

    auto processor = m;
    processor.kind = quarn_sdk::manifest::PluginKind::Processor;
    EXPECT_EQ(with_generation_adapter_root(processor, root), processor);
    auto no_exe = m;
    no_exe.executable.reset();
    EXPECT_EQ(with_generation_adapter_root(no_exe, root), no_exe);
}

TEST(AdaptersRoot, OverrideAndDefault) {
    auto none = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
    auto empty = [](std::string_view) -> std::optional<std::string> { return std::string(); };
    auto set = [](std::string_view) -> std::optional<std::string> { return "/x/ad"; };
    EXPECT_EQ(adapters_root("/heavy", none), fs::path("/heavy/adapters"));
    EXPECT_EQ(adapters_root("/heavy", empty), fs::path("/heavy/adapters"));
    EXPECT_EQ(adapters_root("/heavy", set), fs::path("/x/ad"));
}

// ---- Queue rules ---------------------------------------------------------------------------

using namespace quarn_core::host::queue_rules;
using quarn_contract::generation_queue::QueueComparison;
using quarn_contract::generation_queue::QueueEntry;
using quarn_contract::generation_queue::QueueEntryStatus;

QueueEntry entry(QueueEntryStatus status, std::optional<bool> revealed = std::nullopt) {
    QueueEntry e;
    e.id = "e";
    e.status = status;
    if (revealed) e.comparison = QueueComparison{"g", {}, *revealed, std::nullopt};
    return e;
}

TEST(EngineChangeRefusal, RunningTakeThenUnrevealedComparison) {
    QueueDocument doc;
    EXPECT_EQ(engine_change_refusal(doc, true), std::string(kActiveGeneration));
    EXPECT_EQ(engine_change_refusal(doc, false), std::nullopt);
    doc.entries = {entry(QueueEntryStatus::Pending, false)};
    EXPECT_EQ(engine_change_refusal(doc, false), std::string(kComparisonPending));
    doc.entries = {entry(QueueEntryStatus::Pending, true)};
    EXPECT_EQ(engine_change_refusal(doc, false), std::nullopt);
    doc.entries = {entry(QueueEntryStatus::Done, false)};
    EXPECT_EQ(engine_change_refusal(doc, false), std::nullopt);
}

TEST(MarkUnfinished, PausesAndInterruptsAsTheDocumentStands) {
    const struct {
        const char* name;
        std::vector<QueueEntryStatus> statuses;
        bool running_at_start;
        std::optional<std::string> reason_before;
        bool paused;
        std::optional<std::string> reason_after;
    } cases[] = {
        {"running take",
         {QueueEntryStatus::Running, QueueEntryStatus::Pending},
         false,
         std::string("earlier"),
         true,
         std::string(kUnfinishedWork)},
        {"pending keeps an earlier reason",
         {QueueEntryStatus::Pending},
         false,
         std::string("earlier"),
         true,
         std::string("earlier")},
        {"pending without a reason",
         {QueueEntryStatus::Pending},
         false,
         std::nullopt,
         true,
         std::string(kUnfinishedWork)},
        {"take ended during shutdown",
         {QueueEntryStatus::Done},
         true,
         std::string("earlier"),
         true,
         std::string(kUnfinishedWork)},
        {"nothing left", {QueueEntryStatus::Done}, false, std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        QueueDocument doc;
        doc.pause_reason = c.reason_before;
        for (auto s : c.statuses)
            doc.entries.push_back(entry(s));
        auto running = mark_unfinished(doc, c.running_at_start, 42);
        EXPECT_EQ(doc.paused, c.paused) << c.name;
        EXPECT_EQ(doc.pause_reason, c.reason_after) << c.name;
        if (c.statuses[0] == QueueEntryStatus::Running) {
            ASSERT_EQ(running, 0u) << c.name;
            const auto& e = doc.entries[0];
            EXPECT_EQ(e.status, QueueEntryStatus::Interrupted);
            EXPECT_EQ(e.finished_at, 42);
            EXPECT_EQ(e.updated_at, 42);
            ASSERT_TRUE(e.error);
            EXPECT_EQ(e.error->code, "interrupted");
            EXPECT_EQ(e.error->message, "Quarn closed before this take finished");
        } else {
            EXPECT_EQ(running, std::nullopt) << c.name;
        }
    }
}

} // namespace

} // namespace adapter_root_test
