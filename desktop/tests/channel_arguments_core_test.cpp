// The program's Core (the Core harness, a child process, with the fake trainer and stem separator
// installed) called over its own route with arguments of the wrong JSON type: an id, a name or a
// level given as null, a number, an object, an array or a boolean, a settings patch that is not
// one. Where the channel refuses an id that names nothing, the id is the renderer's String() of
// the value and the call gets that refusal ("unknown track null"); where such an id would answer
// success having done nothing (a removal, a cancel, a read of nothing), and for names, levels and
// patches, the call is refused with "<argument> is invalid". Either way nothing changes.
#include "real_core.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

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

std::string error(std::string_view text) {
    return R"({"ok":false,"error":")" + std::string(text) + R"("})";
}

// The wrong values, each beside the renderer's String() of it.
const std::pair<std::string, std::string> kWrong[] = {
    {"null", "null"},  {"12345", "12345"}, {"{}", "[object Object]"},
    {R"(["x"])", "x"}, {"true", "true"},
};

// `text` with its first `marker` replaced by `value`.
std::string put(std::string text, char marker, const std::string& value) {
    if (const auto at = text.find(marker); at != std::string::npos) text.replace(at, 1, value);
    return text;
}

// The channels that refuse an id naming nothing with a text of their own; "@" is where the wrong
// value goes, "%" where its String() shows in the refusal.
struct Named {
    std::string channel;
    std::string args;
    std::string refusal;
};
const Named kNamed[] = {
    {"library:detail", "[@]", "unknown track %"},
    {"library:analysis", "[@]", "unknown track %"},
    {"library:rename", R"([@,"New name"])", "unknown track %"},
    {"library:rate", "[@,1]", "unknown track %"},
    {"library:reveal", "[@]", "unknown track %"},
    {"library:media-observed", R"([@,{"durationSec":1,"seekable":false}])", "unknown track %"},
    {"library:folder-rename", R"([@,"Folder"])", "unknown folder %"},
    {"library:folder-remove", "[@]", "unknown folder %"},
    {"library:move-to-folder", "[@,null]", "unknown track %"},
    {"library:prompt-star", "[@,true]", "unknown prompt %"},
    {"library:setLike", R"([@,"liked"])", "unknown track %"},
    {"library:setTags", R"([@,["a"]])", "unknown track %"},
    {"library:addTag", R"([@,"a"])", "unknown track %"},
    {"library:removeTag", R"([@,"a"])", "unknown track %"},
    {"library:trash", "[@]", "unknown track %"},
    {"library:restore", "[@]", "unknown track %"},
    {"library:lineage", "[@]", "unknown track %"},
    {"library:sections", "[@]", "unknown track %"},
    {"library:playlistRename", R"([@,"List"])", "unknown playlist %"},
    {"library:playlistDelete", "[@]", "unknown playlist %"},
    {"library:playlistExport", "[@]", "unknown playlist %"},
    {"library:workspaceDelete", "[@]", "unknown workspace %"},
    {"personas:get", "[@]", "not a persona id: %"},
    {"personas:delete", "[@]", "not a persona id: %"},
    {"processors:acknowledge", "[@]", "processor is unavailable"},
    {"stems:remove", R"([@,"set"])", "stem set is unavailable"},
    {"stems:remove", R"(["t",@])", "stem set is unavailable"},
    {"training:cancel", "[@]", "that training is not running"},
    {"training:resume", "[@]", "unknown training job %"},
    {"training:retryUpload", "[@]", "unknown training job %"},
    {"adapters:remove", "[@]", "adapter identity is invalid"},
    {"styles:remove", "[@]", "adapter identity is invalid"},
};

// The channels where an id that names nothing would answer success having done nothing, and the
// names and levels: "@" is where the wrong value goes, and the name is the one the refusal gives.
struct Case {
    std::string channel;
    std::string args;
    std::string name;
};
const Case kCases[] = {
    {"library:remove", "[@]", "id"},
    {"library:dragOut", "[@]", "id"},
    {"library:prompt-remove", "[@]", "id"},
    {"processors:results", "[@]", "trackId"},
    {"processors:analyze", "[@]", "trackId"},
    {"processors:retry", R"([@,"bpm-detect"])", "trackId"},
    {"processors:retry", R"(["t",@])", "capability"},
    {"processors:set-default", "[@,null]", "capability"},
    {"processors:detail", "[@]", "id"},
    {"stems:track", "[@]", "trackId"},
    {"stems:cancel", "[@]", "trackId"},
    {"diag:setLevel", "[@]", "level"},
    {"training:reserveName", "[@,[]]", "name"},
    {"training:deleteJob", "[@]", "jobId"},
    {"plugins:cancel-install", "[@]", "id"},
};

TEST(ChannelArgumentsRealCore, AWrongTypedArgumentGetsTheChannelsRefusal) {
    Core core;
    // The boot's services (processors, stems, training) are up before their channels are asked.
    for (const auto& [channel, args] :
         std::vector<std::pair<std::string, std::string>>{{"stems:snapshot", "[]"},
                                                          {"processors:detail", R"(["x"])"},
                                                          {"training:list", "[]"}}) {
        std::string reply;
        ASSERT_TRUE(quarn_test::eventually(
            [&] { return (reply = core.call(channel, args)).starts_with(R"({"ok":true)"); },
            std::chrono::seconds(60)))
            << channel << " " << reply;
    }
    const std::string library_before = core.call("library:list", "[]");
    for (const auto& c : kNamed)
        for (const auto& [wrong, text] : kWrong) {
            const auto args = put(c.args, '@', wrong);
            EXPECT_EQ(core.call(c.channel, args), error(put(c.refusal, '%', text)))
                << c.channel << " " << args;
        }
    for (const auto& c : kCases)
        for (const auto& [wrong, text] : kWrong) {
            const auto args = put(c.args, '@', wrong);
            EXPECT_EQ(core.call(c.channel, args), refused(c.name)) << c.channel << " " << args;
        }
    // A missing argument reads as null.
    EXPECT_EQ(core.call("library:folder-remove", "[]"), error("unknown folder null"));
    EXPECT_EQ(core.call("training:cancel", "[]"), error("that training is not running"));
    EXPECT_EQ(core.call("library:dragOut", "[]"), refused("id"));
    EXPECT_EQ(core.call("diag:setLevel", "[]"), refused("level"));
    EXPECT_EQ(core.call("training:deleteJob", "[]"), refused("jobId"));
    EXPECT_EQ(core.call("library:list", "[]"), library_before);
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
