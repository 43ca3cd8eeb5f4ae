// The adoption job and its status, and the view records of the adopt and backup windows.
#include "adopt_profile.hpp"

#include "quarn_desktop_lib/adopt_commands.hpp"

#include "quarn_adopt/state.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace adopt_job_test {

namespace {

using namespace adopt_test;

// Every entry below a folder: its kind and, for a file, its bytes; for a link, its target.
std::map<std::string, std::string> tree(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        const auto rel = fs::relative(e.path(), folder).string();
        if (e.is_symlink())
            out[rel] = "link " + fs::read_symlink(e.path()).string();
        else if (e.is_regular_file())
            out[rel] = "file " + quarn_desktop_test::slurp(e.path());
        else
            out[rel] = "folder";
    }
    return out;
}

TEST(AdoptJob, StatusPhasesAndOneJobAtATime) {
    Profile p;
    // A link where the inventory takes a file: the job fails without touching the profile.
    fs::rename(p.profile / "install-id", p.profile / "install-id.real");
    fs::create_symlink("install-id.real", p.profile / "install-id");
    const auto before = tree(p.profile);
    auto job = job_for(p.profile);
    EXPECT_EQ(json(job->status()),
              R"({"phase":"idle","done":0,"total":0,"step":"Checking the library","error":null})");
    // A counter ahead of the total never shows more than the total.
    ASSERT_TRUE(job->probes.before_file(7, p.profile));
    EXPECT_EQ(job->status().at("done"), Value(0));
    int successes = 0;
    ASSERT_TRUE(adopt_flow::Job::begin(job, [&] { ++successes; }));
    ASSERT_TRUE(quarn_test::eventually(
        [&] { return job->phase().kind == adopt_flow::Phase::Kind::Failed; }));
    const Value failed = job->status();
    EXPECT_EQ(failed.at("phase"), Value("failed"));
    EXPECT_NE(std::string(failed.at("error").as_string()).find("install-id"), std::string::npos)
        << json(failed);
    EXPECT_FALSE(quarn_adopt::state::read_marker(p.profile));
    EXPECT_EQ(tree(p.profile), before);
    EXPECT_TRUE(p.beside_profile("shell-adopt-").empty());

    // Fixed, then tried again: a new job runs; the earlier failure is gone.
    fs::remove(p.profile / "install-id");
    fs::rename(p.profile / "install-id.real", p.profile / "install-id");
    ASSERT_TRUE(adopt_flow::Job::begin(job, [&] { ++successes; }));
    ASSERT_TRUE(quarn_test::eventually([&] { return successes == 1; }));
    const Value done = job->status();
    EXPECT_EQ(done.at("phase"), Value("done"));
    EXPECT_EQ(done.at("error"), Value(nullptr));
    const auto total = done.at("total").to_number<std::uint64_t>();
    EXPECT_GT(total, 10u);
    // A finished job has done every file, though the counter holds the last one's index.
    EXPECT_EQ(job->probes.progress(), total - 1);
    EXPECT_EQ(done.at("done").to_number<std::uint64_t>(), total);
    EXPECT_EQ(done.at("step"), Value("Backing up and checking: file " + std::to_string(total) +
                                     " of " + std::to_string(total)));
    EXPECT_TRUE(quarn_adopt::state::read_marker(p.profile));
    // Done is final: a later press starts nothing.
    ASSERT_TRUE(adopt_flow::Job::begin(job, [&] { ++successes; }));
    EXPECT_EQ(job->phase().kind, adopt_flow::Phase::Kind::Done);
    EXPECT_EQ(successes, 1);
}

TEST(AdoptViewRecord, AdoptAndBackupViewsInTheirKeyOrder) {
    Profile p;
    adopt_commands::Adopt adopt;
    adopt.job = job_for(p.profile);
    const Value view = adopt_commands::view(adopt, false);
    const auto& o = view.as_object();
    std::vector<std::string> keys;
    for (const auto& kv : o)
        keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"view", "backupBytes", "backupDir", "targets",
                                              "problem", "createdAt", "preRestore"}));
    ASSERT_EQ(o.at("targets").as_array().size(), 1u);
    const auto& t = o.at("targets").at(0).as_object();
    EXPECT_EQ(t.at("dir"), Value(p.root.string()));
    EXPECT_EQ(o.at("backupDir"), Value(p.root.string()));
    EXPECT_EQ(t.at("bytes"), o.at("backupBytes"));
    EXPECT_TRUE(t.at("free").is_number());
    EXPECT_EQ(o.at("problem"), Value(nullptr));

    EXPECT_EQ(
        json(adopt_commands::view(adopt, true)),
        R"({"view":"backup","backupBytes":null,"backupDir":null,"createdAt":null,"preRestore":null})");
    const fs::path backup = p.adopt();
    const Value after = adopt_commands::view(adopt, true);
    EXPECT_EQ(after.at("backupDir"), Value(backup.string()));
    EXPECT_TRUE(after.at("backupBytes").is_number());
    EXPECT_EQ(after.at("createdAt"), Value(quarn_adopt::state::read_marker(p.profile)->adopted_at));

    // An override folder inside the profile: the backup cannot start, and the view says why.
    ::setenv("QUARN_TRACKS_DIR", (p.profile / "music").c_str(), 1);
    const Value overlap = adopt_commands::view(adopt, false);
    ::unsetenv("QUARN_TRACKS_DIR");
    EXPECT_TRUE(std::string(overlap.at("problem").as_string())
                    .ends_with("Unset it or point it elsewhere. Then quit and reopen Quarn."))
        << json(overlap);
    EXPECT_EQ(overlap.at("targets"), Value(quarn_json::Array{}));
    EXPECT_EQ(overlap.at("backupBytes"), Value(nullptr));
    EXPECT_EQ(overlap.at("backupDir"), Value(nullptr));

    // A sealed backup left without its marker: its folders, without sizes.
    adopt.job->backup = backup;
    const Value sealed = adopt_commands::view(adopt, false);
    EXPECT_EQ(json(sealed.at("targets")),
              R"([{"dir":")" + backup.string() + R"(","bytes":null,"free":null}])");
}

} // namespace

} // namespace adopt_job_test
