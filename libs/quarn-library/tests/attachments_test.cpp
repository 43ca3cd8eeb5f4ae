#include "support.hpp"

#include "quarn_library/track_attachments.hpp"
#include "quarn_test/expected.hpp"

namespace attachments_test {

namespace {

using namespace quarn_library;
using namespace quarn_library::testing;
using track_attachments::TrackAttachment;
using track_attachments::TrackAttachmentStore;

const std::string kTrack = "01hf7yat00aaaaaaaaaaaaaaaa";
const std::string kSha = "0123456789abcdef" + std::string(48, 'e');

TrackAttachment attachment(std::string plugin, std::string status, double created,
                           std::string sha = kSha) {
    TrackAttachment a;
    a.track_id = kTrack;
    a.plugin_id = std::move(plugin);
    a.plugin_version = "1.0.0";
    a.kind = "report";
    a.status = std::move(status);
    a.content_sha256 = std::move(sha);
    a.created_at = *quarn_json::Finite::make(created);
    return a;
}

std::string refusal(const std::expected<fs::path, error::IoError>& r) {
    return r ? std::string("accepted") : r.error().display();
}

TEST(TrackAttachmentPaths, JobFolderChecks) {
    const auto store = TrackAttachmentStore::for_profile("/profile");
    EXPECT_EQ(store.root(), fs::path("/profile/vexlo/attachments"));
    auto job = store.job_dir(kTrack, "vx.tool_a-1", kSha);
    ASSERT_TRUE(job);
    EXPECT_EQ(*job,
              fs::path("/profile/vexlo/attachments/" + kTrack + "/vx.tool_a-1/0123456789abcdef"));
    auto upper = store.job_dir(kTrack, "t", "0123456789ABCDEF");
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->filename(), "0123456789ABCDEF");
    EXPECT_EQ(store.out_dir(kTrack, "t", kSha)->filename(), "out");
    EXPECT_EQ(refusal(store.job_dir(kTrack, "t", "0123456789abcdef\xc3\xa9 anything")), "accepted");

