// The engine adapter root over real libraries in temporary folders: registry names, the link
// sync after real imports and over hand-written documents, and the launch manifests that name
// the root.
#include "adapter_files.hpp"

#include "quarn_adapters/generation_root.hpp"
#include "quarn_adapters/library.hpp"
#include "quarn_test/expected.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

namespace quarn_adapters_test::generation_root_test {
namespace {

namespace library = quarn_adapters::library;
using namespace quarn_adapters::generation_root;
using quarn_contract::adapters::ImportedAdapterFile;
using quarn_contract::adapters::ImportedAdapterFormat;
using quarn_sdk::manifest::PluginKind;

// A record of one file whose digest digits come from `salt`, so that records differ by salt.
ImportedAdapterRecord record(std::string display, std::int64_t imported_at,
                             const std::string& salt = "") {
    ImportedAdapterRecord r;
    r.format = ImportedAdapterFormat::Safetensors;
    ImportedAdapterFile f;
    f.name = "adapter.safetensors";
    f.sha256 = std::string(64, 'a');
    const auto& seed = salt.empty() ? display : salt;
    for (std::size_t i = 0; i < seed.size() && i < 64; ++i)
        f.sha256[i] = "0123456789abcdef"[static_cast<unsigned char>(seed[i]) % 16];
    f.bytes = 10;
    r.files = {f};
    r.bytes = 10;
    r.sha256 = library::identity_sha256(r.format, r.files);
    r.id = library::record_id(r.format, r.files);
    r.imported_at = imported_at;
    r.disclosure = disclosure(std::move(display), imported_at);
    return r;
}

std::uint64_t inode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
}

class GenerationAdapterRoot : public StoreFixture {
protected:
    fs::path engine_root() const { return root() / "engine-root"; }

    std::expected<fs::path, quarn_adapters::error::AdapterError> sync(const AdapterLibrary& l) {
        return quarn_test::run_awaitable(sync_generation_adapter_root(l));
    }

    // The records as the document, and each record's weights file under items/<id>/.
    void lay_out(const std::vector<ImportedAdapterRecord>& records) {
        quarn_adapters::types::AdapterLibraryDocument doc;
        doc.adapters = records;
        ASSERT_OK(library::write_document_blocking(root() / "library.json", doc));
        for (const auto& r : records)
            quarn_test::write_file(root() / "items" / r.id / r.files[0].name, "weights of " + r.id);
    }

