// Installation from the catalog against a real HTTPS stub server, a real store on disk and a
// recording double of the Core host.
#include "quarn_plugins/http.hpp"
#include "quarn_plugins/lifecycle.hpp"
#include "quarn_plugins/manifest_order.hpp"
#include "quarn_storage/ordered.hpp"

#include "quarn_plugins_test/support.hpp"
#include "zip_support.hpp"

#include "quarn_test/sync_log.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace install_test {

namespace {

using namespace plugin_test;
using quarn_contract::contract::InstallProgress;
using quarn_plugins::PluginLifecycle;
using quarn_plugins::install::InstallOptions;
using quarn_test::LogCapture;
using quarn_test::read_file;

class InstallTest : public ::testing::Test {
protected:
    InstallTest()
        : host_(std::make_shared<RecordingHost>()),
          licenses_(std::make_shared<quarn_plugins::model_licenses::ModelLicenseStore>(
              data_ / "model-licenses.json")),
          lifecycle_(store_.store(),
                     std::make_shared<quarn_plugins::http::HttpAssetFetcher>(
                         quarn_storage::testing::net::test_https_client()),
                     licenses_, host_) {
        lifecycle_.set_retry_sleep(
            [](std::chrono::milliseconds) -> boost::asio::awaitable<void> { co_return; });
    }

    // Serves `bytes` at "/<name>" and gives the asset member that names it.
    std::string served(const std::string& path, const std::string& bytes,
                       const std::string& extra = "") {
        server_.put("/" + path, bytes);
        return asset_json(path, sha256(bytes), std::to_string(bytes.size()),
                          {server_.url("/" + path)}, extra);
    }

    void publish(std::vector<std::string> manifests) { host_->catalog = catalog_of(manifests); }

    std::expected<quarn_contract::contract::InstalledPlugin, std::string>
    install(const std::string& id, const std::string& version, InstallOptions options = {}) {
        if (!options.progress)
            options.progress = std::make_shared<const std::function<void(const InstallProgress&)>>(
                [this](const InstallProgress& p) {
                    progress_.push_back(p);
                    if (on_progress_) on_progress_(p);
                });
        return quarn_test::run_awaitable(
            lifecycle_.install_from_catalog(id, version, std::move(options)));
    }

    TempDir data_;
    StoreDir store_;
    AssetServer server_;
    std::shared_ptr<RecordingHost> host_;
    std::shared_ptr<quarn_plugins::model_licenses::ModelLicenseStore> licenses_;
    PluginLifecycle lifecycle_;
    std::vector<InstallProgress> progress_;
    std::function<void(const InstallProgress&)> on_progress_;
    LogCapture log_;
    quarn_log::ScopedSink scoped_{log_.sink()};
};

const std::string kLinux = R"(,"platforms":["linux-x64"])";
const std::string kExecutable = R"(,"executable":{"bin":"bin/run"})";

TEST_F(InstallTest, RefusalsBeforeAnythingIsDone) {
    host_->catalog = std::unexpected(std::string("catalog fetch failed: timed out"));
    EXPECT_EQ(install("vx.a", "1.0.0").error(), "catalog fetch failed: timed out");

    publish({manifest_text("vx.a", "1.0.0")});
    EXPECT_EQ(install("vx.a", "2.0.0").error(), "plugin vx.a@2.0.0 is not in the signed catalog");
    EXPECT_EQ(install("vx.b", "1.0.0").error(), "plugin vx.b@1.0.0 is not in the signed catalog");

    const std::string notices =
        R"(,"modelLicenses":[{"spdx":"Apache-2.0","model":"base","summary":"s","termsUrl":"https://t","revision":"r1"},)"
        R"({"spdx":"CC-BY-NC-4.0","model":"vocal","summary":"s","termsUrl":"https://t","revision":"r2"}])";
    const std::string engine = manifest_text(
        "vx.e", "1.0.0", "engine", "[" + served("w.bin", "weights") + "]", kLinux + notices);
    publish({engine});
    EXPECT_EQ(
        install("vx.e", "1.0.0").error(),
        "license-acknowledgement-required: read and acknowledge the licence for base (Apache-2.0), "
        "vocal (CC-BY-NC-4.0) before downloading");
    EXPECT_EQ(host_->leases_taken(), 0);
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(store_.pack("vx.e")));