    struct Case {
        std::string track, plugin, sha, message;
    } cases[] = {
        {"01HF7YAT00AAAAAAAAAAAAAAAA", "..", "x", "invalid track id"},
        {kTrack, "..", kSha, "invalid plugin id"},
        {kTrack, ".", kSha, "invalid plugin id"},
        {kTrack, "", kSha, "invalid plugin id"},
        {kTrack, "a/b", kSha, "invalid plugin id"},
        {kTrack, "a b", kSha, "invalid plugin id"},
        {kTrack, "t", "0123456789abcde", "invalid content hash"},
        {kTrack, "t", "0123456789abcdeg", "invalid content hash"},
        {kTrack, "t", "0123456789abcd\xc3\xa9", "invalid content hash"},
    };
    for (const auto& c : cases) {
        auto r = store.job_dir(c.track, c.plugin, c.sha);
        EXPECT_EQ(refusal(r), c.message) << c.plugin << " " << c.sha;
        if (!r) {
            EXPECT_EQ(r.error().code, std::errc::invalid_argument);
        }
    }
}

TEST(TrackAttachmentRecord, FileFormAndReadingBack) {
    TempDir dir;
    const auto store = TrackAttachmentStore::for_profile(dir.path());
    auto a = attachment("vx.tool", "ok", 1700000000000);
    a.summary = json::parse(R"({"bpm":120.5,"ok":true})").value();
    a.report_md = "# Report";
    ASSERT_TRUE(run_awaitable(store.record(a)));
    const fs::path file = *store.job_dir(kTrack, "vx.tool", kSha) / "attachment.json";
    EXPECT_EQ(
        read_file(file),
        "{\n  \"trackId\": \"" + kTrack +
            "\",\n  \"pluginId\": \"vx.tool\",\n  \"pluginVersion\": \"1.0.0\",\n  \"kind\": "
            "\"report\",\n  \"status\": \"ok\",\n  \"contentSha256\": \"" +
            kSha +
            "\",\n  \"reportJson\": null,\n  \"reportMd\": \"# Report\",\n  \"summary\": {\n    "
            "\"bpm\": 120.5,\n    \"ok\": true\n  },\n  \"error\": null,\n  \"stderrTail\": "
            "\"\",\n  \"createdAt\": 1700000000000.0\n}");
    auto back = run_awaitable(track_attachments::read(file));
    ASSERT_TRUE(back);
    EXPECT_EQ(quarn_json::to_text(*back), quarn_json::to_text(a));

    write_file(
        file,
        R"({"trackId":"t","pluginId":"p","pluginVersion":"v","kind":"k","status":"failed",)"
        R"("contentSha256":"s","createdAt":5,"future":1,"error":{"code":"c","message":"m"}})");
    auto extra = run_awaitable(track_attachments::read(file));
    ASSERT_TRUE(extra);
    EXPECT_EQ(extra->stderr_tail, "");
    EXPECT_TRUE(extra->summary.is_null());
    ASSERT_TRUE(extra->error);
    EXPECT_EQ(extra->error->code, "c");
    EXPECT_FALSE(extra->is_ok());

    for (
        const char* bad :
        {"not json", R"({"trackId":"t"})",
         R"({"trackId":"t","trackId":"u","pluginId":"p","pluginVersion":"v","kind":"k","status":"ok","contentSha256":"s","createdAt":5})"}) {
        write_file(file, bad);
        EXPECT_FALSE(run_awaitable(track_attachments::read(file))) << bad;
    }
    EXPECT_FALSE(run_awaitable(track_attachments::read(dir / "missing.json")));
}

TEST(TrackAttachmentRecord, AFailedRunNeverReplacesASuccess) {
    TempDir dir;
    const auto store = TrackAttachmentStore::for_profile(dir.path());
    const fs::path file = *store.job_dir(kTrack, "t", kSha) / "attachment.json";
    ASSERT_TRUE(run_awaitable(store.record(attachment("t", "ok", 1))));
    ASSERT_TRUE(run_awaitable(store.record(attachment("t", "failed", 2))));
    EXPECT_EQ(run_awaitable(track_attachments::read(file))->status, "ok");
    ASSERT_TRUE(run_awaitable(store.record(attachment("t", "ok", 3))));
    EXPECT_EQ(run_awaitable(track_attachments::read(file))->created_at.value(), 3);
    // Over a failed run, or a file that is no record, a failed run is written: what was there
    // is set aside under its unique name first.
    write_file(file, "garbage");
    ASSERT_TRUE(run_awaitable(store.record(attachment("t", "failed", 4))));
    EXPECT_EQ(run_awaitable(track_attachments::read(file))->status, "failed");
    ASSERT_TRUE(run_awaitable(store.record(attachment("t", "Failed", 5))));
    EXPECT_EQ(run_awaitable(track_attachments::read(file))->status, "Failed");
    const auto names = names_in(file.parent_path());
    ASSERT_EQ(names.size(), 2u);
    ASSERT_TRUE(names.contains("attachment.json"));
    const std::string aside = *std::next(names.begin()); // sorts after the record's own name
    EXPECT_TRUE(aside.starts_with("attachment.json.") && aside.ends_with(".corrupt")) << aside;
    EXPECT_EQ(read_file(file.parent_path() / aside), "garbage");
}

// A record file that cannot be read, or one larger than any record, is neither read nor written
// over: the run's record fails and the file stays as it is.
TEST(TrackAttachmentRecord, ARecordThatCannotBeReadIsNeverWrittenOver) {
    TempDir dir;
    const auto store = TrackAttachmentStore::for_profile(dir.path());
    const fs::path file = *store.job_dir(kTrack, "t", kSha) / "attachment.json";
    ASSERT_TRUE(run_awaitable(store.record(attachment("t", "failed", 1))));
    fs::resize_file(file, (16u << 20) + 1);
    auto refused = run_awaitable(store.record(attachment("t", "ok", 2)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "attachment record is larger than 16777216 bytes and is left unchanged");
    EXPECT_EQ(fs::file_size(file), (16u << 20) + 1);
    EXPECT_EQ(names_in(file.parent_path()), std::set<std::string>{"attachment.json"});
    auto listed = run_awaitable(store.list(kTrack));
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->empty());
}

TEST(TrackAttachmentRecord, RefusalsAndLinks) {
    TempDir dir;
    const auto store = TrackAttachmentStore::for_profile(dir.path());
    auto bad = attachment("../escape", "ok", 1);
    auto r = run_awaitable(store.record(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "invalid plugin id");
    // A track folder that is a link is not written through.
    fs::create_directories(store.root());
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", store.root() / kTrack);
    auto linked = run_awaitable(store.record(attachment("t", "ok", 1)));
    ASSERT_FALSE(linked);
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

TEST(TrackAttachmentList, OrderAndWhatIsSkipped) {
    TempDir dir;
    const auto store = TrackAttachmentStore::for_profile(dir.path());
    auto none = run_awaitable(store.list(kTrack));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    ASSERT_TRUE(run_awaitable(store.record(attachment("zeta", "ok", 5))));
    ASSERT_TRUE(run_awaitable(store.record(attachment("alpha", "ok", 5))));
    ASSERT_TRUE(run_awaitable(store.record(attachment("mid", "ok", 1))));
    ASSERT_TRUE(run_awaitable(
        store.record(attachment("mid", "ok", 9, "fedcba9876543210" + std::string(48, '0')))));
    // A file without createdAt, a stray file and a linked job folder are left out.
    write_file(store.root() / kTrack / "broken" / "0000000000000000" / "attachment.json",
               R"({"trackId":"x"})");
    write_file(store.root() / kTrack / "stray.json", "{}");
    fs::create_directory_symlink(store.root() / kTrack / "alpha", store.root() / kTrack / "linked");
    auto listed = run_awaitable(store.list(kTrack));
    ASSERT_OK(listed);
    std::vector<std::string> order;
    for (const auto& a : *listed)
        order.push_back(a.plugin_id + "@" + quarn_json::js_number_to_string(a.created_at));
    EXPECT_EQ(order, (std::vector<std::string>{"mid@1", "alpha@5", "zeta@5", "mid@9"}));

    auto invalid = run_awaitable(store.list("nope"));
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().display(), "invalid track id");
}

} // namespace

} // namespace attachments_test