    fs::path linked(const ImportedAdapterRecord& r) const {
        return engine_root() / (name_for_record(r) + ".safetensors");
    }
};

TEST(AdapterRegistryNames, SlugOfTheDisplayNameAndTheDigestPrefix) {
    const struct {
        std::string display;
        std::string slug;
    } cases[] = {
        {"Warm Lo-Fi Keys!", "warm-lo-fi-keys"},
        {"  Lo--Fi!! Dreams  ", "lo-fi-dreams"},
        {"It's ÄÖÜ mine", "it-s-mine"},
        {"ÄÖÜ", "style"},
        {"!!!", "style"},
        {"ABC123", "abc123"},
        {std::string(60, 'x'), std::string(40, 'x')},
    };
    for (const auto& c : cases) {
        const auto r = record(c.display, 1);
        EXPECT_EQ(name_for_record(r), c.slug + "-" + r.sha256.substr(0, 8)) << c.display;
    }
}

TEST(AdapterRegistryNames, WeightsFileIsTheFirstLongEnoughSafetensorsName) {
    auto r = record("a", 1);
    r.files[0].name = "adapter_config.json";
    EXPECT_EQ(weights_file_of(r), std::nullopt);
    r.files.push_back({".safetensors", std::string(64, 'b'), 1}); // 12 characters: a name
    r.files.push_back({"b.safetensors", std::string(64, 'c'), 1});
    EXPECT_EQ(weights_file_of(r), ".safetensors");
    r.files.erase(r.files.begin() + 1);
    EXPECT_EQ(weights_file_of(r), "b.safetensors");
    r.files = {{"w.SAFETENSORS", std::string(64, 'd'), 1}};
    EXPECT_EQ(weights_file_of(r), std::nullopt);
}

// Real imports: the single-file adapter is linked (a hard link to its managed copy), the PEFT
// folder never is, and what does not belong goes (files only); a removal unlinks at the next sync.
TEST_F(GenerationAdapterRoot, LinksImportedSingleFilesAndSweepsTheRest) {
    const auto library = open();
    auto warm =
        import(library, file("warm.safetensors", safetensors_bytes(32)), disclosure("Warm Tape"));
    ASSERT_OK(warm);
    auto folder = import(library, peft("peft", safetensors_bytes(16)), disclosure("Peft One"));
    ASSERT_OK(folder);
    quarn_test::write_file(engine_root() / "stale.safetensors", "old");
    quarn_test::write_file(engine_root() / "notes.txt", "stray");
    quarn_test::write_file(engine_root() / std::string("bad\xff name"), "x");
    fs::create_directories(engine_root() / "kept-folder");

    auto synced = sync(library);
    ASSERT_OK(synced);
    EXPECT_EQ(*synced, library.root() / "engine-root");
    EXPECT_TRUE(synced->is_absolute());
    const auto entry = name_for_record(*warm) + ".safetensors";
    EXPECT_EQ(quarn_test::entries(engine_root()), (std::vector<std::string>{"kept-folder", entry}));
    EXPECT_EQ(inode(engine_root() / entry),
              inode(root() / "items" / warm->id / *weights_file_of(*warm)));

    // Synchronising again leaves the link as it is.
    const auto before = inode(engine_root() / entry);
    ASSERT_OK(sync(library));
    EXPECT_EQ(inode(engine_root() / entry), before);

    auto removed = quarn_test::run_awaitable(library.remove(warm->id));
    ASSERT_OK(removed);
    ASSERT_OK(sync(library));
    EXPECT_EQ(quarn_test::entries(engine_root()), std::vector<std::string>{"kept-folder"});
}

TEST_F(GenerationAdapterRoot, MissingDocumentSweepsAndUnreadableOneTouchesNothing) {
    const auto library = open();
    quarn_test::write_file(engine_root() / "stray.safetensors", "x");
    ASSERT_OK(sync(library));
    EXPECT_TRUE(quarn_test::entries(engine_root()).empty());

    quarn_test::write_file(engine_root() / "stray.safetensors", "x");
    quarn_test::write_file(root() / "library.json", "{not json");
    auto broken = sync(library);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().display(), "adapter library metadata is unavailable");
    EXPECT_EQ(quarn_test::entries(engine_root()), std::vector<std::string>{"stray.safetensors"});

    // Nothing but the folder when there is no root yet.
    fs::remove_all(root());
    ASSERT_OK(sync(library));
    EXPECT_TRUE(fs::is_directory(engine_root()));
}

// Records whose names slug alike and whose digests share their first 8 characters give one
// link, to the older import; a link already there under a wanted name is left as it is.
TEST_F(GenerationAdapterRoot, OneLinkPerNameToTheOlderImportAndExistingNamesKept) {
    auto newer = record("Same!", 300, "new");
    auto older = record("same", 100, "old");
    newer.sha256 = older.sha256.substr(0, 8) + std::string(56, '1');
    ASSERT_EQ(name_for_record(newer), name_for_record(older));
    ASSERT_NE(newer.id, older.id);
    auto other = record("Other", 200);
    lay_out({older, other, newer});
    const auto library = open();
    ASSERT_OK(sync(library));
    EXPECT_EQ(quarn_test::entries(engine_root()).size(), 2u);
    EXPECT_EQ(inode(linked(newer)), inode(root() / "items" / older.id / "adapter.safetensors"));

    // Pointing elsewhere under the right name: not checked, not re-made.
    fs::remove(linked(other));
    quarn_test::write_file(linked(other), "something else");
    ASSERT_OK(sync(library));
    EXPECT_EQ(quarn_test::read_file(linked(other)), "something else");
}

