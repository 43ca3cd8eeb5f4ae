// The engine defaults document against real files in a temporary folder.
#include "quarn_engine/defaults.hpp"
#include "quarn_storage/ordered.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace defaults_test {

namespace {

using namespace quarn_engine::defaults;
namespace fs = std::filesystem;

class EngineDefaultsFile : public ::testing::Test {
protected:
    void SetUp() override { path_ = dir_ / "data" / "engine-defaults.json"; }

    void write(std::string_view text) {
        fs::create_directories(path_.parent_path());
        std::ofstream(path_, std::ios::binary) << text;
    }
    std::string contents(const fs::path& p) const {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string contents() const { return contents(path_); }
    std::vector<std::string> folder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path_.parent_path()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    EngineDefaults make() const {
        return EngineDefaults(path_, [] { return std::int64_t{1700000000123}; });
    }

    quarn_test::TempDir tmp_;
    fs::path dir_ = tmp_.path();
    fs::path path_;
};

TEST(EngineDefaultsRules, OperationAndPluginIds) {
    for (const char* op :
         {"music.generate", "music.cover", "music.extend", "music.inpaint", "music.complete",
          "music.add-layer", "music.extract-layer", "audio.loop"})
        EXPECT_TRUE(is_operation_id(op)) << op;
    for (const char* op : {"Music.generate", "music.generate ", "music", "", "music.loop"})
        EXPECT_FALSE(is_operation_id(op)) << op;

    struct Case {
        const char* id;
        bool ok;
    } cases[] = {
        {"vx.quarn.engine.acestep", true},
        {"vx.quarn-2.engine-v2", true},
        {"a1.b", true},
        {"9.9", true},
        {"single", false},
        {".vx.quarn", false},
        {"vx.quarn.", false},
        {"vx..quarn", false},
        {"vx.quarn_engine", false},
        {"vx.Quarn", false},
        {"v-x.quarn", false},
        {"vx.qu arn", false},
        {"vx.qu\u00e9", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_plugin_id(c.id), c.ok) << c.id;

    EXPECT_EQ(quarn_storage::ordered::stringify(quarn_json::Value(default_document()), 0),
              R"({"version":1,"operations":{}})");
}

TEST_F(EngineDefaultsFile, NoFileThenFirstChangeCreatesFolderAndFile) {
    const auto defaults = make();
    EXPECT_EQ(defaults.default_engine_for("music.generate"), std::nullopt);
    EXPECT_FALSE(fs::exists(path_.parent_path()));
    ASSERT_TRUE(defaults.set_default_engine("music.generate", "vx.quarn.engine.acestep"));
    EXPECT_EQ(contents(), "{\n \"version\": 1,\n \"operations\": {\n  \"music.generate\": "
                          "\"vx.quarn.engine.acestep\"\n }\n}");
    EXPECT_EQ(defaults.default_engine_for("music.generate"), "vx.quarn.engine.acestep");
    EXPECT_EQ(folder(), std::vector<std::string>{"engine-defaults.json"}) << "no temporary left";
}

TEST_F(EngineDefaultsFile, ForgivingReadTable) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> generate; // the default read for music.generate
    } cases[] = {
        {"valid", R"({"version": 1, "operations": {"music.generate": "vx.a"}})", "vx.a"},
        {"version 1.0 and an empty list", R"({"version": 1.0, "operations": []})", std::nullopt},
        {"version 2", R"({"version": 2, "operations": {"music.generate": "vx.a"}})", std::nullopt},
        {"version 0", R"({"version": 0, "operations": {"music.generate": "vx.a"}})", std::nullopt},
        {"version text", R"({"version": "1", "operations": {"music.generate": "vx.a"}})",
         std::nullopt},
        {"no version", R"({"operations": {"music.generate": "vx.a"}})", std::nullopt},
        {"unknown operation key",
         R"({"version": 1, "operations": {"music.generate": "vx.a", "music.remix": "vx.b"}})",
         std::nullopt},
        {"capital in an id", R"({"version": 1, "operations": {"music.generate": "vx.A"}})",
         std::nullopt},
        {"number as an id", R"({"version": 1, "operations": {"music.generate": 5}})", std::nullopt},
        {"non-empty list", R"({"version": 1, "operations": ["vx.a"]})", std::nullopt},
        {"no operations", R"({"version": 1})", std::nullopt},
        {"not an object", R"([1])", std::nullopt},
        {"not JSON", "{\"version\": 1,", std::nullopt},
        {"empty file", "", std::nullopt},
        {"repeated key keeps the last",
         R"({"version": 1, "operations": {"music.generate": "vx.a", "music.generate": "vx.b"}})",
         "vx.b"},
    };
    for (const auto& c : cases) {
        write(c.text);
        const EngineDefaults fresh(path_);
        EXPECT_EQ(fresh.default_engine_for("music.generate"), c.generate) << c.name;
        EXPECT_EQ(contents(), c.text) << c.name << ": reading never rewrites";
    }
}

TEST_F(EngineDefaultsFile, SizeCapOnTheFile) {
    const std::string head = R"({"version": 1, "operations": {"music.generate": "vx.a"}, "pad": ")";
    const auto sized = [&](std::size_t total) {
        return head + std::string(total - head.size() - 2, 'x') + "\"}";
    };
    write(sized(16384));
    EXPECT_EQ(EngineDefaults(path_).read().at("operations").at("music.generate"), "vx.a");
    write(sized(16385));
    EXPECT_EQ(EngineDefaults(path_).read(), default_document());
    // Not read, and never written over: a change is refused, as for a file that cannot be read.
    auto r = make().set_default_engine("music.generate", "vx.b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "could not read engine-defaults.json: File too large; not rewritten");
    EXPECT_EQ(contents(), sized(16385));
}

TEST_F(EngineDefaultsFile, ChangesKeepUnknownMembersAndOrder) {
    write(R"({"note": "kept", "version": 1.0, "operations": [], "extra": {"a": 1.0}})");
    const auto defaults = make();
    ASSERT_TRUE(defaults.set_default_engine("music.cover", "vx.cover"));
    ASSERT_TRUE(defaults.set_default_engine("music.generate", "vx.gen"));
    ASSERT_TRUE(defaults.set_default_engine("audio.loop", "vx.loop"));
    ASSERT_TRUE(defaults.set_default_engine("music.cover", "vx.cover2"));
    EXPECT_EQ(contents(), "{\n \"note\": \"kept\",\n \"version\": 1,\n \"operations\": {\n"
                          "  \"music.cover\": \"vx.cover2\",\n  \"music.generate\": \"vx.gen\",\n"
                          "  \"audio.loop\": \"vx.loop\"\n },\n \"extra\": {\n  \"a\": 1\n }\n}");
    ASSERT_TRUE(defaults.set_default_engine("music.generate", std::nullopt));
    ASSERT_TRUE(defaults.set_default_engine("music.extend", std::nullopt));
    EXPECT_EQ(defaults.default_engine_for("music.generate"), std::nullopt);
    EXPECT_EQ(contents(), "{\n \"note\": \"kept\",\n \"version\": 1,\n \"operations\": {\n"
                          "  \"music.cover\": \"vx.cover2\",\n  \"audio.loop\": \"vx.loop\"\n"
                          " },\n \"extra\": {\n  \"a\": 1\n }\n}");
}

TEST_F(EngineDefaultsFile, RefusedChangesTouchNothing) {
    write(R"({"version": 1, "operations": {"music.generate": "vx.a"}})");
    const auto defaults = make();
    struct Case {
        const char* operation;
        std::optional<const char*> id;
        const char* error;
    } cases[] = {
        {"Music.generate", "vx.b", "unknown operation Music.generate"},
        {"music.remix", std::nullopt, "unknown operation music.remix"},
        {"music.generate", "single", "engine id is not a plugin id"},
        {"music.generate", "vx..b", "engine id is not a plugin id"},
        {"music.generate", "vx.b_c", "engine id is not a plugin id"},
        {"music.generate", "v-x.b", "engine id is not a plugin id"},
    };
    for (const auto& c : cases) {
        auto r = defaults.set_default_engine(
            c.operation, c.id ? std::optional<std::string_view>(*c.id) : std::nullopt);
        ASSERT_FALSE(r) << c.operation;
        EXPECT_EQ(r.error().display(), c.error);
    }
    EXPECT_EQ(defaults.default_engine_for("music.generate"), "vx.a");
    EXPECT_EQ(contents(), R"({"version": 1, "operations": {"music.generate": "vx.a"}})");
}

TEST_F(EngineDefaultsFile, FailedWriteLeavesTheCacheAsItWas) {
    // The folder cannot be made: a file stands where it should be.
    const auto blocked = dir_ / "blocked";
    std::ofstream(blocked) << "x";
    const EngineDefaults defaults(blocked / "engine-defaults.json");
    auto r = defaults.set_default_engine("music.generate", "vx.a");
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().get_if<EngineDefaultsError::Io>());
    EXPECT_EQ(r.error().display(), std::make_error_code(std::errc::not_a_directory).message());
    EXPECT_EQ(defaults.default_engine_for("music.generate"), std::nullopt);
}

