// "perf-settings.json": thread counts per profile, the lenient reader, the channel's argument,
// and how a write treats a damaged, unreadable or newer file.
#include "quarn_hardware/perf.hpp"

#include "quarn_test/support.hpp"
#include "quarn_test/unprivileged.hpp"

#include "quarn_json/reader.hpp"

namespace perf_test {

namespace {

using namespace quarn_hardware::perf;
namespace fs = std::filesystem;

TEST(PerfThreads, ProfilesOnThisManyProcessors) {
    struct Case {
        std::uint64_t cores;
        PerfThreads threads;
    } cases[] = {{1, {1, 1, 1}}, {4, {2, 2, 4}}, {8, {2, 6, 8}}, {16, {5, 14, 16}},
                 {0, {1, 1, 1}}, {2, {1, 1, 2}}, {3, {1, 1, 3}}, {9, {3, 7, 9}}};
    for (const auto& c : cases)
        EXPECT_EQ(threads_for(c.cores), c.threads) << c.cores;
    EXPECT_EQ(threads_for(PerfSettings{PerfProfile::Custom, 0}, 8), 1u);
    EXPECT_EQ(threads_for(PerfSettings{PerfProfile::Custom, 64}, 8), 8u);
    EXPECT_EQ(threads_for(PerfSettings{PerfProfile::Custom, 3}, 8), 3u);
    EXPECT_EQ(threads_for(PerfSettings{PerfProfile::Max, 3}, 8), 8u);
}

TEST(PerfStore, ReadsLenientlyAndNeverFails) {
    quarn_test::TempDir dir;
    const auto store = PerfStore::in_dir(dir.path(), 8);
    EXPECT_EQ(store.path(), dir / "perf-settings.json");
    struct Case {
        const char* doc; // nullptr: no file
        PerfSettings settings;
        std::size_t cap;
    } cases[] = {
        {nullptr, {PerfProfile::Balanced, 0}, 6},
        {"not json", {PerfProfile::Balanced, 0}, 6},
        {"[1,2]", {PerfProfile::Balanced, 0}, 6},
        {R"({"profile":"Safe"})", {PerfProfile::Balanced, 0}, 6},
        {R"({"profile":5,"customThreads":3})", {PerfProfile::Balanced, 3}, 6},
        {R"({"profile":"safe"})", {PerfProfile::Safe, 0}, 2},
        {R"({"profile":"max"})", {PerfProfile::Max, 0}, 8},
        {R"({"profile":"custom","customThreads":3})", {PerfProfile::Custom, 3}, 3},
        {R"({"profile":"custom"})", {PerfProfile::Custom, 0}, 1},
        {R"({"profile":"custom","customThreads":2.5})", {PerfProfile::Custom, 0}, 1},
        {R"({"profile":"custom","customThreads":-4})", {PerfProfile::Custom, 0}, 1},
        {R"({"profile":"custom","customThreads":"3"})", {PerfProfile::Custom, 0}, 1},
        {R"({"profile":"custom","customThreads":4.0})", {PerfProfile::Custom, 4}, 4},
        {R"({"profile":"custom","customThreads":1e300})",
         {PerfProfile::Custom, 9223372036854775807u},
         8},
        {R"({"profile":"custom","customThreads":18446744073709551615})",
         {PerfProfile::Custom, 9223372036854775807u},
         8},
        {R"({"customThreads":64,"profile":"custom","profile":"max"})", {PerfProfile::Max, 64}, 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc ? c.doc : "(no file)");
        fs::remove(store.path());
        if (c.doc) quarn_test::write_file(store.path(), c.doc);
        EXPECT_EQ(store.get(), c.settings);
        EXPECT_EQ(store.thread_cap(), c.cap);
        const auto info = store.info();
        EXPECT_EQ(info.settings, c.settings);
        EXPECT_EQ(info.logical_cores, 8u);
        EXPECT_EQ(info.threads, (PerfThreads{2, 6, 8}));
    }
    // A custom count above the processors on a smaller machine.
    quarn_test::write_file(store.path(), R"({"profile":"custom","customThreads":3})");
    EXPECT_EQ(PerfStore::in_dir(dir.path(), 2).thread_cap(), 2u);
    EXPECT_EQ(PerfStore::in_dir(dir.path(), 0).logical_cores(), 1u) << "at least one";
}

TEST(PerfStore, SetWritesCompactlyAndAnotherStoreReadsIt) {
    quarn_test::TempDir dir;
    const auto store = PerfStore::in_dir(dir.path(), 12);
    const auto info = store.set(4, PerfProfile::Custom);
    ASSERT_OK(info);
    EXPECT_EQ(quarn_test::read_file(store.path()), R"({"profile":"custom","customThreads":4})");
    EXPECT_EQ(
        quarn_json::to_text(*info),
        R"({"settings":{"profile":"custom","customThreads":4},"logicalCores":12,"threads":{"safe":4,"balanced":10,"max":12}})");
    EXPECT_EQ(PerfStore::in_dir(dir.path(), 12).info(), *info);
    ASSERT_TRUE(store.set(1000, PerfProfile::Safe));
    EXPECT_EQ(quarn_test::read_file(store.path()), R"({"profile":"safe","customThreads":12})")
        << "the custom count is kept, limited to the processors";
    EXPECT_EQ(quarn_test::entries(dir.path()), std::vector<std::string>{"perf-settings.json"});
}

TEST(PerfStore, SetValueTakesTheChannelsArgument) {
    quarn_test::TempDir dir;
    const auto store = PerfStore::in_dir(dir.path(), 12);
    auto value = [](const char* text) { return quarn_json::parse(text).value(); };
    struct Case {
        const char* arg;    // nullptr: no argument
        std::string result; // the stored file, or the error text
    } cases[] = {
        {R"({"profile":"custom","customThreads":1000000000})",
         R"({"profile":"custom","customThreads":12})"},
        {R"({"profile":"custom","customThreads":"3"})",
         R"({"profile":"custom","customThreads":0})"},
        {R"({"profile":"custom","customThreads":3.9})",
         R"({"profile":"custom","customThreads":3})"},
        {R"({"profile":"custom","customThreads":-3.9})",
         R"({"profile":"custom","customThreads":0})"},
        {R"({"profile":"max"})", R"({"profile":"max","customThreads":0})"},
        {R"({"profile":"Safe"})", "unknown performance profile: Safe"},
        {R"({"profile":5})", "unknown performance profile: 5"},
        {R"({"profile":1.5})", "unknown performance profile: 1.5"},
        {R"({"profile":null})", "unknown performance profile: null"},
        {R"({"profile":["a","b"]})", "unknown performance profile: a,b"},
        {R"({"customThreads":3})", "unknown performance profile: undefined"},
        {"null", "unknown performance profile: undefined"},
        {R"("balanced")", "unknown performance profile: undefined"},
        {nullptr, "unknown performance profile: undefined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg ? c.arg : "(no argument)");
        quarn_test::write_file(store.path(), "before");
        const auto v = c.arg ? std::optional(value(c.arg)) : std::nullopt;
        const auto r = store.set_value(v ? &*v : nullptr);
        if (c.result.starts_with("unknown")) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().is<PerfError::UnknownProfile>());
            EXPECT_EQ(r.error().display(), c.result);
            EXPECT_EQ(quarn_test::read_file(store.path()), "before") << "the file is not touched";
        } else {
            ASSERT_OK(r);
            EXPECT_EQ(quarn_test::read_file(store.path()), c.result);
        }
        for (const auto& name : quarn_test::entries(dir.path()))
            if (name != "perf-settings.json") fs::remove(dir / name);
    }
}

TEST(PerfStore, ADamagedFileIsSetAsideUnderAUniqueName) {
    quarn_test::TempDir dir;
    std::vector<std::string> notices;
    const PerfStore store(
        dir / "perf-settings.json", 8, [] { return std::int64_t{1700000000000}; },
        [&](std::string_view m) { notices.emplace_back(m); });
    quarn_test::write_file(store.path(), "{\"profile\":\"max\""); // torn by a crash
    ASSERT_TRUE(store.set(0, PerfProfile::Max));
    quarn_test::write_file(store.path(), "[]");
    ASSERT_TRUE(store.set(0, PerfProfile::Safe));
    EXPECT_EQ(quarn_test::entries(dir.path()),
              (std::vector<std::string>{"perf-settings.json",
                                        "perf-settings.json.1700000000000-1.corrupt",
                                        "perf-settings.json.1700000000000.corrupt"}))
        << "the second copy does not overwrite the first";
    EXPECT_EQ(quarn_test::read_file(dir / "perf-settings.json.1700000000000.corrupt"),
              "{\"profile\":\"max\"");
    EXPECT_EQ(quarn_test::read_file(dir / "perf-settings.json.1700000000000-1.corrupt"), "[]");
    EXPECT_EQ(store.get(), (PerfSettings{PerfProfile::Safe, 0}));
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], "perf-settings.json could not be read as settings and was moved to "
                          "perf-settings.json.1700000000000.corrupt");
}

