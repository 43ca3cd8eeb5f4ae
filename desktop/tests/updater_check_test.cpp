// One update check against a loopback HTTPS feed: a signed newer release is verified and staged;
// every fault ends in its outcome with nothing in the staging folder.
#include "updater_feed_stub.hpp"

#include "quarn_desktop_lib/updater.hpp"

#include "net/test_client.hpp"
#include "quarn_test/support.hpp"
#include "quarn_trust/fetch/http.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace updater_test {

namespace {

namespace fs = std::filesystem;
namespace up = quarn_desktop_lib::updater;
using quarn_trust::updater::UpdateStatus;

const std::string kInstaller =
    std::string("MZ installer bytes \0\x01\x02", 23) + std::string(4096, 'x');

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct Check {
    up::Outcome outcome;
    std::vector<UpdateStatus> statuses;
};

class UpdaterCheck : public ::testing::Test {
protected:
    Check check(std::string running = "1.4.0", std::optional<std::string> base = {},
                std::optional<std::optional<std::string>> key = {}) {
        up::CheckInputs in;
        in.feed_base = base ? *base : feed.base();
        in.running_version = std::move(running);
        in.release_key = key ? *key : std::optional<std::string>(feed.key_pem());
        in.staging = staging;
        in.fetcher =
            std::make_shared<quarn_trust::fetch::http::HttpFetcher>(net::test_https_client());
        Check c;
        in.progress = [&c](const UpdateStatus& s) { c.statuses.push_back(s); };
        c.outcome = quarn_test::run_awaitable(up::check_and_stage(std::move(in)));
        return c;
    }

    quarn_test::TempDir dir;
    fs::path staging = dir.path() / "updates" / "staging";
    StubFeed feed;
};

TEST_F(UpdaterCheck, StagesANewerSignedRelease) {
    feed.publish("1.5.0", kInstaller);
    const Check c = check();
    const auto* staged = std::get_if<up::Staged>(&c.outcome);
    ASSERT_NE(staged, nullptr) << up::printed(c.outcome);
    EXPECT_EQ(staged->version, "1.5.0");
    EXPECT_EQ(staged->path, staging / "Quarn_1.5.0_x64-setup.exe");
    EXPECT_EQ(staged->approval.signature.version, "1.5.0");
    EXPECT_EQ(staged->approval.signature.sha512, rs::sha512_base64_bytes(kInstaller));
    EXPECT_EQ(quarn_test::read_file(staged->path), kInstaller);
    // Only the final name: the temporary it went through is gone.
    EXPECT_EQ(files_in(staging), std::vector<std::string>{"Quarn_1.5.0_x64-setup.exe"});
    EXPECT_EQ(c.statuses, (std::vector<UpdateStatus>{UpdateStatus::available("1.5.0"),
                                                     UpdateStatus::downloading(0),
                                                     UpdateStatus::downloading(100)}));
    // The documents are asked for fresh; the installer with no extra header.
    const auto requests = feed.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].path, "/feed/latest.json");
    EXPECT_EQ(requests[0].header("cache-control"), "no-cache");
    EXPECT_EQ(requests[1].path, "/feed/Quarn_1.5.0_x64-setup.exe.release.json");
    EXPECT_EQ(requests[1].header("cache-control"), "no-cache");
    EXPECT_EQ(requests[2].path, "/feed/Quarn_1.5.0_x64-setup.exe");
    EXPECT_EQ(requests[2].header("cache-control"), std::nullopt);

    // A second check of the same release replaces the staged file in place.
    const Check again = check();
    ASSERT_TRUE(std::holds_alternative<up::Staged>(again.outcome)) << up::printed(again.outcome);
    EXPECT_EQ(files_in(staging), std::vector<std::string>{"Quarn_1.5.0_x64-setup.exe"});
}

TEST_F(UpdaterCheck, BaseWithTrailingSlashesAndVersionsWithBuildOrPreRelease) {
    feed.publish("1.5.0+build.7", kInstaller);
    const Check built = check("1.4.0", feed.base() + "///");
    ASSERT_TRUE(std::holds_alternative<up::Staged>(built.outcome)) << up::printed(built.outcome);
    EXPECT_EQ(feed.requests().front().path, "/feed/latest.json");
    // Another build of the running release is not offered as an update.
    const Check same = check("1.5.0");
    EXPECT_EQ(same.outcome, up::Outcome(up::Current{"1.5.0+build.7"})) << up::printed(same.outcome);

    feed.publish("1.5.0", kInstaller);
    const Check pre = check("1.5.0-beta.2");
    EXPECT_TRUE(std::holds_alternative<up::Staged>(pre.outcome)) << up::printed(pre.outcome);
    // Dot segments that stay inside the feed are resolved, and the resolved address is fetched.
    feed.set("/feed/latest.json",
             latest_json("1.5.0", feed.base() + "/./old/../Quarn_1.5.0_x64-setup.exe"));
    const Check dotted = check("1.4.0");
    EXPECT_TRUE(std::holds_alternative<up::Staged>(dotted.outcome)) << up::printed(dotted.outcome);
    EXPECT_EQ(feed.requests().back().path, "/feed/Quarn_1.5.0_x64-setup.exe");
    // A query after the installer's name does not change the name.
    feed.set("/feed/latest.json",
             latest_json("1.5.0", feed.base() + "/Quarn_1.5.0_x64-setup.exe?sig=1"));
    const Check query = check("1.4.0");
    EXPECT_TRUE(std::holds_alternative<up::Staged>(query.outcome)) << up::printed(query.outcome);
}

