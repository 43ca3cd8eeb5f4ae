// Which Node runtime runs Node-script sidecars, or why none does.
#include "quarn_desktop_lib/node_runtime.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

namespace node_runtime_test {

namespace {

using namespace quarn_desktop_lib::node_runtime;
using quarn_desktop_test::TempDir;
namespace fs = std::filesystem;

const std::string kOff = "this build carries no Node runtime; Node-script sidecars are refused";
const std::string kNone = "no Node runtime (QUARN_NODE_RUNTIME unset, none on PATH)";

// The standard file test of the program (follows links, false on any error).
auto standard_is_file() {
    return Inputs::of().is_file;
}

std::string describe(const Resolution& r) {
    if (const auto* text = std::get_if<std::string>(&r)) return "refused: " + *text;
    const auto& [path, source] = std::get<0>(r);
    return std::string(name(source)) + ": " + path.string();
}

TEST(NodeRuntime, TableOfEnvironments) {
    TempDir t;
    const fs::path a = t / "a", b = t / "b", c = t / "c", d = t / "d", e = t / "e";
    for (const auto& dir : {a, b, c, d, e})
        fs::create_directories(dir);
    quarn_desktop_test::write_file(b / "node", "#!/bin/sh\n");
    quarn_desktop_test::write_file(c / "node", "#!/bin/sh\n");
    fs::create_directories(d / "node"); // a folder named node is no runtime
    fs::create_symlink(c / "node", e / "node");
    fs::create_symlink(t / "missing", a / "node"); // a dangling link is no runtime either
    // A "node" in the working folder must never be picked through an empty PATH entry.
    const fs::path cwd = fs::current_path();
    fs::current_path(t.path());
    quarn_desktop_test::write_file(t / "node", "#!/bin/sh\n");

    struct Case {
        const char* what;
        bool sidecars;
        std::optional<std::string> env;
        std::optional<std::string> path;
        std::string expected;
    };
    const std::string A = a.string(), B = b.string(), C = c.string(), D = d.string(),
                      E = e.string();
    const Case cases[] = {
        {"standard build ignores both variables", false, "/opt/node/bin/node", B,
         "refused: " + kOff},
        {"standard build with nothing set", false, std::nullopt, std::nullopt, "refused: " + kOff},
        {"variable taken unchanged though missing", true, "/nowhere/node", B, "Env: /nowhere/node"},
        {"relative variable stays relative", true, "tools/node", std::nullopt, "Env: tools/node"},
        {"empty variable counts as unset", true, "", B, "Path: " + B + "/node"},
        {"first entry with a node wins", true, std::nullopt, B + ":" + C, "Path: " + B + "/node"},
        {"entries without a node are passed", true, std::nullopt, A + ":" + D + ":" + C,
         "Path: " + C + "/node"},
        {"a link to a regular file counts", true, std::nullopt, E + ":" + B,
         "Path: " + E + "/node"},
        {"no node anywhere on the path", true, std::nullopt, A + ":" + D, "refused: " + kNone},
        {"nothing set", true, std::nullopt, std::nullopt, "refused: " + kNone},
        {"empty path", true, std::nullopt, "", "refused: " + kNone},
        {"only empty entries", true, std::nullopt, "::", "refused: " + kNone},
        {"leading empty entry skipped", true, std::nullopt, ":" + C, "Path: " + C + "/node"},
        {"trailing empty entry skipped", true, std::nullopt, A + ":", "refused: " + kNone},
        {"empty entry between two skipped", true, std::nullopt, D + "::" + B,
         "Path: " + B + "/node"},
    };
    for (const Case& c : cases) {
        Inputs in;
        in.env_runtime = c.env;
        in.path_var = c.path;
        in.is_file = standard_is_file();
        in.node_sidecars = c.sidecars;
        EXPECT_EQ(describe(resolve(in)), c.expected) << c.what;
    }
    fs::current_path(cwd);
}

TEST(NodeRuntime, OnlyTheFileTestTouchesTheFileSystem) {
    std::vector<std::string> asked;
    Inputs in;
    in.path_var = "/x:/y:/z";
    in.node_sidecars = true;
    in.is_file = [&](const fs::path& p) {
        asked.push_back(p.string());
        return p == "/y/node";
    };
    EXPECT_EQ(describe(resolve(in)), "Path: /y/node");
    EXPECT_EQ(asked, (std::vector<std::string>{"/x/node", "/y/node"}));
}

TEST(NodeRuntime, SourceNames) {
    EXPECT_EQ(name(Source::Env), "Env");
    EXPECT_EQ(name(Source::Path), "Path");
}

} // namespace

} // namespace node_runtime_test
