// The program's Core (the Core harness, a child process, with the fake engine active) over
// documents this build may never write. A generation queue document over its cap, one it cannot
// read, one of a newer version (a member of another type included): the queue comes up paused
// with the reason that says so, and a command that would change it is refused with that reason
// and leaves the queue's snapshot and its file as they were. Renderer preferences of a newer
// version, whatever the types of their members: shown, never set aside, never written over. A
// track library and an adapter library of a newer version: every call refused with that reason,
// their files left as they were.
#include "real_core.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/fake_engine_pack.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace unwritable_documents_core_test {
namespace {

namespace fs = std::filesystem;
using quarn_json::Value;

constexpr std::string_view kNewer =
    "The queue was saved by a newer version of Quarn; it is left untouched and stays paused.";
constexpr std::string_view kUnreadable =
    "The queue's file could not be read; it is left untouched and stays paused.";

struct Case {
    const char* name;
    std::function<void(const fs::path& file)> plant;
    std::string_view reason;
};

std::string contents(const fs::path& file) {
    return fs::is_regular_file(file) ? quarn_test::read_file(file) : std::string("(no file)");
}

// The harness over `profile` (with the fake engine installed), its page a stub.
quarn_desktop_test::RealCore start(const fs::path& dir, const fs::path& profile) {
    quarn_test::install_fake_engine(profile, dir / "ace", QUARN_FAKE_SIDECAR, QUARN_APP_VERSION,
                                    true);
    fs::create_directories(dir / "dist");
    quarn_test::write_file(dir / "dist" / "index.html", "<!doctype html>");
    return quarn_desktop_test::RealCore(
        {"--dist", (dir / "dist").native(), "--profile", profile.native()});
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.push_back(e.path().filename().string());
    return out;
}

TEST(UnwritableDocumentsRealCore, AQueueFileThatCannotBeWrittenKeepsItsPauseAndRefusesChanges) {
    const Case cases[] = {
        {"over its cap",
         [](const fs::path& f) {
             quarn_test::write_file(f, R"({"version":2,"paused":false,"entries":[],"pad":")" +
                                           std::string(8 << 20, ' ') + R"("})");
         },
         kUnreadable},
        {"a folder", [](const fs::path& f) { fs::create_directories(f / "inner"); }, kUnreadable},
        {"newer",
         [](const fs::path& f) {
             quarn_test::write_file(f, R"({"version":3,"paused":false,"entries":[]})");
         },
         kNewer},
        {"newer, a member of another type",
         [](const fs::path& f) {
             quarn_test::write_file(f, R"({"version":3,"paused":"no","entries":{"a":1}})");
         },
         kNewer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quarn_test::TempDir dir;
        const fs::path profile = dir.path() / "profile";
        const fs::path file = profile / "generation-queue.json";
        c.plant(file);
        const std::string stored = contents(file);
        auto core = start(dir.path(), profile);
        // The queue answers once its document is loaded and the engine is active.
        std::string before;
        ASSERT_TRUE(quarn_test::eventually(
            [&] {
                before = core.call("queue:snapshot");
                return before.starts_with(R"({"ok":true)") &&
                       core.call("engine:info").find(std::string(quarn_test::kFakeEngineId)) !=
                           std::string::npos;
            },
            std::chrono::seconds(60)))
            << before;
        before = core.call("queue:snapshot");
        auto shown = quarn_json::parse(before);
        ASSERT_TRUE(shown);
        EXPECT_TRUE(shown->at("data").at("paused").as_bool());
        EXPECT_EQ(shown->at("data").at("pauseReason").as_string(), c.reason);

        const std::string refused = R"({"ok":false,"error":")" + std::string(c.reason) + R"("})";
        const std::pair<const char*, const char*> commands[] = {
            {"queue:enqueue", R"([{"prompt":"p","durationSec":6,"preset":"turbo-validated"}])"},
            {"queue:resume", "[]"},
            {"queue:pause", "[]"},
            {"queue:clear", "[]"},
        };
        for (const auto& [channel, args] : commands) {
            EXPECT_EQ(core.call(channel, args), refused) << channel;
            EXPECT_EQ(core.call("queue:snapshot"), before) << channel;
        }
        EXPECT_EQ(contents(file), stored);
    }
}