TEST_F(UpdaterCheck, NothingNewerOrNoFeedOrNoKey) {
    feed.publish("1.5.0", kInstaller);
    struct Case {
        const char* what;
        std::string running;
        std::optional<std::string> base;
        std::optional<std::optional<std::string>> key;
        up::Outcome expected;
    } cases[] = {
        {"same version", "1.5.0", {}, {}, up::Current{"1.5.0"}},
        {"older feed", "1.6.0", {}, {}, up::Current{"1.5.0"}},
        {"no feed", "1.4.0", std::string(), {}, up::Disabled{"no Wevo update feed in this build"}},
        {"only slashes",
         "1.4.0",
         std::string("///"),
         {},
         up::Disabled{"no Wevo update feed in this build"}},
        {"no key",
         "1.4.0",
         {},
         std::optional<std::string>(),
         up::Disabled{"no Wevo release key in this build"}},
    };
    for (auto& c : cases) {
        const std::size_t asked = feed.requests().size();
        const Check r = check(c.running, c.base, c.key);
        EXPECT_EQ(r.outcome, c.expected) << c.what << ": " << up::printed(r.outcome);
        EXPECT_TRUE(r.statuses.empty()) << c.what;
        EXPECT_TRUE(files_in(staging).empty()) << c.what;
        if (std::holds_alternative<up::Disabled>(c.expected)) {
            EXPECT_EQ(feed.requests().size(), asked) << c.what << ": nothing is fetched";
        }
    }
}

TEST_F(UpdaterCheck, FaultsAreRefusedWithNothingStaged) {
    const std::string name = "Quarn_1.5.0_x64-setup.exe";
    const std::string doc = "/feed/" + name + ".release.json";
    quarn_test::TestSigner stranger;
    struct Case {
        const char* what;
        std::function<void()> spoil;
        std::string message; // empty: the outcome is Pending
        bool available;      // "available" was reported before the fault
    } cases[] = {
        {"feed answers 500", [&] { feed.set("/feed/latest.json", "", 500); },
         "Error: 500 Internal Server Error for " + feed.base() + "/latest.json", false},
        {"feed is not JSON", [&] { feed.set("/feed/latest.json", "<html>"); },
         "latest.json is malformed: expected value at line 1 column 1", false},
        {"two leading v",
         [&] { feed.set("/feed/latest.json", latest_json("vv1.5.0", feed.base() + "/" + name)); },
         "bad version v1.5.0: unexpected character in major version number \"v1\"", false},
        {"installer outside the feed",
         [&] {
             feed.set("/feed/latest.json",
                      latest_json("1.5.0", "https://127.0.0.1:1/elsewhere/" + name));
         },
         "update url https://127.0.0.1:1/elsewhere/" + name + " is outside the Wevo feed", false},
        {"prefix is not a folder",
         [&] {
             feed.set("/feed/latest.json", latest_json("1.5.0", feed.base() + "-other/" + name));
         },
         "update url " + feed.base() + "-other/" + name + " is outside the Wevo feed", false},
        // The address is judged as it is fetched, not as text: these begin with the feed's text
        // and fetch a signed installer kept outside it.
        {"dot segments climb out of the feed",
         [&] {
             feed.set("/elsewhere/" + name, kInstaller);
             feed.set("/feed/latest.json",
                      latest_json("1.5.0", feed.base() + "/../elsewhere/" + name));
         },
         "update url " + feed.base() + "/../elsewhere/" + name + " is outside the Wevo feed",
         false},
        {"encoded dot segments climb out too",
         [&] {
             feed.set("/elsewhere/" + name, kInstaller);
             feed.set("/feed/latest.json",
                      latest_json("1.5.0", feed.base() + "/%2e%2E/elsewhere/" + name));
         },
         "update url " + feed.base() + "/%2e%2E/elsewhere/" + name + " is outside the Wevo feed",
         false},
        {"wrong file name",
         [&] {
             feed.set("/feed/latest.json",
                      latest_json("1.5.0", feed.base() + "/quarn_1.5.0_x64-setup.exe"));
         },
         "update url names quarn_1.5.0_x64-setup.exe, not the Wevo installer", true},
        {"release document missing", [&] { feed.remove(doc); }, "", true},
        {"release document broken", [&] { feed.set(doc, R"({"v":1})"); },
         "release signature is malformed", true},
        {"release document answers 403", [&] { feed.set(doc, "", 403); },
         "Error: 403 Forbidden for " + feed.base() + "/" + name + ".release.json", true},
        {"wrong version order: document of an older release",
         [&] { feed.set(doc, release_document(feed.signer(), "1.4.9", name, kInstaller)); },
         "release signature is for 1.4.9, not 1.5.0", true},
        {"document names another file",
         [&] {
             feed.set(doc, release_document(feed.signer(), "1.5.0", "Quarn_1.5.0_x64-setup.msi",
                                            kInstaller));
         },
         "release signature names Quarn_1.5.0_x64-setup.msi, not the installer", true},
        {"bad signature",
         [&] { feed.set(doc, release_document(stranger, "1.5.0", name, kInstaller)); },
         "release signature does not verify", true},
        {"an altered byte",
         [&] {
             std::string altered = kInstaller;
             altered[100] ^= 0x01;
             feed.set("/feed/" + name, altered);
         },
         "installer bytes do not match the signed sha512", true},
        {"installer missing", [&] { feed.remove("/feed/" + name); },
         "Error: 404 Not Found for " + feed.base() + "/" + name, true},
    };
    for (auto& c : cases) {
        feed.publish("1.5.0", kInstaller);
        c.spoil();
        const Check r = check();
        const up::Outcome expected = c.message.empty() ? up::Outcome(up::Pending{"1.5.0"})
                                                       : up::Outcome(up::Refused{c.message});
        EXPECT_EQ(r.outcome, expected) << c.what << ": " << up::printed(r.outcome);
        // "available" comes before the faults that follow the address checks, and only then.
        EXPECT_EQ(!r.statuses.empty(), c.available) << c.what;
        if (!r.statuses.empty()) {
            EXPECT_EQ(r.statuses.front(), UpdateStatus::available("1.5.0")) << c.what;
        }
        EXPECT_TRUE(files_in(staging).empty()) << c.what;
    }
}