TEST_F(EngineDefaultsFile, DamagedFileIsSetAsideBeforeTheFirstChange) {
    write("{\"version\": 1, broken");
    const auto defaults = make();
    EXPECT_EQ(defaults.default_engine_for("music.generate"), std::nullopt);
    ASSERT_TRUE(defaults.set_default_engine("music.generate", "vx.a"));
    EXPECT_EQ(folder(), (std::vector<std::string>{"engine-defaults.json",
                                                  "engine-defaults.json.1700000000123.corrupt"}));
    EXPECT_EQ(contents(path_.parent_path() / "engine-defaults.json.1700000000123.corrupt"),
              "{\"version\": 1, broken");
    // Only once: the written file is the document from then on.
    ASSERT_TRUE(defaults.set_default_engine("music.cover", "vx.b"));
    EXPECT_EQ(folder().size(), 2u);
}

TEST_F(EngineDefaultsFile, SecondDamageGetsItsOwnQuarantineName) {
    write("not json");
    ASSERT_TRUE(make().set_default_engine("music.generate", "vx.a"));
    write(R"({"version": 1, "operations": {"music.generate": "Bad"}})");
    // Every object of the first change is gone, so this one reads the file afresh.
    ASSERT_TRUE(make().set_default_engine("music.generate", "vx.b"));
    EXPECT_EQ(folder(), (std::vector<std::string>{"engine-defaults.json",
                                                  "engine-defaults.json.1700000000123-1.corrupt",
                                                  "engine-defaults.json.1700000000123.corrupt"}));
    EXPECT_EQ(contents(path_.parent_path() / "engine-defaults.json.1700000000123-1.corrupt"),
              R"({"version": 1, "operations": {"music.generate": "Bad"}})");
}

