// Acknowledgements of model licence notices in "model-licenses.json".
#include "quarn_plugins/model_licenses.hpp"

#include "quarn_plugins_test/support.hpp"
#include "quarn_test/sync_log.hpp"

#include <gtest/gtest.h>

namespace model_licenses_test {

namespace {

using namespace plugin_test;
using namespace quarn_plugins::model_licenses;
using quarn_test::read_file;

const std::string kNotices =
    R"(,"modelLicenses":[{"spdx":"Apache-2.0","model":"base","summary":"s","termsUrl":"https://t","revision":"r1","commercial":"yes"},)"
    R"({"spdx":"Apache-2.0","model":"base","summary":"s","termsUrl":"https://t","revision":"r2"},)"
    R"({"spdx":"CC-BY-NC-4.0","model":"vocal","summary":"s","termsUrl":"https://t","revision":"v1"}])";

ModelLicenseAcknowledgement ack(std::string id, std::string model, std::string revision,
                                double at) {
    return {std::move(id), std::move(model), std::move(revision), "MIT",
            quarn_json::Finite::or_zero(at)};
}

TEST(ModelLicenses, PendingNoticesAndTheRefusal) {
    TempDir dir;
    ModelLicenseStore store(dir / "data" / "model-licenses.json");
    const auto m = manifest(manifest_text("vx.e", "1.0.0", "skin", "[]", kNotices));
    EXPECT_EQ(pending_notices(m, store).size(), 3u);
    EXPECT_EQ(
        model_license_refusal(m, store),
        "license-acknowledgement-required: read and acknowledge the licence for base (Apache-2.0), "
        "base (Apache-2.0), vocal (CC-BY-NC-4.0) before downloading");
    EXPECT_EQ(model_license_refusal(manifest(manifest_text("vx.plain", "1.0.0")), store),
              std::nullopt);

    // The first acknowledgement creates the folder and the file.
    auto made =
        acknowledge_from_manifest(store, m, {{"base", "r1"}, {"nothing", "here"}}, 1700000000000);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->size(), 1u);
    EXPECT_EQ((*made)[0].spdx, "Apache-2.0");
    EXPECT_EQ(read_file(dir / "data" / "model-licenses.json"),
              "{\n \"version\": 1,\n \"acknowledgements\": [\n  {\n   \"pluginId\": \"vx.e\",\n"
              "   \"model\": \"base\",\n   \"revision\": \"r1\",\n   \"spdx\": \"Apache-2.0\",\n"
              "   \"acknowledgedAt\": 1700000000000\n  }\n ]\n}");
    // Each revision needs its own acknowledgement.
    const auto pending = pending_notices(m, store);
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending[0].revision, "r2");
    EXPECT_EQ(
        model_license_refusal_for("vx.e", *m.model_licenses, store),
        "license-acknowledgement-required: read and acknowledge the licence for base (Apache-2.0), "
        "vocal (CC-BY-NC-4.0) before downloading");
    // A pair that matches no notice records nothing.
    auto none = acknowledge_from_manifest(store, m, {{"vocal", "v9"}}, 1);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(
        store.is_acknowledged(quarn_sdk::model_license::model_license_key("vx.e", "base", "r1")));
    EXPECT_FALSE(store.is_acknowledged(
        quarn_sdk::model_license::model_license_key("vx.other", "base", "r1")));
}

TEST(ModelLicenses, RenewalsMoveToTheEndAndTheListIsCapped) {
    TempDir dir;
    ModelLicenseStore store(dir / "model-licenses.json");
    ASSERT_TRUE(store.record({ack("vx.a", "m", "1", 1), ack("vx.b", "m", "1", 2)}));
    ASSERT_TRUE(store.record({ack("vx.a", "m", "1", 3)}));
    auto list = store.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].plugin_id, "vx.b");
    EXPECT_EQ(list[1].plugin_id, "vx.a");
    EXPECT_EQ(list[1].acknowledged_at, 3);

    std::vector<ModelLicenseAcknowledgement> many;
    for (int i = 0; i < 513; ++i)
        many.push_back(ack("vx.p" + std::to_string(i), "m", "1", i));
    ASSERT_TRUE(store.record(many));
    list = store.list();
    ASSERT_EQ(list.size(), 512u);
    EXPECT_EQ(list.front().plugin_id, "vx.p1");
    EXPECT_EQ(ModelLicenseStore(dir / "model-licenses.json").list().size(), 512u)
        << "read back from the file";
}

// An acknowledgement is the user's decision: once recorded it survives a power cut (file synced,
// renamed, folder synced), and a write that died leaves no temporary past the next start.
TEST(ModelLicenses, AnAcknowledgementIsDurableAndTheStartSweepsALeftoverTemporary) {
    TempDir dir;
    const auto file = dir / "model-licenses.json";
    {
        ModelLicenseStore store(file);
        for (double at : {1.0, 2.0}) {
            quarn_test::SyncLog log;
            ASSERT_TRUE(store.record({ack("vx.a", "m", "1", at)}));
            EXPECT_TRUE(quarn_test::replaced_durably(log, file)) << at;
        }
    }
    const std::filesystem::path stale = file.string() + ".tmp";
    quarn_test::write_file(stale, "{ half");
    ModelLicenseStore again(file);
    EXPECT_EQ(again.list().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST(ModelLicenses, ElementsAreReadOneByOne) {
    TempDir dir;
    write_file(dir / "model-licenses.json",
               R"({"version":1.0,"acknowledgements":[
                 {"pluginId":"vx.a","model":"m","revision":"1","spdx":"MIT","acknowledgedAt":5,"note":"kept out"},
                 {"pluginId":"vx.b","model":"m","revision":"1","spdx":"MIT","acknowledgedAt":"5"},
                 ["vx.c","m","1","MIT",5],
                 {"pluginId":"vx.d","model":"m","revision":"1","spdx":"MIT","acknowledgedAt":1.5}]})");
    ModelLicenseStore store(dir / "model-licenses.json");
    auto list = store.list();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].plugin_id, "vx.a");
    EXPECT_EQ(list[1].plugin_id, "vx.d");
    EXPECT_EQ(list[1].acknowledged_at, 1.5);
}