TEST(PerfStore, ANewerFileIsReadButNeverRewritten) {
    quarn_test::TempDir dir;
    const auto store = PerfStore::in_dir(dir.path(), 8);
    const std::string newer = R"({"version":2,"profile":"max","customThreads":2,"gpuShare":0.5})";
    quarn_test::write_file(store.path(), newer);
    EXPECT_EQ(store.get(), (PerfSettings{PerfProfile::Max, 2}));
    const auto r = store.set(1, PerfProfile::Custom);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<PerfError::Newer>());
    EXPECT_EQ(r.error().display(), "could not save performance settings: perf-settings.json is "
                                   "from a newer version of Quarn and is not rewritten");
    EXPECT_EQ(quarn_test::read_file(store.path()), newer);
    quarn_test::write_file(store.path(), R"({"version":1,"profile":"max"})");
    EXPECT_TRUE(store.set(1, PerfProfile::Custom)) << "this version's own layout";
}

TEST(PerfStore, SaveFailuresCarryTheSystemsError) {
    quarn_test::TempDir dir;
    const auto missing = PerfStore::in_dir(dir / "no-such-folder", 8);
    const auto r = missing.set(0, PerfProfile::Max);
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<PerfError::Save>());
    EXPECT_EQ(r.error().display(),
              "could not save performance settings: No such file or directory");
    EXPECT_FALSE(fs::exists(dir / "no-such-folder")) << "no folder is created";

    // A file that cannot be read (here a folder in its place) is neither set aside nor replaced.
    quarn_test::TempDir odd;
    fs::create_directories(odd / "perf-settings.json");
    quarn_test::write_file(odd / "perf-settings.json" / "keep", "kept");
    const auto unreadable = PerfStore::in_dir(odd.path(), 8).set(0, PerfProfile::Max);
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().display(), "could not save performance settings: Is a directory");
    EXPECT_EQ(quarn_test::entries(odd.path()), std::vector<std::string>{"perf-settings.json"});
    EXPECT_EQ(quarn_test::read_file(odd / "perf-settings.json" / "keep"), "kept");
    EXPECT_EQ(PerfStore::in_dir(odd.path(), 8).get(), PerfSettings{}) << "reads as the defaults";

    // So is one larger than settings can be: it is not read.
    quarn_test::TempDir big;
    const std::string huge = R"({"profile":"max"})" + std::string(64 * 1024, ' ');
    quarn_test::write_file(big / "perf-settings.json", huge);
    const auto large = PerfStore::in_dir(big.path(), 8);
    EXPECT_EQ(large.get(), PerfSettings{});
    const auto refused = large.set(0, PerfProfile::Max);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "could not save performance settings: File too large");
    EXPECT_EQ(quarn_test::read_file(big / "perf-settings.json"), huge);
    EXPECT_EQ(quarn_test::entries(big.path()), std::vector<std::string>{"perf-settings.json"});

    // Root reads and writes anything: the file is denied to another user, who saves.
    const auto store = PerfStore::in_dir(dir.path(), 8);
    quarn_test::write_file(store.path(), "unreadable but not damaged");
    quarn_test::Unprivileged user(dir.path());
    ASSERT_EQ(user.error(), "");
    fs::permissions(store.path(), fs::perms::none);
    const auto denied = store.set(0, PerfProfile::Max);
    fs::permissions(store.path(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error().display(), "could not save performance settings: Permission denied");
    EXPECT_EQ(quarn_test::read_file(store.path()), "unreadable but not damaged")
        << "neither moved aside nor written over";
    EXPECT_EQ(quarn_test::entries(dir.path()), std::vector<std::string>{"perf-settings.json"});
}

} // namespace

} // namespace perf_test
