// The program's Core (the Core harness, a child process, with the fake engine active) over a
// generation queue document this build may never write: one over its cap, one it cannot read, one
// of a newer version (a member of another type included). The queue comes up paused with the
// reason that says so; a command that would change it is refused with that reason and leaves the
// queue's snapshot and its file as they were.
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

namespace queue_document_core_test {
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

TEST(QueueDocumentRealCore, AQueueFileThatCannotBeWrittenKeepsItsPauseAndRefusesChanges) {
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
        quarn_test::install_fake_engine(profile, dir.path() / "ace", QUARN_FAKE_SIDECAR,
                                        QUARN_APP_VERSION, true);
        const fs::path file = profile / "generation-queue.json";
        c.plant(file);
        const std::string stored = contents(file);
        fs::create_directories(dir.path() / "dist");
        quarn_test::write_file(dir.path() / "dist" / "index.html", "<!doctype html>");
        quarn_desktop_test::RealCore core(
            {"--dist", (dir.path() / "dist").native(), "--profile", profile.native()});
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

} // namespace
} // namespace queue_document_core_test