    ASSERT_TRUE(quarn_plugins::model_licenses::acknowledge_from_manifest(
        *licenses_, manifest(engine), {{"base", "r1"}, {"vocal", "r2"}}, 1700000000000));
    auto installed = install("vx.e", "1.0.0");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->active_version, "1.0.0");
}

TEST_F(InstallTest, SkinPackWithProgressAndTheCatalogsMemberOrder) {
    const std::string css = quarn_test::pattern_bytes(3000, 1);
    const std::string json = quarn_test::pattern_bytes(5000, 2);
    // The catalog lists "name" before "id" and the assets' members in its own order.
    const std::string text =
        R"({"name":"Night","id":"vx.skin.night","version":"1.0.0","kind":"skin",)"
        R"("hostMinVersion":"0.1.0","capabilities":[],"assets":[)" +
        served("theme.css", css) + "," + served("skin.json", json) +
        R"(],"license":"MIT","author":{"url":"https://a","name":"A"},"extra":{"b":1.0,"a":2}})";
    publish({text});
    auto installed = install("vx.skin.night", "1.0.0");
    ASSERT_TRUE(installed) << installed.error();
    EXPECT_EQ(installed->id, "vx.skin.night");
    EXPECT_EQ(installed->active_version, "1.0.0");
    EXPECT_EQ(installed->versions, std::vector<std::string>{"1.0.0"});

    const auto version = store_.version("vx.skin.night", "1.0.0");
    EXPECT_EQ(read_file(version / "theme.css"), css);
    EXPECT_EQ(read_file(version / "skin.json"), json);
    const std::string written = read_file(version / "manifest.json");
    auto catalog_object = quarn_json::parse(text)->get_object();
    EXPECT_EQ(written,
              *quarn_plugins::manifest_order::manifest_json(manifest(text), catalog_object));
    EXPECT_TRUE(written.starts_with("{\n  \"name\": \"Night\",\n  \"id\": \"vx.skin.night\""))
        << written;
    EXPECT_NE(written.find("\"author\": {\n    \"url\": \"https://a\",\n    \"name\": \"A\""),
              std::string::npos);
    EXPECT_NE(written.find("\"extra\": {\n    \"b\": 1,"), std::string::npos)
        << "numbers as the renderer prints them";
    EXPECT_EQ(read_file(store_.pack("vx.skin.night") / "current.txt"), "1.0.0\n");
    EXPECT_EQ(quarn_test::entries(store_.pack("vx.skin.night")),
              (std::vector<std::string>{"1.0.0", "current.txt"}));

    ASSERT_FALSE(progress_.empty());
    const auto& last = progress_.back();
    EXPECT_EQ(last.asset, "skin.json");
    EXPECT_EQ(last.asset_index, 1u);
    EXPECT_EQ(last.asset_count, 2u);
    EXPECT_EQ(last.received, 5000u);
    EXPECT_EQ(last.total, 5000u);
    EXPECT_EQ(last.overall_received, 8000u);
    EXPECT_EQ(last.overall_total, 8000u);
    EXPECT_EQ(last.percent, 100);
    EXPECT_EQ(progress_.front().asset_index, 0u);
    EXPECT_EQ(log_.count("plugin installed"), 1u);
    EXPECT_EQ(host_->leases_taken(), 0) << "skins take no lease";
    EXPECT_EQ(host_->count("install_accelerators"), 0u);
    EXPECT_TRUE(host_->swapped().empty()) << "no executable, nothing to launch";
}

