// The program's Core (the Core harness, a child process, with the fake trainer and stem separator
// installed) called over its own route with arguments of the wrong JSON type: an id, a name or a
// level given as null, a number, an object, an array or a boolean, a settings patch that is not
// one. Where the channel refuses an id that names nothing, the id is the renderer's String() of
// the value and the call gets that refusal ("unknown track null"); where such an id would answer
// success having done nothing (a removal, a cancel, a read of nothing) or would leave its text in
// a record of the user's (a pack's install history), and for names, levels and patches, the call
// is refused with "<argument> is invalid". Either way nothing changes.
#include "real_core.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/non_text_ids.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wait.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <span>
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

using quarn_test::non_text_ids::error_for;
using quarn_test::non_text_ids::kNonTextIds;
using quarn_test::non_text_ids::with_value;

// Beside the library channels (kLibraryIdReadings), the other channels that refuse an id naming
// nothing with a text of their own; "@" is where the wrong value goes, "%" where its String()
// shows in the refusal.
const quarn_test::non_text_ids::IdReading kOwnRefusals[] = {
    {"processors:acknowledge", "[@]", "processor is unavailable"},
    {"stems:remove", R"([@,"set"])", "stem set is unavailable"},
    {"stems:remove", R"(["t",@])", "stem set is unavailable"},
    {"training:cancel", "[@]", "that training is not running"},
    {"training:resume", "[@]", "unknown training job %"},
    {"training:retryUpload", "[@]", "unknown training job %"},
    {"adapters:remove", "[@]", "adapter identity is invalid"},
    {"styles:remove", "[@]", "adapter identity is invalid"},
};

// The channels where such an id would answer success having done nothing, and the names and
// levels: the name is the one the refusal gives.
struct Refused {
    std::string channel;
    std::string args;
    std::string name;
};
const Refused kRefused[] = {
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
    // A pack, version, model or revision that is no text names nothing: as the renderer's
    // String() it would reach the install history and the acknowledgements.
    {"plugins:install", R"([@,"1.0.0"])", "id"},
    {"plugins:install", R"(["vx.test.proc",@])", "version"},
    {"plugins:rollback", "[@]", "id"},
    {"plugins:model-licenses", R"([@,"1.0.0"])", "id"},
    {"plugins:model-licenses", R"(["vx.test.proc",@])", "version"},
    {"plugins:acknowledge-model-license", R"([@,"1.0.0","m","r"])", "id"},
    {"plugins:acknowledge-model-license", R"(["vx.test.proc",@,"m","r"])", "version"},
    {"plugins:acknowledge-model-license", R"(["vx.test.proc","1.0.0",@,"r"])", "model"},
    {"plugins:acknowledge-model-license", R"(["vx.test.proc","1.0.0","m",@])", "revision"},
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
    // What the user's install history and licence log hold stays as it was.
    const std::string installs_before = core.call("plugins:install-queue", "[]");
    const std::string licences_before = core.call("plugins:model-license-log", "[]");
    using quarn_test::non_text_ids::IdReading;
    for (const std::span<const IdReading> readings :
         {std::span<const IdReading>(quarn_test::non_text_ids::kLibraryIdReadings),
          std::span<const IdReading>(kOwnRefusals)})
        for (const auto& c : readings)
            for (const auto& id : kNonTextIds) {
                const auto args = with_value(std::string(c.args), id.json);
                EXPECT_EQ(core.call(std::string(c.channel), args),
                          error(error_for(c.error, id.text)))
                    << c.channel << " " << args;
            }
    for (const auto& c : kRefused)
        for (const auto& id : kNonTextIds) {
            const auto args = with_value(c.args, id.json);
            EXPECT_EQ(core.call(c.channel, args), refused(c.name)) << c.channel << " " << args;
        }
    EXPECT_EQ(core.call("library:list", "[]"), library_before);
    EXPECT_EQ(core.call("plugins:install-queue", "[]"), installs_before);
    EXPECT_EQ(core.call("plugins:model-license-log", "[]"), licences_before);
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
