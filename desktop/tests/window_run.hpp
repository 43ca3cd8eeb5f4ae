#pragma once
// What the window tests share: the probe program run under its own Xvfb and D-Bus session with
// one scenario and its answer read, and the stand-in Core's silent WAV and its track route
// (whole file or one byte range, as the Core answers).
#include "probe_answer.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wav.hpp"
#include "slurp.hpp"
#include "x_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace window_e2e_test {

namespace fs = std::filesystem;
using quarn_test::TempDir;

using quarn_desktop_test::slurp;

struct Run {
    quarn_json::Value out;
    std::string err;
};

// Runs the probe program with one scenario; `probe_js` is run in the page after its first load.
// `extra_env` is put before the program as NAME=value words.
inline Run probe(const TempDir& dir, const std::string& mode, const std::string& arg,
                 const std::string& probe_js = "", const std::string& extra_env = "",
                 int timeout_s = 90) {
    const fs::path out = dir.path() / "out.json";
    const fs::path page_out = dir.path() / "page.json";
    const fs::path err = dir.path() / "stderr.txt";
    std::string env =
        "HOME=" + dir.path().string() + " XDG_CONFIG_HOME=" + (dir.path() / "config").string() +
        " WINDOW_PROBE_OUT=" + out.string() + " VEXLO_TEST_PROBE_OUT=" + page_out.string() +
        (extra_env.empty() ? "" : " " + extra_env);
    if (!probe_js.empty()) {
        std::ofstream(dir.path() / "probe.js") << probe_js;
        env += " VEXLO_TEST_PROBE_SCRIPT=" + (dir.path() / "probe.js").string();
    }
    const std::string cmd = env +
                            quarn_desktop_test::x_server(timeout_s, dir.path() / "xauthority") +
                            "dbus-run-session -- " + std::string(QUARN_WINDOW_PROBE) + " " + mode +
                            " '" + arg + "' 2>" + err.string() + " >/dev/null";
    const int status = quarn_desktop_test::run_with_display(cmd);
    Run r;
    r.err = slurp(err);
    EXPECT_EQ(status, 0) << r.err;
    // The page's own answer where the scenario passes it on, so its failure is the probe's.
    auto parsed = quarn_desktop_test::probe_answer(slurp(out));
    EXPECT_TRUE(parsed) << parsed.error() << "\n" << r.err;
    if (parsed) r.out = *parsed;
    return r;
}

// A mono 16-bit WAV of `frames` silent frames at 8 kHz.
inline std::string wav(std::uint32_t frames) {
    return quarn_test::wav::file({quarn_test::wav::kPcm, 1, 8000, 16},
                                 std::string(std::size_t{frames} * 2, '\0'));
}

// The Core's track route as a stand-in: whole file or one byte range, as the Core answers.
inline std::string track_route(const std::string& audio, const std::string& request) {
    const std::string common =
        "content-type: audio/wav\r\naccept-ranges: bytes\r\nx-internal: secret\r\n";
    auto at = request.find("\r\nRange: bytes=");
    if (at == std::string::npos) at = request.find("\r\nrange: bytes=");
    if (at == std::string::npos)
        return "HTTP/1.1 200 OK\r\n" + common + "content-length: " + std::to_string(audio.size()) +
               "\r\n\r\n" + audio;
    const std::string spec = request.substr(at + 15, request.find("\r\n", at + 2) - at - 15);
    const auto dash = spec.find('-');
    const std::size_t from = std::stoul(spec.substr(0, dash));
    std::size_t to = dash + 1 < spec.size() ? std::stoul(spec.substr(dash + 1)) : audio.size() - 1;
    to = std::min(to, audio.size() - 1);
    const std::string part = audio.substr(from, to - from + 1);
    return "HTTP/1.1 206 Partial Content\r\n" + common + "content-range: bytes " +
           std::to_string(from) + "-" + std::to_string(to) + "/" + std::to_string(audio.size()) +
           "\r\ncontent-length: " + std::to_string(part.size()) + "\r\n\r\n" + part;
}

// The page's stall watchdog as its bundle has it: the module's TypeScript turned into JavaScript
// by the renderer's own compiler, its exports made plain declarations of the probe's script.
inline std::string watchdog_script() {
    const std::string renderer = QUARN_RENDERER_DIR;
    const auto node = child::run(
        {"node", "-e",
         "const ts = require(process.argv[1]); const fs = require('fs'); "
         "process.stdout.write(ts.transpileModule(fs.readFileSync(process.argv[2], 'utf8'), "
         "{ compilerOptions: { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext } "
         "}).outputText)",
         renderer + "/node_modules/typescript", renderer + "/src/lib/playback/stall_watchdog.ts"});
    const std::string& js = node.output;
    if (node.status != 0)
        return "throw new Error(" + quarn_json::to_string(quarn_json::Value(js)) + ");";
    std::string plain;
    std::istringstream lines(js);
    for (std::string line; std::getline(lines, line);)
        plain += (line.starts_with("export ") ? line.substr(7) : line) + "\n";
    return plain;
}

} // namespace window_e2e_test