TEST_F(InstallTest, ProgressIsThrottledToWholePercents) {
    const std::string big = quarn_test::pattern_bytes(400'000, 3);
    server_.fault("/big.bin",
                  [&](const quarn_storage::testing::net::StubRequest&,
                      std::size_t) -> std::optional<quarn_storage::testing::net::StubReply> {
                      quarn_storage::testing::net::StubReply r;
                      r.body = big;
                      r.piece = 1000;
                      r.gap = std::chrono::milliseconds(1);
                      return r;
                  });
    server_.put("/big.bin", big);
    publish({manifest_text(
        "vx.a", "1.0.0", "skin",
        "[" + asset_json("big.bin", sha256(big), "400000", {server_.url("/big.bin")}) + "]")});
    ASSERT_TRUE(install("vx.a", "1.0.0"));
    ASSERT_GE(progress_.size(), 2u);
    EXPECT_LE(progress_.size(), 102u);
    for (std::size_t i = 1; i + 1 < progress_.size(); ++i)
        EXPECT_GT(progress_[i].percent, progress_[i - 1].percent);
    EXPECT_EQ(progress_.back().received, progress_.back().total);
    EXPECT_EQ(progress_.back().percent, 100);
}

TEST_F(InstallTest, UnknownSizesGiveNoOverallTotal) {
    const std::string bytes = "some bytes";
    publish({manifest_text("vx.a", "1.0.0", "skin",
                           "[" + asset_json("x.bin", sha256(bytes), "0", {server_.url("/x.bin")}) +
                               "," + served("y.bin", "twelve bytes") + "]")});
    server_.put("/x.bin", bytes);
    ASSERT_TRUE(install("vx.a", "1.0.0"));
    ASSERT_FALSE(progress_.empty());
    for (const auto& p : progress_) {
        EXPECT_EQ(p.overall_total, 0u);
        EXPECT_EQ(p.percent, 0);
    }
}

TEST_F(InstallTest, EngineWaitsForTheEngineLease) {
    publish({manifest_text("vx.e", "1.0.0", "engine", "[" + served("w.bin", "w") + "]", kLinux)});
    host_->engine_refusal = "engine changes are unavailable during an active generation";
    EXPECT_EQ(install("vx.e", "1.0.0").error(),
              "install failed: engine changes are unavailable during an active generation");
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(store_.pack("vx.e")));

    host_->engine_refusal.reset();
    ASSERT_TRUE(install("vx.e", "1.0.0"));
    EXPECT_EQ(host_->leases_taken(), 1);
    EXPECT_EQ(host_->leases_alive(), 0) << "the lease is released when the install returns";
}

TEST_F(InstallTest, AcceleratorsFilterAssetsOnlyWhenNamed) {
    const std::string assets = "[" + served("common.bin", "c") + "," +
                               served("cuda.bin", "cu", R"(,"accel":["cuda"])") + "," +
                               served("metal.bin", "me", R"(,"accel":["metal"])") + "]";
    publish({manifest_text("vx.a", "1.0.0", "skin", assets)});
    host_->accelerators = std::optional<std::vector<quarn_sdk::manifest::AssetAccelerator>>(
        std::vector{quarn_sdk::manifest::AssetAccelerator::Cuda});
    ASSERT_TRUE(install("vx.a", "1.0.0"));
    EXPECT_EQ(host_->count("install_accelerators"), 1u);
    const auto v = store_.version("vx.a", "1.0.0");
    EXPECT_TRUE(std::filesystem::exists(v / "common.bin"));
    EXPECT_TRUE(std::filesystem::exists(v / "cuda.bin"));
    EXPECT_FALSE(std::filesystem::exists(v / "metal.bin"));

    host_->accelerators = std::unexpected(std::string("hardware probe failed"));
    publish({manifest_text("vx.a", "2.0.0", "skin", assets)});
    EXPECT_EQ(install("vx.a", "2.0.0").error(), "install failed: hardware probe failed");
}

