// Which Node runtime runs Node-script sidecars, or why none does.
#include "quarn_desktop_lib/node_runtime.hpp"

#include "support.hpp"

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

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

TEST(NodeVersion, ParsedFromTheRuntimesOutput) {
    struct Case {
        std::string output;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"v20.11.1\n", "20.11.1"},
        {"v20.11.1", "20.11.1"},
        {"v22.0.0-nightly20240101\r\n", "22.0.0-nightly20240101"},
        {"20.11.1\n", std::nullopt},
        {"v20.11\n", std::nullopt},
        {"v20.x.1\n", std::nullopt},
        {"v20.11.1 extra\n", std::nullopt},
        {"", std::nullopt},
        {"v\n", std::nullopt},
        {"v1.2.3\xff", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_version(c.output), c.version) << c.output;
}

// Real child processes standing in for the runtime.
TEST(NodeVersion, ProbedFromAChildProcess) {
    TempDir dir;
    auto runtime = [&](const std::string& name, const std::string& body) {
        const fs::path p = dir / name;
        quarn_desktop_test::write_file(p, "#!/bin/sh\n" + body + "\n");
        ::chmod(p.c_str(), 0755);
        return p;
    };
    struct Case {
        const char* what;
        fs::path program;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {"a version and status 0", runtime("ok", R"(test "$1" = --version && echo v20.11.1)"),
         "20.11.1"},
        {"status 1", runtime("fails", "echo v20.11.1; exit 1"), std::nullopt},
        {"no leading v", runtime("bare", "echo 20.11.1"), std::nullopt},
        {"not UTF-8", runtime("bytes", R"(printf 'v1.2.3\377\n')"), std::nullopt},
        {"only on standard error", runtime("stderr", "echo v20.11.1 >&2"), std::nullopt},
        {"reads its standard input", runtime("stdin", R"(read x; echo "v1.2.3$x")"), "1.2.3"},
        {"past the limit (killed before it answers)", runtime("slow", "sleep 30; echo v1.2.3"),
         std::nullopt},
        {"missing", dir / "nothing-here", std::nullopt},
        {"not executable",
         [&] {
             const fs::path p = dir / "plain";
             quarn_desktop_test::write_file(p, "#!/bin/sh\necho v1.2.3\n");
             return p;
         }(),
         std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(probe_version(c.program, std::chrono::milliseconds(1500)), c.version) << c.what;
}

} // namespace