TEST_F(GenerationAdapterRoot, LinkAndFolderFailuresAreInputOutputErrors) {
    const auto library = open();
    // A weights file that is gone: the link cannot be made, and the link before it stays.
    auto first = record("A first", 2);
    auto gone = record("B gone", 1);
    lay_out({first, gone});
    fs::remove_all(root() / "items" / gone.id);
    auto missing = sync(library);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(),
              std::make_error_code(std::errc::no_such_file_or_directory).message());
    EXPECT_TRUE(fs::exists(linked(first)));
    EXPECT_FALSE(fs::exists(linked(gone)));

    // A file standing where the folder goes.
    fs::remove_all(engine_root());
    quarn_test::write_file(engine_root(), "a file");
    auto blocked = sync(library);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().display(),
              std::make_error_code(std::errc::not_a_directory).message());
}

quarn_sdk::manifest::PluginManifest engine(std::optional<std::vector<std::string>> args) {
    quarn_sdk::manifest::PluginManifest m;
    m.id = "vx.e";
    m.kind = PluginKind::Engine;
    m.executable.emplace();
    m.executable->bin = "bin/engine";
    m.executable->args = std::move(args);
    return m;
}

TEST(AdapterRootManifests, OrdinaryStartAddsTheFlagOnceForEnginesOnly) {
    const fs::path root = "/data/adapters/engine-root";
    const std::vector<std::string> base{"--models", "."};
    struct Case {
        const char* name;
        quarn_sdk::manifest::PluginManifest manifest;
        std::optional<std::vector<std::string>> args; // absent: unchanged
    };
    auto processor = engine(base);
    processor.kind = PluginKind::Processor;
    auto no_exe = engine(base);
    no_exe.executable.reset();
    const Case cases[] = {
        {"no args", engine(std::nullopt),
         std::vector<std::string>{"--adapters", "/data/adapters/engine-root"}},
        {"args", engine(base),
         std::vector<std::string>{"--models", ".", "--adapters", "/data/adapters/engine-root"}},
        {"flag already there", engine({{"--adapters", "/elsewhere"}}), std::nullopt},
        {"processor", processor, std::nullopt},
        {"no executable", no_exe, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto out = with_generation_adapter_root(c.manifest, root);
        if (!c.args) {
            EXPECT_EQ(out, c.manifest) << c.name;
            continue;
        }
        auto expected = c.manifest;
        expected.executable->args = c.args;
        EXPECT_EQ(out, expected) << c.name;
    }
}

TEST(AdapterRootManifests, ProofRootIsAppendedToTheVerifiedArgumentsWhateverTheyHold) {
    const std::vector<std::string> verified{"--models", ".", "--host", "127.0.0.1",
                                            "--keep-loaded"};
    auto with = verified;
    with.insert(with.end(), {"--adapters", "/tmp/proof/adapters"});
    EXPECT_EQ(manifest_with_adapter_root(engine(verified), "/tmp/proof/adapters").executable->args,
              with);
    // No check for an earlier flag: the proof's own root is always the last one.
    EXPECT_EQ(manifest_with_adapter_root(engine(with), "/tmp/proof/empty").executable->args->back(),
              "/tmp/proof/empty");
    EXPECT_EQ(manifest_with_adapter_root(engine(std::nullopt), "/r").executable->args,
              (std::vector<std::string>{"--adapters", "/r"}));
    // A folder name that is not UTF-8 reaches the engine with U+FFFD in place of the bad byte.
    EXPECT_EQ(manifest_with_adapter_root(engine(verified), fs::path("/tmp/a\xff"))
                  .executable->args->back(),
              "/tmp/a\xEF\xBF\xBD");
    auto no_exe = engine(verified);
    no_exe.executable.reset();
    EXPECT_EQ(manifest_with_adapter_root(no_exe, "/r"), no_exe);
}

} // namespace
} // namespace quarn_adapters_test::generation_root_test