TEST(UnwritableDocumentsRealCore, RendererPreferencesOfANewerVersionAreNeverSetAside) {
    const std::pair<const char*, int> newer[] = {
        {R"({"schemaVersion":2,"values":{"quarn.skin":"neon"},"v2":true})", 2},
        // Members of types this build does not read: still the newer version's, left as they are.
        {R"({"schemaVersion":2,"values":[1,2]})", 2},
        {R"({"schemaVersion":3,"values":"all of them"})", 3},
    };
    for (const auto& [text, version] : newer) {
        SCOPED_TRACE(text);
        quarn_test::TempDir dir;
        const fs::path profile = dir.path() / "profile";
        quarn_test::write_file(profile / "renderer-prefs.json", text);
        auto core = start(dir.path(), profile);
        const std::string shown = core.call("renderer-prefs:get");
        EXPECT_TRUE(shown.starts_with(R"({"ok":true)")) << shown;
        EXPECT_EQ(core.call("renderer-prefs:set", R"(["quarn.skin","dark"])"),
                  R"({"ok":false,"error":"renderer-prefs.json is from a newer Quarn )"
                  R"((schemaVersion )" +
                      std::to_string(version) + R"(); not rewritten"})");
        EXPECT_EQ(core.call("renderer-prefs:get"), shown);
        EXPECT_EQ(quarn_test::read_file(profile / "renderer-prefs.json"), text);
        for (const auto& name : names_in(profile))
            EXPECT_FALSE(name.starts_with("renderer-prefs.json.")) << name;
    }
}

// The track library and the adapter library of a newer version: whatever their other members
// hold, a call that lists or changes either answers that it is a newer version's, and its file
// stays where it is as it was, never set aside or written over.
TEST(UnwritableDocumentsRealCore, NewerLibrariesAreLeftInPlaceAndEveryChangeRefused) {
    const std::string adapter = "safetensors-" + std::string(64, 'a');
    struct Library {
        const char* name;
        fs::path file; // beneath the profile
        std::string text;
        std::string refused;
        std::vector<std::pair<const char*, std::string>> calls; // the first lists
    };
    const std::string tracks_refused =
        "library document was written by a newer version of Quarn (version 2); update Quarn "
        "to use this library";
    const std::string adapters_refused = "adapter library document was written by a newer "
                                         "version of Quarn; it is left untouched and changes "
                                         "are not saved";
    const std::vector<std::pair<const char*, std::string>> track_calls = {
        {"library:list", "[]"},
        {"library:folder-create", R"(["Mixes"])"},
        {"library:folders", "[]"}};
    const std::vector<std::pair<const char*, std::string>> adapter_calls = {
        {"adapters:list", "[]"}, {"adapters:remove", "[\"" + adapter + "\"]"}};
    const Library cases[] = {
        {"tracks", fs::path("tracks") / "library.json", R"({"version":2,"tracks":[],"shelves":[]})",
         tracks_refused, track_calls},
        {"tracks, members of other types", fs::path("tracks") / "library.json",
         R"({"version":2,"tracks":{"a":1},"prompts":"all"})", tracks_refused, track_calls},
        {"tracks, nested deeper than this build reads", fs::path("tracks") / "library.json",
         R"({"version":2,"tracks":[],"deep":)" + std::string(127, '[') + std::string(127, ']') +
             "}",
         tracks_refused, track_calls},
        {"adapters", fs::path("adapters") / "library.json", R"({"version":2,"adapters":[]})",
         adapters_refused, adapter_calls},
        {"adapters, members of other types", fs::path("adapters") / "library.json",
         R"({"version":2,"adapters":{"id":")" + adapter + R"("}})", adapters_refused,
         adapter_calls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        quarn_test::TempDir dir;
        const fs::path profile = dir.path() / "profile";
        const fs::path file = profile / c.file;
        quarn_test::write_file(file, c.text);
        auto core = start(dir.path(), profile);
        const std::string refused = R"({"ok":false,"error":")" + c.refused + R"("})";
        for (int round = 0; round < 2; ++round)
            for (const auto& [channel, args] : c.calls)
                EXPECT_EQ(core.call(channel, args), refused) << channel;
        EXPECT_EQ(contents(file), c.text);
        for (const auto& name : names_in(file.parent_path()))
            EXPECT_FALSE(name.starts_with("library.json.")) << name;
    }
}

} // namespace
} // namespace unwritable_documents_core_test