TEST_F(UpdaterCheck, AStagingFailureNamesTheFileAndLeavesNoTemporary) {
    feed.publish("1.5.0", kInstaller);
    fs::create_directories(staging.parent_path());
    quarn_test::write_file(staging, "a file where the folder should be");
    const Check r = check();
    const auto* refused = std::get_if<up::Refused>(&r.outcome);
    ASSERT_NE(refused, nullptr) << up::printed(r.outcome);
    EXPECT_TRUE(refused->message.starts_with("staging Quarn_1.5.0_x64-setup.exe failed: "))
        << refused->message;

    // A folder that refuses the write: the unique temporary goes with the failure.
    fs::remove(staging);
    fs::create_directories(staging / "Quarn_1.5.0_x64-setup.exe" / "occupied");
    const Check blocked = check();
    ASSERT_TRUE(std::holds_alternative<up::Refused>(blocked.outcome))
        << up::printed(blocked.outcome);
    EXPECT_EQ(files_in(staging), std::vector<std::string>{"Quarn_1.5.0_x64-setup.exe"});
}

TEST_F(UpdaterCheck, DownloadProgressIsCoalesced) {
    const std::string big(200 * 1024, 'b');
    feed.publish("1.5.0", big);
    net::StubReply slow;
    slow.body = big;
    slow.piece = 2048;
    slow.gap = std::chrono::milliseconds(5);
    feed.set_reply("/feed/Quarn_1.5.0_x64-setup.exe", slow);
    const auto started = std::chrono::steady_clock::now();
    const Check c = check();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(std::holds_alternative<up::Staged>(c.outcome)) << up::printed(c.outcome);
    ASSERT_GE(c.statuses.size(), 4u) << "0, at least one step on the way, 100";
    EXPECT_EQ(c.statuses[0], UpdateStatus::available("1.5.0"));
    EXPECT_EQ(c.statuses[1], UpdateStatus::downloading(0));
    EXPECT_EQ(c.statuses.back(), UpdateStatus::downloading(100));
    for (std::size_t i = 2; i < c.statuses.size(); ++i) {
        EXPECT_EQ(c.statuses[i].state(), UpdateStatus::State::Downloading);
        EXPECT_GT(c.statuses[i].percent(), c.statuses[i - 1].percent()) << i;
    }
    // About ten a second: one per step of the time taken, and the last one.
    const auto steps = static_cast<std::size_t>(elapsed / up::kDownloadStep);
    EXPECT_LE(c.statuses.size() - 2, steps + 1) << "for " << steps << " steps";
}

TEST(UpdaterCheckOutcome, PrintsForTheLog) {
    EXPECT_EQ(up::printed(up::Refused{"a \"b\""}), "Refused { message: \"a \\\"b\\\"\" }");
    EXPECT_EQ(up::printed(up::Current{"1.0.0"}), "Current { version: \"1.0.0\" }");
    EXPECT_EQ(up::printed(up::Pending{"1.0.0"}), "Pending { version: \"1.0.0\" }");
    EXPECT_EQ(up::printed(up::Disabled{"no"}), "Disabled { reason: \"no\" }");
}

} // namespace

} // namespace updater_test