TEST_F(EngineDefaultsFile, NewerOrUnreadableFilesAreNeverWrittenOver) {
    const std::string newer = R"({"version": 2, "operations": {"music.generate": "vx.a"}})";
    write(newer);
    {
        const auto defaults = make();
        EXPECT_EQ(defaults.default_engine_for("music.generate"), std::nullopt);
        auto r = defaults.set_default_engine("music.generate", "vx.b");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "engine-defaults.json is from a newer Quarn (version 2); not rewritten");
        EXPECT_EQ(contents(), newer);
    }
    fs::remove(path_);
    fs::create_directory(path_);
    {
        const auto defaults = make();
        EXPECT_EQ(defaults.default_engine_for("music.generate"), std::nullopt);
        auto r = defaults.set_default_engine("music.generate", "vx.b");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(),
                  "could not read engine-defaults.json: Is a directory; not rewritten");
        // Once the problem is gone the change goes through.
        fs::remove(path_);
        ASSERT_TRUE(defaults.set_default_engine("music.generate", "vx.b"));
        EXPECT_EQ(defaults.default_engine_for("music.generate"), "vx.b");
    }
}

TEST_F(EngineDefaultsFile, ObjectsForOneFileShareOneCache) {
    const auto registry_side = make();
    EXPECT_EQ(registry_side.default_engine_for("music.generate"), std::nullopt);
    // A channel's object made for one request resets the default: the long-lived object sees it.
    ASSERT_TRUE(EngineDefaults(path_).set_default_engine("music.generate", "vx.reset"));
    EXPECT_EQ(registry_side.default_engine_for("music.generate"), "vx.reset");
    // However the path is spelled.
    const EngineDefaults spelled(dir_ / "data" / "." / "engine-defaults.json");
    ASSERT_TRUE(spelled.set_default_engine("music.generate", std::nullopt));
    EXPECT_EQ(registry_side.default_engine_for("music.generate"), std::nullopt);
}

TEST_F(EngineDefaultsFile, ConcurrentChangesThroughSeveralObjectsAreAllKept) {
    constexpr std::array<const char*, 8> ops{
        "music.generate", "music.cover",     "music.extend",        "music.inpaint",
        "music.complete", "music.add-layer", "music.extract-layer", "audio.loop"};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < ops.size(); ++t) {
        threads.emplace_back([&, t] {
            const EngineDefaults own(path_);
            for (int i = 0; i < 20; ++i)
                ASSERT_TRUE(own.set_default_engine(ops[t], "vx.t" + std::to_string(i)));
        });
    }
    for (auto& th : threads)
        th.join();
    const auto doc = EngineDefaults(path_).read();
    for (const char* op : ops)
        EXPECT_EQ(doc.at("operations").at(op), "vx.t19") << op;
    EXPECT_EQ(folder(), std::vector<std::string>{"engine-defaults.json"});
}

} // namespace

} // namespace defaults_test