TEST_F(InstallTest, AnInstalledVersionIsOnlyMadeActiveAgain) {
    store_.install_pack("vx.a", "1.0.0");
    store_.install_pack("vx.a", "0.9.0");
    store_.install_pack("vx.a", "0.8.0");
    store_.point("vx.a", "0.9.0");
    publish({manifest_text("vx.a", "1.0.0", "skin", "[" + served("x.bin", "x") + "]")});
    auto r = install("vx.a", "1.0.0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->active_version, "1.0.0");
    EXPECT_EQ(r->versions, (std::vector<std::string>{"0.9.0", "1.0.0"})) << "pruned to two";
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_TRUE(progress_.empty());
    EXPECT_EQ(log_.count("plugin installed"), 0u);
}

TEST_F(InstallTest, AVersionFolderWithoutAReadableManifestIsInstalledAgain) {
    store_.install("vx.a", "1.0.0", "", {{"x.bin", "stale"}}); // no manifest.json
    publish({manifest_text("vx.a", "1.0.0", "skin", "[" + served("x.bin", "fresh") + "]")});
    auto r = install("vx.a", "1.0.0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(store_.version("vx.a", "1.0.0") / "x.bin"), "fresh");
    EXPECT_TRUE(store_.store().read_installed_manifest("vx.a", "1.0.0"));
    EXPECT_EQ(log_.count("installed version unreadable, installing again"), 1u);
}

// A backup may hold a pack file as a hard link of the installed one (adoption links heavy
// files), so installing a version again replaces its files and never writes into the old ones.
TEST_F(InstallTest, AHardLinkTakenBeforeAReinstallKeepsItsBytes) {
    store_.install("vx.a", "1.0.0", "", {{"x.bin", "stale"}}); // no manifest.json
    const std::filesystem::path installed = store_.version("vx.a", "1.0.0") / "x.bin";
    const std::filesystem::path linked = data_ / "backup-x.bin";
    std::filesystem::create_hard_link(installed, linked);
    publish({manifest_text("vx.a", "1.0.0", "skin", "[" + served("x.bin", "fresh") + "]")});
    auto r = install("vx.a", "1.0.0");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(installed), "fresh");
    EXPECT_EQ(read_file(linked), "stale");
}

TEST_F(InstallTest, IdenticalFilesAreLinkedFromAnotherVersion) {
    const std::string weights = quarn_test::pattern_bytes(4096, 9);
    store_.install("vx.a", "1.0.0", manifest_text("vx.a", "1.0.0"), {{"models/w.bin", weights}});
    store_.point("vx.a", "1.0.0");
    const std::string asset =
        asset_json("models/w.bin", sha256(weights), "4096", {server_.url("/never")});
    publish(
        {manifest_text("vx.a", "1.1.0", "skin", "[" + asset + "," + served("new.txt", "n") + "]")});
    ASSERT_TRUE(install("vx.a", "1.1.0"));
    EXPECT_TRUE(server_.requests_for("/never").empty());
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat((store_.version("vx.a", "1.0.0") / "models/w.bin").c_str(), &a), 0);
    ASSERT_EQ(::stat((store_.version("vx.a", "1.1.0") / "models/w.bin").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    ASSERT_GE(progress_.size(), 2u);
    EXPECT_EQ(progress_[0].asset, "models/w.bin");
    EXPECT_EQ(progress_[0].received, 4096u);
    EXPECT_EQ(progress_[0].total, 4096u);
    auto reused = log_.with_message("asset reused from sibling version");
    ASSERT_EQ(reused.size(), 1u);
    EXPECT_EQ(quarn_test::field_text(reused[0], "from"), "1.0.0");

    // A candidate of another size or digest is not taken.
    const std::string other =
        asset_json("models/w.bin", sha256(weights + "!"), "4097", {server_.url("/w2")});
    server_.put("/w2", weights + "!");
    publish({manifest_text("vx.a", "1.2.0", "skin", "[" + other + "]")});
    ASSERT_TRUE(install("vx.a", "1.2.0"));
    EXPECT_EQ(server_.requests_for("/w2").size(), 1u);
}

TEST_F(InstallTest, FailedDownloadLeavesThePreviousVersionActive) {
    store_.install_pack("vx.a", "1.0.0");
    store_.point("vx.a", "1.0.0");
    const std::string missing = asset_json("x.bin", sha256("x"), "1", {server_.url("/gone")});
    publish({manifest_text("vx.a", "2.0.0", "skin",
                           "[" + served("ok.bin", "ok") + "," + missing + "]")});
    auto r = install("vx.a", "2.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "install failed: all sources failed for x.bin: 404 Not Found for " +
                             server_.url("/gone"));
    EXPECT_EQ(quarn_test::entries(store_.pack("vx.a")),
              (std::vector<std::string>{"1.0.0", "current.txt"}));
    EXPECT_EQ(store_.store().paths().read_pointer("vx.a"), "1.0.0");
}

TEST_F(InstallTest, ArchivesAreUnpackedIntoTheVersion) {
    TempDir tmp;
    make_zip(tmp / "bundle.zip",
             {{"bin/tool", "#!/bin/sh\n", 0100755}, {"data/readme", "r", std::nullopt}});
    const std::string zip = read_file(tmp / "bundle.zip");
    publish({manifest_text("vx.a", "1.0.0", "skin",
                           "[" + served("bundle.zip", zip, R"(,"unpack":"zip")") + "," +
                               served("run.sh", "#!/bin/sh\n", R"(,"executable":true)") + "]")});
    ASSERT_TRUE(install("vx.a", "1.0.0"));
    const auto v = store_.version("vx.a", "1.0.0");
    EXPECT_EQ(read_file(v / "bin/tool"), "#!/bin/sh\n");
    EXPECT_EQ(quarn_test::file_mode(v / "bin/tool"), 0755u);
    EXPECT_EQ(quarn_test::file_mode(v / "data/readme"), 0644u);
    EXPECT_FALSE(std::filesystem::exists(v / "bundle.zip"))
        << "the archive is deleted after unpacking";
    EXPECT_EQ(quarn_test::file_mode(v / "run.sh"), 0755u);

    // An archive that escapes fails the install; nothing of the version remains.
    make_zip(tmp / "evil.zip", {{"../../evil", "x", 0100644}});
    publish({manifest_text(
        "vx.a", "2.0.0", "skin",
        "[" + served("evil.zip", read_file(tmp / "evil.zip"), R"(,"unpack":"zip")") + "]")});
    EXPECT_EQ(install("vx.a", "2.0.0").error(),
              "install failed: archive entry \"../../evil\" has an unsafe name");
    EXPECT_FALSE(std::filesystem::exists(store_.version("vx.a", "2.0.0")));
    EXPECT_FALSE(std::filesystem::exists(store_.pack("vx.a") / "2.0.0.staging"));
    EXPECT_FALSE(std::filesystem::exists(store_.root().parent_path() / "evil"));
}

TEST_F(InstallTest, ABombIsRefusedAndADeepTreeLeavesNoStagingBehind) {
    TempDir tmp;
    // A tree 2,100 folders deep, then an entry that writes more than it declares.
    make_zip(tmp / "deep.zip", {{deep_name(2100, "leaf"), "l", 0100644},
                                {"bomb.bin", std::string(4 << 20, '\0'), 0100644}});
    declare_size(tmp / "deep.zip", "bomb.bin", 100);
    publish({manifest_text(
        "vx.a", "1.0.0", "skin",
        "[" + served("deep.zip", read_file(tmp / "deep.zip"), R"(,"unpack":"zip")") + "]")});
    const auto staging = store_.pack("vx.a") / "1.0.0.staging";
    DescriptorLimit low(1024);
    EXPECT_EQ(install("vx.a", "1.0.0").error(),
              R"(install failed: archive entry "bomb.bin" holds more than it declares)");
    EXPECT_FALSE(std::filesystem::exists(staging));
    EXPECT_FALSE(std::filesystem::exists(store_.version("vx.a", "1.0.0")));

    // A deep staging folder left by an earlier run does not stop the next install.
    std::filesystem::create_directories(staging);
    make_deep_tree(staging, 2100);
    make_zip(tmp / "good.zip", {{"bin/tool", "#!/bin/sh\n", 0100755}});
    publish({manifest_text(
        "vx.a", "1.0.0", "skin",
        "[" + served("good.zip", read_file(tmp / "good.zip"), R"(,"unpack":"zip")") + "]")});
    auto retried = install("vx.a", "1.0.0");
    ASSERT_TRUE(retried) << retried.error();
    EXPECT_EQ(read_file(store_.version("vx.a", "1.0.0") / "bin/tool"), "#!/bin/sh\n");
    EXPECT_FALSE(std::filesystem::exists(store_.version("vx.a", "1.0.0") / "d"));
    EXPECT_FALSE(std::filesystem::exists(staging));
}

TEST_F(InstallTest, CancelAfterAnArchiveDownloadStopsTheInstall) {
    TempDir tmp;
    make_zip(tmp / "bundle.zip", {{"f", "x", 0100644}});
    publish({manifest_text(
        "vx.a", "1.0.0", "skin",
        "[" + served("bundle.zip", read_file(tmp / "bundle.zip"), R"(,"unpack":"zip")") + "]")});
    quarn_plugins::CancelSignal signal;
    on_progress_ = [&](const InstallProgress& p) {
        if (p.received == p.total) signal.cancel();
    };
    InstallOptions options;
    options.cancel = signal;
    EXPECT_EQ(install("vx.a", "1.0.0", options).error(), "install cancelled");
    EXPECT_FALSE(std::filesystem::exists(store_.pack("vx.a") / "1.0.0.staging"));
    EXPECT_FALSE(std::filesystem::exists(store_.version("vx.a", "1.0.0")));

    // Cancelled before the start: also "install cancelled".
    InstallOptions early;
    early.cancel = quarn_plugins::CancelSignal();
    early.cancel->cancel();
    EXPECT_EQ(install("vx.a", "1.0.0", early).error(), "install cancelled");
}

TEST_F(InstallTest, RenameFailureRemovesTheStagingFolder) {
    publish({manifest_text("vx.a", "1.0.0", "skin", "[" + served("x.bin", "x") + "]")});
    // While the asset downloads, something else takes the version's name.
    on_progress_ = [&](const InstallProgress&) {
        write_file(store_.version("vx.a", "1.0.0") / "squatter", "s");
    };
    auto r = install("vx.a", "1.0.0");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "install failed: " + std::make_error_code(std::errc::directory_not_empty).message());
    EXPECT_FALSE(std::filesystem::exists(store_.pack("vx.a") / "1.0.0.staging"));
}

TEST_F(InstallTest, UnsafeAssetPathsNeverReachTheDisk) {
    publish({manifest_text(
        "vx.a", "1.0.0", "skin",
        "[" + asset_json("../escape.bin", sha256("x"), "1", {server_.url("/x")}) + "]")});
    EXPECT_EQ(install("vx.a", "1.0.0").error(), "install failed: unsafe asset path: ../escape.bin");
    EXPECT_FALSE(std::filesystem::exists(store_.pack("vx.a") / "escape.bin"));
    EXPECT_FALSE(std::filesystem::exists(store_.pack("vx.a") / "1.0.0.staging"));
}

TEST_F(InstallTest, WhatIsLaunchedAfterwards) {
    const std::string v2_engine = manifest_text(
        "vx.e2", "1.0.0", "engine",
        "[" + served("bin/run", "r") + "," + served("d.json", "{}") + "]",
        kLinux + kExecutable +
            R"(,"engine":{"protocolVersion":2,"descriptorAsset":"d.json","execution":"local-sidecar"})");
    const std::string processor = manifest_text(
        "vx.p", "1.0.0", "processor", "[" + served("bin/run", "r") + "]", kLinux + kExecutable);
    const std::string v1_engine = manifest_text(
        "vx.e1", "1.0.0", "engine", "[" + served("bin/run", "r") + "]", kLinux + kExecutable);
    publish({v2_engine, processor, v1_engine});

    ASSERT_TRUE(install("vx.e2", "1.0.0"));
    EXPECT_TRUE(host_->swapped().empty()) << "a stopped second-generation engine stays stopped";
    host_->running.insert("vx.e2");
    store_.install_pack("vx.e2", "0.1.0");
    store_.point("vx.e2", "0.1.0");
    ASSERT_TRUE(install("vx.e2", "1.0.0"));
    ASSERT_EQ(host_->swapped().size(), 1u);

    ASSERT_TRUE(install("vx.p", "1.0.0"));
    EXPECT_EQ(host_->count("acquire_processor_mutation vx.p"), 1u);
    EXPECT_EQ(host_->swapped().back().id, "vx.p");

    host_->adapter_root = [](quarn_sdk::manifest::PluginManifest m)
        -> std::optional<quarn_sdk::manifest::PluginManifest> {
        m.executable->args = std::vector<std::string>{"--adapters", "/adapters"};
        return m;
    };
    ASSERT_TRUE(install("vx.e1", "1.0.0"));
    EXPECT_EQ(host_->count("with_generation_adapter_root vx.e1"), 1u);
    EXPECT_EQ(host_->swapped().back().executable->args,
              (std::vector<std::string>{"--adapters", "/adapters"}));
    EXPECT_EQ(host_->count("with_generation_adapter_root vx.e2"), 0u);

    host_->swap_failure = "sidecar did not become healthy";
    store_.point("vx.p", "9.9.9");
    std::filesystem::remove_all(store_.version("vx.p", "1.0.0"));
    auto failed = install("vx.p", "1.0.0");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "install failed: sidecar did not become healthy");
    EXPECT_EQ(store_.store().paths().read_pointer("vx.p"), "1.0.0")
        << "installed and active although the reply failed";
    EXPECT_EQ(host_->leases_alive(), 0);
}