TEST(ModelLicenses, DamagedFilesAreSetAsideBeforeTheNextWrite) {
    const std::string damaged[] = {"not json",
                                   R"({"version":0,"acknowledgements":[]})",
                                   R"({"acknowledgements":[]})",
                                   R"({"version":1,"acknowledgements":{}})",
                                   R"({"version":1})",
                                   "[]"};
    for (const auto& text : damaged) {
        TempDir dir;
        write_file(dir / "model-licenses.json", text);
        ModelLicenseStore store(dir / "model-licenses.json",
                                [] { return std::int64_t{1700000000000}; });
        EXPECT_TRUE(store.list().empty());
        EXPECT_EQ(read_file(dir / "model-licenses.json"), text) << "loading never writes";
        ASSERT_TRUE(store.record({ack("vx.a", "m", "1", 1)})) << text.substr(0, 40);
        EXPECT_EQ(read_file(dir / "model-licenses.json.1700000000000.corrupt"), text);
        EXPECT_EQ(ModelLicenseStore(dir / "model-licenses.json").list().size(), 1u);
    }
    // An earlier set-aside copy of the same moment is never overwritten.
    TempDir dir;
    write_file(dir / "model-licenses.json", "broken twice");
    write_file(dir / "model-licenses.json.1700000000000.corrupt", "earlier");
    ModelLicenseStore store(dir / "model-licenses.json",
                            [] { return std::int64_t{1700000000000}; });
    ASSERT_TRUE(store.record({ack("vx.a", "m", "1", 1)}));
    EXPECT_EQ(read_file(dir / "model-licenses.json.1700000000000.corrupt"), "earlier");
    EXPECT_EQ(read_file(dir / "model-licenses.json.1700000000000-1.corrupt"), "broken twice");
}

// A file larger than any list of ours is not read, and may hold the user's decisions: it is left
// where it is and never written over.
TEST(ModelLicenses, AnOversizedFileIsLeftUnreadAndNeverWrittenOver) {
    TempDir dir;
    const std::string text = std::string(300'000, ' ') + "{}";
    write_file(dir / "model-licenses.json", text);
    ModelLicenseStore store(dir / "model-licenses.json");
    EXPECT_TRUE(store.list().empty());
    auto r = store.record({ack("vx.a", "m", "1", 1)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "model-licenses.json could not be read (File too large); "
                                   "acknowledgements are not saved over it");
    EXPECT_EQ(read_file(dir / "model-licenses.json"), text);
    EXPECT_EQ(quarn_test::entries(dir.path()), std::vector<std::string>{"model-licenses.json"});
}

TEST(ModelLicenses, NewerOrUnreadableFilesAreNeverWrittenOver) {
    TempDir dir;
    const std::string newer = R"({"version":2,"acknowledgements":[],"more":true})";
    write_file(dir / "model-licenses.json", newer);
    ModelLicenseStore store(dir / "model-licenses.json");
    EXPECT_TRUE(store.list().empty());
    auto refused = store.record({ack("vx.a", "m", "1", 1)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LicenseStoreError::Kind::NewerVersion);
    EXPECT_EQ(refused.error().display(), "model-licenses.json was written by a newer version of "
                                         "Quarn; acknowledgements are not saved over it");
    EXPECT_EQ(read_file(dir / "model-licenses.json"), newer);
    EXPECT_EQ(quarn_test::entries(dir.path()), std::vector<std::string>{"model-licenses.json"});

    TempDir other;
    std::filesystem::create_directories(other / "model-licenses.json"); // cannot be read as a file
    ModelLicenseStore unreadable(other / "model-licenses.json");
    auto r = unreadable.record({ack("vx.a", "m", "1", 1)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LicenseStoreError::Kind::Unreadable);
    EXPECT_TRUE(std::filesystem::is_directory(other / "model-licenses.json"));
}

TEST(ModelLicenses, AFailedWriteKeepsTheListInMemory) {
    TempDir dir;
    write_file(dir / "model-licenses.json", R"({"version":1,"acknowledgements":[]})");
    ModelLicenseStore store(dir / "model-licenses.json");
    ASSERT_TRUE(store.record({ack("vx.a", "m", "1", 1)}));
    // A folder where the write stages its temporary file makes the write fail.
    std::filesystem::create_directories(dir / "model-licenses.json.tmp" / "x");
    auto r = store.record({ack("vx.b", "m", "1", 2)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LicenseStoreError::Kind::Io);
    ASSERT_EQ(store.list().size(), 1u);
    EXPECT_EQ(store.list()[0].plugin_id, "vx.a");

    // No folder at all: the first acknowledgement fails to create it.
    write_file(dir / "blocker", "a file where the folder should be");
    ModelLicenseStore blocked(dir / "blocker" / "model-licenses.json");
    EXPECT_EQ(blocked.record({ack("vx.a", "m", "1", 1)}).error().kind(),
              LicenseStoreError::Kind::Io);
}

} // namespace

} // namespace model_licenses_test
