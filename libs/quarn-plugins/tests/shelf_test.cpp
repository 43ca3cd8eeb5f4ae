// The model shelf and its removal.
#include "quarn_plugins/http.hpp"
#include "quarn_plugins/shelf.hpp"
#include "quarn_plugins/shelf_remove.hpp"

#include "quarn_plugins_test/support.hpp"
#include "quarn_test/expected.hpp"
#include "quarn_test/support.hpp"

#include "quarn_log/log.hpp"
#include "quarn_storage/crash_point.hpp"

#include <gtest/gtest.h>

namespace shelf_test {

namespace {

using namespace plugin_test;
using namespace quarn_plugins::shelf;

std::string notice(const std::string& model, const std::string& commercial) {
    return R"({"spdx":"MIT","model":")" + model + R"(","summary":"s","termsUrl":"https://t/)" +
           model + R"(","revision":"r1")" +
           (commercial.empty() ? "" : R"(,"commercial":")" + commercial + "\"") + "}";
}

TEST(ModelShelf, RowsForModelPacksOnly) {
    StoreDir dir;
    dir.install(
        "vx.e", "1.0.0",
        manifest_text(
            "vx.e", "1.0.0", "engine", "[]",
            R"(,"platforms":["win32-x64"],"presets":[{"id":"a","name":"A","minVramMb":6000},{"id":"b","name":"B","minVramMb":4096}],"modelLicenses":[)" +
                notice("one", "yes") + "," + notice("two", "creatorOnly") + "," +
                notice("three", "yes") + "]"),
        {{"weights.bin", std::string(1000, 'w')}});
    dir.install("vx.e", "0.9.0", manifest_text("vx.e", "0.9.0", "engine"),
                {{"old.bin", std::string(500, 'o')}});
    dir.point("vx.e", "1.0.0");
    dir.install_pack("vx.i", "1.0.0", "image-gen");
    dir.point("vx.i", "1.0.0");
    dir.install_pack("vx.p", "1.0.0", "processor", R"(,"modelLicenses":[)" + notice("p", "") + "]");
    dir.point("vx.p", "1.0.0");
    dir.install_pack("vx.t", "1.0.0", "training",
                     R"(,"modelLicenses":[)" + notice("t", "no") + "," +
                         notice("u", "creatorOnly") + "]");
    dir.point("vx.t", "1.0.0");
    for (const char* kind : {"skin", "visualizer", "ui-pack", "cloud-provider"}) {
        const std::string id = std::string("vx.") + kind;
        dir.install_pack(id, "1.0.0", kind);
        dir.point(id, "1.0.0");
    }
    dir.install_pack("vx.inactive", "1.0.0", "engine"); // no pointer
    std::filesystem::create_symlink("/usr/bin", dir.pack("vx.e") / "link");
    write_file(dir.root() / "last-used.json", R"({"vx.e":1700000000000})");

    auto rows = model_shelf(dir.store());
    ASSERT_OK(rows);
    std::vector<std::string> ids;
    for (const auto& r : *rows)
        ids.push_back(r.plugin_id);
    EXPECT_EQ(ids, (std::vector<std::string>{"vx.e", "vx.i", "vx.p", "vx.t"}));

    const auto& e = (*rows)[0];
    EXPECT_EQ(e.commercial, ShelfCommercial::CreatorOnly);
    EXPECT_EQ(e.min_vram_mb, 4096);
    EXPECT_EQ(e.last_used, 1700000000000.0);
    const auto manifests =
        std::filesystem::file_size(dir.version("vx.e", "1.0.0") / "manifest.json") +
        std::filesystem::file_size(dir.version("vx.e", "0.9.0") / "manifest.json");
    EXPECT_EQ(e.bytes_on_disk, 1000 + 500 + manifests + 6 /* current.txt */)
        << "all versions, links count 0";
    EXPECT_EQ((*rows)[1].commercial, ShelfCommercial::Unknown);
    EXPECT_TRUE((*rows)[1].model_licenses.empty());
    EXPECT_EQ((*rows)[2].commercial, ShelfCommercial::Unknown);
    EXPECT_EQ((*rows)[2].model_licenses[0].commercial, ShelfCommercial::Unknown);
    EXPECT_EQ((*rows)[3].commercial, ShelfCommercial::No);

    const std::string json = quarn_json::to_string(quarn_json::to_value((*rows)[1]));
    EXPECT_EQ(
        json,
        R"({"pluginId":"vx.i","name":"Pack vx.i","version":"1.0.0","kind":"image-gen","bytesOnDisk":)" +
            std::to_string((*rows)[1].bytes_on_disk) +
            R"(,"license":"MIT","modelLicenses":[],"commercial":"unknown","minVramMb":null,"lastUsed":null})");
    EXPECT_EQ(
        quarn_json::to_string(quarn_json::to_value(e.model_licenses[1])),
        R"({"model":"two","spdx":"MIT","termsUrl":"https://t/two","commercial":"creatorOnly"})");
}

TEST(ModelShelf, AManifestIdThatIsNotASafeSegmentFailsTheShelf) {
    StoreDir dir;
    dir.install("vx.bad", "1.0.0", manifest_text("bad id", "1.0.0", "engine"));
    dir.point("vx.bad", "1.0.0");
    EXPECT_EQ(ipc_model_shelf(dir.store()).error(), "model shelf failed: invalid plugin id");
}

TEST(ModelShelf, RemovalRepliesTheFreedBytes) {
    StoreDir dir;
    TempDir data;
    auto host = std::make_shared<RecordingHost>();
    quarn_plugins::PluginLifecycle lifecycle(
        dir.store(),
        std::make_shared<quarn_plugins::http::HttpAssetFetcher>(
            quarn_storage::testing::net::test_https_client()),
        std::make_shared<quarn_plugins::model_licenses::ModelLicenseStore>(data / "m.json"), host);
    dir.install("vx.e", "1.0.0", "", {{"w.bin", std::string(1'000'000, 'w')}});
    write_file(dir.root() / "last-used.json", R"({"vx.e":5,"vx.other":6})");
    std::filesystem::create_directories(dir.pack("vx.other"));

    using quarn_plugins::shelf_remove::ipc_model_remove;
    auto freed = quarn_test::run_awaitable(
        ipc_model_remove(lifecycle, dir.store(), *quarn_json::parse(R"({"pluginId":"vx.e"})")));
    ASSERT_TRUE(freed) << freed.error();
    EXPECT_EQ(freed->freed_bytes, 1'000'000u);
    EXPECT_EQ(quarn_json::to_string(quarn_json::to_value(*freed)), R"({"freedBytes":1000000})");
    EXPECT_EQ(dir.store().last_used(), (std::map<std::string, double>{{"vx.other", 6}}));
    EXPECT_EQ(host->count("sidecar_stop vx.e"), 1u);

    for (const char* arg : {"null", "{}", R"({"pluginId":5})", R"(["vx.e"])"}) {
        auto r = quarn_test::run_awaitable(
            ipc_model_remove(lifecycle, dir.store(), *quarn_json::parse(arg)));
        ASSERT_FALSE(r) << arg;
        EXPECT_EQ(r.error(), "remove failed: invalid plugin id");
    }
    host->stop_failure = "sidecar would not stop";
    auto refused = quarn_test::run_awaitable(
        ipc_model_remove(lifecycle, dir.store(), *quarn_json::parse(R"({"pluginId":"vx.other"})")));
    EXPECT_EQ(refused.error(), "remove failed: sidecar would not stop");
}

// Where the next atomic write is about to put its document, a folder with an entry takes the
// document's place, so the write's rename fails whoever runs the test.
std::filesystem::path blocked_document;
void block_the_document(std::string_view point) {
    if (point != "atomic.staged" || blocked_document.empty()) return;
    std::filesystem::remove(blocked_document);
    std::filesystem::create_directories(blocked_document / "in-the-way");
    blocked_document.clear();
}

TEST(ModelShelf, ARemovalWhoseLastUsedTimeCannotBeDroppedSucceedsWithAWarning) {
    StoreDir dir;
    TempDir data;
    quarn_test::LogCapture log;
    quarn_log::ScopedSink scoped(log.sink());
    auto host = std::make_shared<RecordingHost>();
    quarn_plugins::PluginLifecycle lifecycle(
        dir.store(),
        std::make_shared<quarn_plugins::http::HttpAssetFetcher>(
            quarn_storage::testing::net::test_https_client()),
        std::make_shared<quarn_plugins::model_licenses::ModelLicenseStore>(data / "m.json"), host);
    dir.install("vx.e", "1.0.0", "", {{"w.bin", std::string(1000, 'w')}});
    write_file(dir.root() / "last-used.json", R"({"vx.e":5})");

    blocked_document = dir.root() / "last-used.json";
    quarn_storage::crash_point::set_handler(block_the_document);
    auto freed = quarn_test::run_awaitable(quarn_plugins::shelf_remove::ipc_model_remove(
        lifecycle, dir.store(), *quarn_json::parse(R"({"pluginId":"vx.e"})")));
    quarn_storage::crash_point::set_handler(nullptr);
    ASSERT_TRUE(blocked_document.empty()) << "the write of the last-used times was not reached";

    ASSERT_TRUE(freed) << freed.error();
    EXPECT_EQ(freed->freed_bytes, 1000u);
    EXPECT_FALSE(std::filesystem::exists(dir.pack("vx.e")));
    const auto warned = log.with_message("could not drop plugin last-used time");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(quarn_test::field_text(warned[0], "id"), "vx.e");
    EXPECT_FALSE(quarn_test::field_text(warned[0], "error").empty());
    EXPECT_EQ(quarn_test::field_text(warned[0], "level"), "warn");
}

} // namespace

} // namespace shelf_test
