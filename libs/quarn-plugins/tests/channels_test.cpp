// The plug-in pack channel services: installs through the queue end to end, the reading of
// install replies, cancelling, the acknowledgement log and catalog look-ups.
#include "quarn_plugins/channels.hpp"
#include "quarn_plugins/http.hpp"

#include "quarn_plugins_test/support.hpp"
#include "quarn_test/blocked_write.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace channels_test {

namespace {

using namespace plugin_test;
using namespace quarn_plugins::channels;
using quarn_contract::envelope::IpcFailure;
using quarn_plugins::install_queue::PluginInstallOutcome;

class ChannelsTest : public ::testing::Test {
protected:
    ChannelsTest()
        : host_(std::make_shared<RecordingHost>()),
          licenses_(std::make_shared<quarn_plugins::model_licenses::ModelLicenseStore>(
              data_ / "model-licenses.json")),
          lifecycle_(std::make_shared<quarn_plugins::PluginLifecycle>(
              store_.store(),
              std::make_shared<quarn_plugins::http::HttpAssetFetcher>(
                  quarn_storage::testing::net::test_https_client()),
              licenses_, host_)) {}

    std::string served(const std::string& path, const std::string& bytes) {
        server_.put("/" + path, bytes);
        return asset_json(path, sha256(bytes), std::to_string(bytes.size()),
                          {server_.url("/" + path)});
    }

    TempDir data_;
    StoreDir store_;
    AssetServer server_;
    std::shared_ptr<RecordingHost> host_;
    std::shared_ptr<quarn_plugins::model_licenses::ModelLicenseStore> licenses_;
    std::shared_ptr<quarn_plugins::PluginLifecycle> lifecycle_;
};

TEST_F(ChannelsTest, InstallsRunThroughTheQueueOneAtATime) {
    host_->catalog =
        catalog_of({manifest_text("vx.a", "1.0.0", "skin", "[" + served("a.bin", "aaaa") + "]"),
                    manifest_text("vx.b", "1.0.0", "skin", "[" + served("b.bin", "bbbb") + "]")});
    boost::asio::io_context ctx;
    InstallQueue queue(ctx.get_executor());
    std::vector<quarn_contract::plugin_install_queue::PluginInstallQueueSnapshot> snapshots;
    queue.subscribe([&](const auto& s) { snapshots.push_back(s); });
    std::vector<quarn_contract::contract::InstallProgress> progress;
    auto on_progress = std::make_shared<
        const std::function<void(const quarn_contract::contract::InstallProgress&)>>(
        [&](const auto& p) { progress.push_back(p); });

    std::optional<InstallReply> a, b, again;
    auto ask = [&](std::string id,
                   std::optional<InstallReply>& out) -> boost::asio::awaitable<void> {
        out = co_await ipc_install(queue, lifecycle_, std::move(id), "1.0.0", on_progress);
    };
    boost::asio::co_spawn(ctx, ask("vx.a", a), boost::asio::detached);
    boost::asio::co_spawn(ctx, ask("vx.b", b), boost::asio::detached);
    boost::asio::co_spawn(ctx, ask("vx.a", again), boost::asio::detached);
    ctx.run();
    quarn_async::wait_blocking_idle();

    ASSERT_TRUE(a && b && again);
    ASSERT_TRUE(*a) << a->error().error;
    EXPECT_EQ((*a)->active_version, "1.0.0");
    ASSERT_TRUE(*b);
    EXPECT_EQ(again->error().error, "plugin install is already queued");
    const auto history = queue.snapshot().history;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].id, "vx.b");
    EXPECT_EQ(history[1].id, "vx.a");
    for (const auto& h : history)
        EXPECT_EQ(h.outcome, PluginInstallOutcome::Completed);
    std::set<std::string> progressed;
    for (const auto& p : progress)
        progressed.insert(p.id);
    EXPECT_EQ(progressed, (std::set<std::string>{"vx.a", "vx.b"}));
    // b waited while a ran.
    bool saw_b_queued_behind_a = false;
    for (const auto& s : snapshots) {
        if (s.entries.size() == 2 && s.entries[0].id == "vx.a" && s.entries[1].id == "vx.b")
            saw_b_queued_behind_a = true;
    }
    EXPECT_TRUE(saw_b_queued_behind_a);
}

