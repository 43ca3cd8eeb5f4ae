// The program's Core (the Core harness, a child process, with the fake trainer and stem separator
// installed) called over its own route with arguments of the wrong JSON type: an id, a name or a
// level given as null, a number, an object, an array or a boolean, a settings patch that is not
// one. Each call is refused with "<argument> is invalid" and changes nothing; read as the
// renderer's String() of the value, the calls acted on "null" or "12345" and answered success.
#include "real_core.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace channel_arguments_core_test {
namespace {

namespace fs = std::filesystem;

// The harness with the fake trainer and stem separator installed.
class Core {
public:
    // One channel call as the page makes it; the reply envelope as its text.
    std::string call(const std::string& channel, const std::string& args) const {
        return harness_.call(channel, args);
    }

    fs::path profile() const { return tmp_.path() / "profile"; }

private:
    static std::vector<std::string> harness_args(const fs::path& dir) {
        fs::create_directories(dir / "dist");
        std::ofstream(dir / "dist" / "index.html") << "<!doctype html>";
        return {"--dist",
                (dir / "dist").string(),
                "--profile",
                (dir / "profile").string(),
                "--training-sidecar",
                "ok",
                "--stem-separator",
                "ok",
                "--unpackaged"};
    }

    quarn_test::TempDir tmp_;
    quarn_desktop_test::RealCore harness_{harness_args(tmp_.path())};
};

std::string refused(std::string_view name) {
    return R"({"ok":false,"error":")" + std::string(name) + R"( is invalid"})";
}

// Every channel that takes an id, a name or a level as text, with its other arguments well
// formed; "@" is where the wrong value goes, and the name is the one the refusal gives.
struct Case {
    std::string channel;
    std::string args;
    std::string name;
};
const Case kCases[] = {
    {"library:detail", "[@]", "id"},
    {"library:analysis", "[@]", "id"},
    {"library:rename", R"([@,"New name"])", "id"},
    {"library:rate", "[@,1]", "id"},
    {"library:remove", "[@]", "id"},
    {"library:reveal", "[@]", "id"},
    {"library:dragOut", "[@]", "id"},
    {"library:media-observed", R"([@,{"durationSec":1,"seekable":false}])", "id"},
    {"library:folder-rename", R"([@,"Folder"])", "id"},
    {"library:folder-remove", "[@]", "id"},
    {"library:move-to-folder", "[@,null]", "id"},
    {"library:prompt-star", "[@,true]", "id"},
    {"library:prompt-remove", "[@]", "id"},
    {"library:setLike", R"([@,"liked"])", "id"},
    {"library:setTags", R"([@,["a"]])", "id"},
    {"library:addTag", R"([@,"a"])", "id"},
    {"library:removeTag", R"([@,"a"])", "id"},
    {"library:trash", "[@]", "id"},
    {"library:restore", "[@]", "id"},
    {"library:lineage", "[@]", "id"},
    {"library:sections", "[@]", "id"},
    {"library:playlistRename", R"([@,"List"])", "id"},
    {"library:playlistDelete", "[@]", "id"},
    {"library:playlistExport", "[@]", "id"},
    {"library:workspaceDelete", "[@]", "id"},
    {"personas:get", "[@]", "id"},
    {"personas:delete", "[@]", "id"},
    {"processors:results", "[@]", "trackId"},
    {"processors:analyze", "[@]", "trackId"},
    {"processors:retry", R"([@,"bpm-detect"])", "trackId"},
    {"processors:retry", R"(["t",@])", "capability"},
    {"processors:set-default", "[@,null]", "capability"},
    {"processors:detail", "[@]", "id"},
    {"processors:acknowledge", "[@]", "id"},
    {"processors:benchmark", "[@,[]]", "trackId"},
    {"stems:track", "[@]", "trackId"},
    {"stems:split", "[@]", "trackId"},
    {"stems:cancel", "[@]", "trackId"},
    {"stems:remove", R"([@,"set"])", "trackId"},
    {"stems:remove", R"(["t",@])", "setId"},
    {"diag:setLevel", "[@]", "level"},
    {"training:reserveName", "[@,[]]", "name"},
    {"training:cancel", "[@]", "jobId"},
    {"training:resume", "[@]", "jobId"},
    {"training:deleteJob", "[@]", "jobId"},
    {"training:retryUpload", "[@]", "jobId"},
    {"plugins:cancel-install", "[@]", "id"},
    {"adapters:remove", "[@]", "id"},
    {"styles:remove", "[@]", "id"},
};

TEST(ChannelArgumentsRealCore, AWrongTypedArgumentIsRefusedOnEveryChannelThatTakesIt) {
    Core core;
    for (const auto& c : kCases) {
        for (const std::string wrong : {"null", "12345", "{}", R"(["x"])", "true"}) {
            std::string args = c.args;
            args.replace(args.find('@'), 1, wrong);
            EXPECT_EQ(core.call(c.channel, args), refused(c.name)) << c.channel << " " << args;
        }
    }
    // A missing argument is a wrong one too.
    EXPECT_EQ(core.call("library:dragOut", "[]"), refused("id"));
    EXPECT_EQ(core.call("diag:setLevel", "[]"), refused("level"));
    EXPECT_EQ(core.call("training:deleteJob", "[]"), refused("jobId"));
}

TEST(ChannelArgumentsRealCore, SettingsPatchesAndLevelsOfTheWrongShapeChangeNothing) {
    Core core;
    // The stems service comes up with the boot's sidecars.
    std::string before;
    ASSERT_TRUE(quarn_test::eventually(
        [&] { return (before = core.call("stems:snapshot", "[]")).starts_with(R"({"ok":true)"); },
        std::chrono::seconds(60)))
        << before;
    const struct {
        std::string patch, name;
    } patches[] = {
        {"5", "patch"},
        {"null", "patch"},
        {R"("cpu")", "patch"},
        {R"(["x"])", "patch"},
        {R"({"backend":7})", "backend"},
        {R"({"backend":"quantum"})", "backend"},
        {R"({"defaultProvider":3})", "defaultProvider"},
        {R"({"defaultProvider":["vx.test.stems"]})", "defaultProvider"},
    };
    for (const auto& p : patches)
        EXPECT_EQ(core.call("stems:set-settings", "[" + p.patch + "]"), refused(p.name)) << p.patch;
    EXPECT_EQ(core.call("stems:snapshot", "[]"), before);

    // Well-typed calls still answer as before: a level by name, a patch that changes a setting,
    // ids that name nothing.
    EXPECT_EQ(core.call("diag:setLevel", R"(["verbose"])"), R"({"ok":true,"data":null})");
    EXPECT_EQ(core.call("diag:setLevel", "[12]"), refused("level"));
    EXPECT_EQ(core.call("diag:getLevel", "[]"), R"({"ok":true,"data":"verbose"})");
    const std::string changed = core.call("stems:set-settings", R"([{"backend":"cpu"}])");
    EXPECT_NE(changed.find(R"("backend":"cpu")"), std::string::npos) << changed;
    EXPECT_EQ(core.call("library:remove", R"(["no-such-track"])"), R"({"ok":true,"data":null})");
    EXPECT_EQ(core.call("training:deleteJob", R"(["no-such-job"])"), R"({"ok":true,"data":null})");
}

} // namespace
} // namespace channel_arguments_core_test