// After a power cut the pointer never names a version whose files the device lost: every file
// and folder of the version is synced before the version takes its name, the pack folder after
// the rename, and the pointer (file, then folder) last.
TEST_F(InstallTest, EverythingThePointerReliesOnIsSyncedBeforeIt) {
    TempDir tmp;
    make_zip(tmp / "bundle.zip", {{"bin/tool", "#!/bin/sh\n", 0100755}, {"data/readme", "r", {}}});
    publish({manifest_text(
        "vx.a", "1.0.0", "skin",
        "[" + served("bundle.zip", read_file(tmp / "bundle.zip"), R"(,"unpack":"zip")") + "," +
            served("models/weights.bin", std::string(100'000, 'w')) + "]")});
    const auto pack = store_.pack("vx.a");
    const auto version = store_.version("vx.a", "1.0.0");
    const auto staging = pack / "1.0.0.staging";
    quarn_test::SyncLog log({version, pack / "current.txt"});
    ASSERT_TRUE(install("vx.a", "1.0.0"));

    // Everything of the version, synced while it was still staged.
    std::size_t staged_last = 0;
    for (const std::string rel : {"bin/tool", "bin", "data/readme", "data", "models/weights.bin",
                                  "models", "manifest.json", ""}) {
        const auto path = rel.empty() ? staging : staging / rel;
        auto at = log.first_of(path);
        ASSERT_TRUE(at) << rel;
        EXPECT_TRUE(log.at(*at).existing.empty()) << rel;
        staged_last = std::max(staged_last, *at);
    }
    // The pack folder after the rename, then the pointer.
    auto renamed = log.first([&](const std::filesystem::path& p) { return p == pack; });
    ASSERT_TRUE(renamed);
    EXPECT_GT(*renamed, staged_last);
    EXPECT_EQ(log.at(*renamed).existing, std::set<std::filesystem::path>{version});
    auto pointer = log.first([&](const std::filesystem::path& p) {
        return p.parent_path() == pack && p.filename().string().starts_with("current.txt.");
    });
    ASSERT_TRUE(pointer);
    EXPECT_GT(*pointer, *renamed);
    auto last = log.last_of(pack);
    ASSERT_TRUE(last);
    EXPECT_GT(*last, *pointer);
    EXPECT_EQ(log.at(*last).existing,
              (std::set<std::filesystem::path>{version, pack / "current.txt"}));
}

} // namespace

} // namespace install_test