TEST_F(ChannelsTest, InstallErrorsAreRepliedAsTheirTexts) {
    host_->catalog = catalog_of({manifest_text("vx.a", "1.0.0")});
    boost::asio::io_context ctx;
    InstallQueue queue(ctx.get_executor());
    std::optional<InstallReply> reply;
    auto ask = [&]() -> boost::asio::awaitable<void> {
        reply = co_await ipc_install(queue, lifecycle_, "vx.a", "9.9.9", nullptr);
    };
    boost::asio::co_spawn(ctx, ask(), boost::asio::detached);
    ctx.run();
    ASSERT_TRUE(reply && !*reply);
    EXPECT_EQ(reply->error().error, "plugin vx.a@9.9.9 is not in the signed catalog");
    EXPECT_EQ(queue.snapshot().history[0].outcome, PluginInstallOutcome::Failed);
    EXPECT_EQ(queue.snapshot().history[0].message,
              "plugin vx.a@9.9.9 is not in the signed catalog");
}

TEST(ChannelServices, DescribeIsAnExactComparison) {
    using quarn_plugins::install_queue::InstallDescription;
    const std::pair<InstallReply, InstallDescription> cases[] = {
        {InstallReply(quarn_contract::contract::InstalledPlugin{"vx.a", "1.0.0", {"1.0.0"}}),
         {PluginInstallOutcome::Completed, std::nullopt}},
        {InstallReply(std::unexpect, IpcFailure{"install cancelled"}),
         {PluginInstallOutcome::Cancelled, std::nullopt}},
        {InstallReply(std::unexpect, IpcFailure{"install cancelled "}),
         {PluginInstallOutcome::Failed, "install cancelled "}},
        {InstallReply(std::unexpect, IpcFailure{"Install cancelled"}),
         {PluginInstallOutcome::Failed, "Install cancelled"}},
        {InstallReply(std::unexpect, IpcFailure{"install failed: x"}),
         {PluginInstallOutcome::Failed, "install failed: x"}},
    };
    for (const auto& [reply, description] : cases)
        EXPECT_EQ(describe_install(reply), description);

    boost::asio::io_context ctx;
    InstallQueue queue(ctx.get_executor());
    int snapshots = 0;
    queue.subscribe([&](const auto&) { ++snapshots; });
    ipc_cancel_install(queue, "vx.nothing");
    EXPECT_EQ(snapshots, 0);
    EXPECT_TRUE(queue.snapshot().history.empty());
}

TEST_F(ChannelsTest, CatalogManifestAndTheAcknowledgementLog) {
    host_->catalog = catalog_of({manifest_text("vx.a", "1.0.0"), manifest_text("vx.a", "1.1.0")});
    auto m = quarn_test::run_awaitable(catalog_manifest(*host_, "vx.a", "1.1.0"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->version, "1.1.0");
    EXPECT_EQ(quarn_test::run_awaitable(catalog_manifest(*host_, "vx.a", "2.0.0")).error(),
              "plugin vx.a@2.0.0 is not in the signed catalog");
    host_->catalog = std::unexpected(std::string("catalog fetch failed: offline"));
    EXPECT_EQ(quarn_test::run_awaitable(catalog_manifest(*host_, "vx.a", "1.0.0")).error(),
              "catalog fetch failed: offline");

    EXPECT_TRUE(ipc_model_license_log(*licenses_).empty());
    ASSERT_TRUE(licenses_->record({{"vx.a", "base", "r1", "MIT", 5}}));
    ASSERT_EQ(ipc_model_license_log(*licenses_).size(), 1u);
    EXPECT_EQ(ipc_model_license_log(*licenses_)[0].model, "base");
}

TEST_F(ChannelsTest, LicenceChannelsReadTheNoticesOfTheSignedVersion) {
    const std::string notices =
        R"(,"modelLicenses":[{"spdx":"Apache-2.0","model":"base","summary":"s","termsUrl":"https://t","revision":"r1"},)"
        R"({"spdx":"CC-BY-NC-4.0","model":"vocal","summary":"s","termsUrl":"https://t","revision":"v1"}])";
    host_->catalog = catalog_of(
        {manifest_text("vx.e", "1.0.0", "skin", "[]", notices), manifest_text("vx.e", "1.1.0")});
    const auto file = licenses_->path();
    auto pending = [&](std::string version) {
        return quarn_test::run_awaitable(ipc_model_licenses(*host_, *licenses_, "vx.e", version));
    };
    auto acknowledge = [&](std::string version, std::string model, std::string revision,
                           std::int64_t now) {
        return quarn_test::run_awaitable(ipc_acknowledge_model_license(
            *host_, *licenses_, "vx.e", version, model, revision, [now] { return now; }));
    };

    auto before = pending("1.0.0");
    ASSERT_TRUE(before);
    ASSERT_EQ(before->size(), 2u);
    EXPECT_EQ((*before)[0].model, "base");
    EXPECT_TRUE(pending("1.1.0").value().empty()) << "a version without notices";

    // A pair the signed manifest does not hold records nothing and writes nothing.
    const std::tuple<std::string, std::string, std::string> strangers[] = {
        {"1.0.0", "base", "r2"}, {"1.0.0", "other", "r1"}, {"1.1.0", "base", "r1"}};
    for (const auto& [version, model, revision] : strangers) {
        auto refused = acknowledge(version, model, revision, 5);
        ASSERT_FALSE(refused) << model << "@" << revision;
        EXPECT_EQ(refused.error(), "that licence notice is not in the signed manifest");
    }
    EXPECT_FALSE(std::filesystem::exists(file));

    auto made = acknowledge("1.0.0", "vocal", "v1", 1700000000123);
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->size(), 1u);
    EXPECT_EQ((*made)[0].plugin_id, "vx.e");
    EXPECT_EQ((*made)[0].spdx, "CC-BY-NC-4.0");
    EXPECT_EQ((*made)[0].acknowledged_at.value(), 1700000000123.0);
    ASSERT_EQ(pending("1.0.0").value().size(), 1u);
    EXPECT_EQ(pending("1.0.0").value()[0].model, "base");
    // A clock before the epoch records 0.
    ASSERT_TRUE(acknowledge("1.0.0", "base", "r1", -40));
    EXPECT_TRUE(pending("1.0.0").value().empty());
    EXPECT_EQ(ipc_model_license_log(*licenses_).back().acknowledged_at.value(), 0.0);

    EXPECT_EQ(acknowledge("2.0.0", "base", "r1", 5).error(),
              "plugin vx.e@2.0.0 is not in the signed catalog");
    EXPECT_EQ(pending("2.0.0").error(), "plugin vx.e@2.0.0 is not in the signed catalog");
    host_->catalog = std::unexpected(std::string("catalog fetch failed: offline"));
    EXPECT_EQ(pending("1.0.0").error(), "catalog fetch failed: offline");
    EXPECT_EQ(acknowledge("1.0.0", "base", "r1", 5).error(), "catalog fetch failed: offline");
}

TEST_F(ChannelsTest, AnAcknowledgementTheStoreCannotSaveRepliesItsText) {
    host_->catalog = catalog_of({manifest_text(
        "vx.e", "1.0.0", "skin", "[]",
        R"(,"modelLicenses":[{"spdx":"MIT","model":"m","summary":"s","termsUrl":"https://t","revision":"r"}])")});
    write_file(licenses_->path(), R"({"version":2,"acknowledgements":[]})");
    auto refused = quarn_test::run_awaitable(
        ipc_acknowledge_model_license(*host_, *licenses_, "vx.e", "1.0.0", "m", "r"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "model-licenses.json was written by a newer version of Quarn; "
                               "acknowledgements are not saved over it");
    EXPECT_EQ(quarn_test::read_file(licenses_->path()), R"({"version":2,"acknowledgements":[]})");
}

TEST_F(ChannelsTest, AnAcknowledgementWhoseWriteFailsLeavesItsNoticePending) {
    const std::string notices =
        R"(,"modelLicenses":[{"spdx":"MIT","model":"a","summary":"s","termsUrl":"https://t","revision":"r"},)"
        R"({"spdx":"MIT","model":"b","summary":"s","termsUrl":"https://t","revision":"r"}])";
    host_->catalog = catalog_of({manifest_text("vx.e", "1.0.0", "skin", "[]", notices)});
    auto acknowledge = [&](std::string model) {
        return quarn_test::run_awaitable(
            ipc_acknowledge_model_license(*host_, *licenses_, "vx.e", "1.0.0", model, "r"));
    };
    auto pending = [&] {
        // Named: a range over a member of the temporary answer would outlive it.
        const auto answer =
            quarn_test::run_awaitable(ipc_model_licenses(*host_, *licenses_, "vx.e", "1.0.0"));
        std::vector<std::string> out;
        for (const auto& n : answer.value())
            out.push_back(n.model);
        return out;
    };
    ASSERT_TRUE(acknowledge("a"));
    const std::string stored = quarn_test::read_file(licenses_->path());
    {
        quarn_test::BlockedWrite blocked(licenses_->path());
        auto refused = acknowledge("b");
        ASSERT_TRUE(blocked.reached());
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Is a directory");
    }
    // What is held is what the disk last held: the notice stays pending, the log unchanged.
    EXPECT_EQ(pending(), std::vector<std::string>{"b"});
    ASSERT_EQ(ipc_model_license_log(*licenses_).size(), 1u);
    std::filesystem::remove_all(licenses_->path());
    write_file(licenses_->path(), stored);
    ASSERT_TRUE(acknowledge("b"));
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(ipc_model_license_log(*licenses_).size(), 2u);
}

} // namespace

} // namespace channels_test
