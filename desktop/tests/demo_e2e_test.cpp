// The demo road under Xvfb and a private D-Bus session: `scripts/demo/run` on a fresh profile
// starts the program beside its own signed catalog, on the fixed machine (--fixed-machine), so
// that every computer takes the same road; a page probe in the program's window reads the
// catalog, presses Home's "Set up recommended", waits for the engine to run, queues a take
// and waits for it, plays it to its end in the bottom player into a PulseAudio null sink of the
// test's own whose monitor is recorded (the take is heard), copies its recipe and pastes it into
// Create, exports it through the native save dialog (answered by the test's GTK module) and
// splits it into stems. In Create it then stops a running take (which the test engine holds
// until then) with "Stop current" and removes the one waiting, and queues, reveals and rates a
// blind A/B pair whose verdict Library shows, and opens Plugins. Last it installs the test tone
// engine there, chooses it in Settings, and on the first take's song page extends it, covers it
// and replaces its section from 0:07 to 0:13, then plays the replaced take into the sink: the
// kept rest is heard in the first take's pitch, the section in another. Pictures of the window
// are saved on the way and of Plugins (window_shots.mjs, asked by the probe). Stopping the script
// leaves no process and no file of the run.
#include "null_sink.hpp"
#include "probe_answer.hpp"
#include "quarn_desktop_lib/generated_context.hpp"
#include "x_session.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Where in the recording a take played to its end was heard from: the probe's answer for it
// (`h`), a take of `length` seconds. The recording is silent from `quiet` seconds until the press,
// the take's sound starts soon after it, and the take's length from that start is far above
// silence nearly all through. None when it was not heard so.
std::optional<double> heard_in(const quarn_desktop_test::Recording& heard,
                               const quarn_json::Value& h, double length, double quiet,
                               const std::string& text, const fs::path& d) {
    using quarn_json::Value;
    const auto fail = [&](const std::string& why) {
        ADD_FAILURE() << why << ": " << text;
        return std::optional<double>();
    };
    if (!h.is_object() || h.as_object().contains("error")) return fail("not played");
    if (h.at("playing") != Value(true)) return fail("not playing");
    if (!h.at("src").as_string().starts_with("http://quarn-track.localhost/"))
        return fail("not played through the web view's media path");
    if (!h.as_object().contains("ended") || h.at("ended") != Value(true)) return fail("not ended");
    EXPECT_NEAR(h.at("duration").to_number<double>(), length, 0.05) << text;
    const auto& mark = h.at("mark");
    if (!mark.is_object() || !mark.as_object().contains("bytes")) return fail("no mark");
    // The mark was taken after the press, on the same clock: the press is that long before it in
    // the recording, or a little later where the recorder had not yet written the last of what
    // the sink played.
    const double from = std::max(
        0.0,
        mark.at("bytes").to_number<double>() / quarn_desktop_test::Recording::kFrameBytes /
                quarn_desktop_test::Recording::kRate -
            (mark.at("at").to_number<double>() - mark.at("pressedAt").to_number<double>()) / 1000);
    if (!(heard.seconds() > from + length))
        return fail("recorded too little: " + slurp(d / "pulse.log"));
    constexpr double kHeardDb = -40;
    // Under a second on a busy machine; the bound leaves room for a loaded one.
    constexpr double kHeardWithin = 5.0;
    EXPECT_LT(heard.level_db(quiet, from), -60) << "sound before the take's play was pressed";
    // The first 10 ms above silence from there.
    double start = from;
    while (start < heard.seconds() && heard.level_db(start, start + 0.01) < kHeardDb)
        start += 0.01;
    const double after_press = start - from;
    std::cerr << "heard " << after_press << " s after the press, "
              << heard.level_db(start, start + length) << " dBFS over the take's length (the "
              << "press at " << from << " s of a recording of " << heard.seconds() << " s)\n";
    if (!(after_press < kHeardWithin)) return fail("the take was not heard soon after the press");
    const auto tenths = heard.tenths(start, start + length, kHeardDb);
    if (tenths.loud < tenths.all * 9 / 10)
        return fail(std::to_string(tenths.loud) + " of " + std::to_string(tenths.all) +
                    " tenths heard");
    if (!(heard.level_db(start, start + length) > -20)) return fail("the take was too quiet");
    return start;
}

TEST(DemoRoad, OnAFreshProfileTheTestEngineInstallsFromTheDemoCatalogAndMakesATake) {
    if (!quarn_desktop_lib::generated::renderer_embedded())
        GTEST_SKIP() << "the renderer is not built; the stand-in page has no Home or Plugins";
    if (!quarn_desktop_test::null_sink_tools())
        GTEST_FAIL() << "pulseaudio and parec are missing: run scripts/install-deps";
    quarn_test::TempDir dir;
    const fs::path d = dir.path();
    const fs::path tmp = d / "tmp"; // the demo's run folder is made in here
    const fs::path exports = d / "exports";
    const fs::path engine_dir = d / "engine"; // the test engine's request log and hold file
    fs::create_directories(tmp);
    fs::create_directories(engine_dir);
    fs::create_directories(exports);
    // Whatever the probe throws comes back as its answer, with where it was thrown.
    std::ofstream(d / "probe.js") << "try {\n"
                                  << slurp(QUARN_SOURCE_DIR "/desktop/tests/demo_probe.js")
                                  << "} catch (e) {\n  return { probe_threw: String(e), stack: "
                                     "String(e?.stack ?? '') };\n}\n";
    std::ofstream(d / "answers.txt") << (exports / "Demo take").string() << "\n";
    const fs::path out = QUARN_E2E_OUT;
    // The pictures the probe asks the test's loopback helper for on its way.
    const std::vector<std::string> road_shots{"demo-stopped-take", "demo-stopped-queue",
                                              "demo-blind-verdict-recent",
                                              "demo-blind-verdict-library", "demo-plugins"};
    for (const auto& name : road_shots)
        fs::remove(out / (name + ".png"));
    const fs::path raw = d / "heard.raw"; // what the sound server's sink was given to play
    const std::string script =
        "set -u\n" + quarn_desktop_test::null_sink_start(d, raw) + "export TMPDIR=" + tmp.string() +
        " QUARN_BUILD_DIR=" QUARN_BUILD_DIR " QUARN_DEMO_ENGINE_DIR=" + engine_dir.string() + "\n" +
        "export VEXLO_TEST_PROBE_SCRIPT=" + (d / "probe.js").string() +
        " VEXLO_TEST_PROBE_OUT=" + (d / "probe.json").string() +
        "\n"
        "export GTK_MODULES=" QUARN_DIALOG_ANSWER_MODULE " QUARN_TEST_DIALOG_ANSWERS=" +
        (d / "answers.txt").string() + " QUARN_TEST_DIALOG_SEEN=" + (d / "seen.txt").string() +
        " JACK_NO_START_SERVER=1"
        "\n"
        // The helper that pictures the display when the probe asks, through the test engine's
        // hold file keeps a take running until it is stopped, and marks where the recording
        // stands; the probe learns its port.
        "node " QUARN_SOURCE_DIR "/desktop/tests/window_shots.mjs " +
        out.string() + " 1280x1024 " + (engine_dir / "hold").string() + " " + raw.string() + " > " +
        (d / "shots.txt").string() + " & shots=$!\n" + "for i in $(seq 1 100); do [ -s " +
        (d / "shots.txt").string() +
        " ] && break; sleep 0.1; done\n"
        "sed -i \"s/__SHOT_PORT__/$(head -n1 " +
        (d / "shots.txt").string() + ")/\" " + (d / "probe.js").string() +
        "\n" QUARN_SOURCE_DIR "/scripts/demo/run --fixed-machine & pid=$!\n"
        "for i in $(seq 1 2400); do [ -f " +
        (d / "probe.json").string() +
        " ] && break; kill -0 $pid 2>/dev/null || break; sleep 0.1\n"
        // A real key press in the window, for the probe's press of play.
        "  [ $((i % 10)) = 0 ] && xdotool search --onlyvisible --name Quarn windowfocus key F8 "
        ">/dev/null 2>&1\n"
        "done\n"
        "kill -TERM $pid; wait $pid; echo $? > " +
        (d / "rc.txt").string() +
        "\n"
        "kill -TERM $shots; wait $shots\n" +
        quarn_desktop_test::null_sink_stop() +
        // Whatever is still running from the run folder: the program, its packs, the catalog.
        "for p in /proc/[0-9]*; do grep -qs " + tmp.string() +
        " $p/cmdline && echo ${p#/proc/}; done > " + (d / "after.txt").string() +
        "\n"
        "ls -A " +
        tmp.string() + " > " + (d / "left.txt").string() + "\n";
    std::ofstream(d / "script.sh") << script;
    const std::string cmd = "HOME=" + d.string() + " XDG_CONFIG_HOME=" + (d / "config").string() +
                            quarn_desktop_test::x_server(400) + "dbus-run-session -- bash " +
                            (d / "script.sh").string() + " >" + (d / "stdout.txt").string() +
                            " 2>" + (d / "stderr.txt").string();
    ASSERT_EQ(quarn_desktop_test::run_with_display(cmd), 0) << slurp(d / "stderr.txt");
    SCOPED_TRACE(slurp(d / "stderr.txt"));

    const std::string text = slurp(d / "probe.json");
    std::cerr << "probe: " << text << "\n";
    auto probe = quarn_desktop_test::probe_answer(text);
    ASSERT_TRUE(probe) << probe.error();
    const auto& p = probe->as_object();
    using quarn_json::Value;

    // The demo's catalog lists the test engines and separator.
    ASSERT_TRUE(p.at("catalog").is_array()) << text;
    std::vector<std::string> ids;
    for (const auto& entry : p.at("catalog").as_array())
        ids.emplace_back(entry.as_array()[0].as_string());
    EXPECT_EQ(ids, (std::vector<std::string>{"vx.quarn.engine.ralvox-ace",
                                             "vx.quarn.engine.acestep", "vx.quarn.engine.demo-tone",
                                             "vx.quarn.processor.stems-demucs"}));
    // The fixed machine (16 GiB, no graphics device) gets the processor set-up: the test engine
    // and the stem separator, which Home's card installs.
    ASSERT_TRUE(p.at("choice").is_object()) << "no set-up recommended: " << text;
    const std::string engine = "vx.quarn.engine.ralvox-ace";
    EXPECT_EQ(p.at("choice").at("engineId"), Value(engine)) << text;
    EXPECT_EQ(p.at("clicked"), Value(true)) << "Home offered the recommended set-up";

    // Installing worked: the packs are active, the engine runs, Home is ready.
    ASSERT_TRUE(p.at("installed").is_array()) << text;
    ASSERT_TRUE(p.at("engine").is_object()) << text;
    EXPECT_EQ(p.at("engine").at("id"), Value(engine));
    EXPECT_EQ(p.at("home"), Value("ready"));

    // The take was queued, finished, and its audio is a WAV file from the Core.
    EXPECT_EQ(p.at("queued"), Value(true));
    ASSERT_TRUE(p.at("take").is_object()) << text;
    EXPECT_EQ(p.at("take").at("status"), Value("done"));
    ASSERT_TRUE(p.at("take").at("trackId").is_string()) << text;
    ASSERT_TRUE(p.at("media").is_object()) << text;
    EXPECT_EQ(p.at("media").at("status"), Value(200));
    EXPECT_EQ(p.at("media").at("head"), Value("RIFFWAVE"));
    EXPECT_GT(p.at("media").at("bytes").to_number<std::int64_t>(), 44);
    // ... and it plays in the bottom player through the web view's media path.
    ASSERT_TRUE(p.at("heard").is_object()) << text;
    EXPECT_FALSE(p.at("heard").as_object().contains("error")) << text;
    EXPECT_EQ(p.at("heard").at("playing"), Value(true)) << text;
    EXPECT_TRUE(p.at("heard").at("src").as_string().starts_with("http://quarn-track.localhost/"))
        << text;
    // ... to its end, and is heard: the sink's recording is silent until the press, the take's
    // sound starts soon after it, and the take's length from that start is far above silence
    // nearly all through (the demo engine's tones play at about -14 dBFS).
    const quarn_desktop_test::Recording heard = quarn_desktop_test::Recording::read(raw);
    const auto source = heard_in(heard, p.at("heard"), 16.0, 0, text, d);
    EXPECT_TRUE(source) << "the take was not heard";

    // Its recipe was copied on its song page and opened in Create from the clipboard.
    ASSERT_TRUE(p.at("recipe").is_object()) << text;
    EXPECT_FALSE(p.at("recipe").as_object().contains("error")) << text;
    EXPECT_EQ(p.at("recipe").at("copied"),
              Value("Recipe copied. Paste it into Create, or save it as a .quarn-recipe file."))
        << text;
    EXPECT_EQ(p.at("recipe").at("opened"), Value("Recipe loaded into Create.")) << text;
    EXPECT_EQ(p.at("recipe").at("prompt"), Value("demo road take")) << text;

    // Exported: one FLAC file, which the FLAC tool reads.
    ASSERT_TRUE(p.contains("exported")) << text;
    EXPECT_EQ(p.at("exported").at("ok"), Value(true)) << text;
    const fs::path flac = exports / "Demo take.flac";
    ASSERT_TRUE(fs::exists(flac)) << text;
    EXPECT_EQ(std::system(("flac -t -s '" + flac.string() + "' 2>/dev/null").c_str()), 0);

    // Split into the separator's four stems.
    EXPECT_EQ(p.at("separator"), Value(true)) << text;
    EXPECT_EQ(p.at("split").at("ok"), Value(true)) << text;
    ASSERT_TRUE(p.at("stems").is_array()) << text;
    EXPECT_EQ(p.at("stems").as_array().size(), 4u) << text;

    const auto shot_taken = [&](const Value& answer, const std::string& name) {
        EXPECT_EQ(answer.at("ok"), Value(true)) << name << ": " << text;
        const fs::path file = out / (name + ".png");
        EXPECT_TRUE(fs::exists(file) && fs::file_size(file) > 0) << "no screenshot at " << file;
    };

    // "Stop current", pressed while the first of two queued takes ran (held by the test engine
    // in the phase it stands in): the take is cancelled, the queue pauses with its reason, and
    // the take's card says how it ended.
    ASSERT_TRUE(p.at("stopped").is_object()) << text;
    const auto& stopped = p.at("stopped");
    ASSERT_FALSE(stopped.as_object().contains("error")) << text;
    EXPECT_EQ(stopped.at("released"), Value(true)) << text;
    ASSERT_TRUE(stopped.at("queue").is_object()) << text;
    EXPECT_EQ(stopped.at("queue").at("statuses"),
              Value(quarn_json::Array{Value("cancelled"), Value("pending")}))
        << text;
    EXPECT_EQ(stopped.at("queue").at("pauseReason"),
              Value("Current take stopped. Resume when ready."));
    // In place of the phase it was in.
    EXPECT_EQ(stopped.at("running"), Value("Sketching the song")) << text;
    EXPECT_EQ(stopped.at("status"), Value("Stopped while sketching the song")) << text;
    EXPECT_EQ(stopped.at("ended"), Value("Take cancelled"));
    EXPECT_EQ(stopped.at("stopButton"), Value(false)) << "a stopped take still offers Stop";
    // Its timer stands still.
    ASSERT_TRUE(stopped.at("times").is_array()) << text;
    EXPECT_FALSE(stopped.at("times").as_array().empty()) << text;
    EXPECT_EQ(stopped.at("timesLater"), stopped.at("times")) << text;
    // The paused queue says so, why, and that the waiting take starts on Resume.
    EXPECT_EQ(stopped.at("badge"), Value("Paused"));
    EXPECT_EQ(stopped.at("reason"), Value("Current take stopped. Resume when ready."));
    EXPECT_EQ(stopped.at("waiting"),
              Value("The queue is paused: waiting takes start when you press Resume."));
    EXPECT_EQ(stopped.at("resumable"), Value(true));
    ASSERT_TRUE(stopped.at("recent").is_array()) << text;
    EXPECT_EQ(stopped.at("recent").as_array()[0], Value("Stopped")) << "newest first: " << text;
    shot_taken(stopped.at("shot"), "demo-stopped-take");
    shot_taken(stopped.at("panelShot"), "demo-stopped-queue");
    // The waiting take, removed, is named as removed; Resume runs the queue again.
    EXPECT_EQ(stopped.at("removed"),
              Value("Removed \u201cdemo stopped take\u201d from the queue."));
    EXPECT_EQ(stopped.at("left"), Value(quarn_json::Array{Value("cancelled")})) << text;
    EXPECT_EQ(stopped.at("resumed"), Value(true)) << text;

    // A blind pair: both takes done, revealed, rated in the recent results; Library shows the
    // ratings, filled without hovering, and tells the two takes apart by candidate, preset and
    // steps.
    ASSERT_TRUE(p.at("blind").is_object()) << text;
    const auto& blind = p.at("blind");
    ASSERT_FALSE(blind.as_object().contains("error")) << text;
    EXPECT_EQ(blind.at("pair"),
              Value(quarn_json::Array{Value(quarn_json::Array{Value("A"), Value("done")}),
                                      Value(quarn_json::Array{Value("B"), Value("done")})}))
        << text;
    EXPECT_EQ(blind.at("revealed"), Value(true)) << text;
    EXPECT_EQ(blind.at("liked"), Value(true)) << text;
    EXPECT_EQ(blind.at("disliked"), Value(true)) << text;
    EXPECT_EQ(blind.at("ratings"), Value(quarn_json::Array{Value(-1), Value(1)})) << text;
    shot_taken(blind.at("recentShot"), "demo-blind-verdict-recent");
    ASSERT_TRUE(blind.at("library").is_object()) << text;
    const auto& rows = blind.at("library");
    for (const std::string label : {"A", "B"}) {
        SCOPED_TRACE("candidate " + label);
        const auto& row = rows.at(label);
        EXPECT_EQ(row.at("pressed"), Value("true")) << text;
        EXPECT_EQ(row.at("opacity"), Value("1")) << text;
        const auto& badges = row.at("badges").as_array();
        const auto shows = [&](const std::string& what) {
            return std::find(badges.begin(), badges.end(), Value(what)) != badges.end();
        };
        EXPECT_TRUE(shows("Candidate " + label)) << text;
        ASSERT_TRUE(row.at("preset").is_string()) << text;
        EXPECT_TRUE(shows(std::string(row.at("preset").as_string()))) << text;
        EXPECT_TRUE(shows(std::to_string(row.at("steps").to_number<int>()) + " steps")) << text;
    }
    // One prompt, one name: what tells them apart is in their badges.
    EXPECT_EQ(rows.at("A").at("name"), rows.at("B").at("name")) << text;
    EXPECT_NE(rows.at("A").at("badges"), rows.at("B").at("badges")) << text;
    shot_taken(blind.at("libraryShot"), "demo-blind-verdict-library");

    // Plugins shows the installed engine running, with no error line.
    EXPECT_EQ(p.at("navigated"), Value(true));
    ASSERT_TRUE(p.at("card").is_string()) << text;
    EXPECT_NE(std::string(p.at("card").as_string()).find("Active 1.0.0"), std::string::npos);
    EXPECT_EQ(p.at("alerts"), Value(quarn_json::Array{})) << text;
    shot_taken(p.at("pluginsShot"), "demo-plugins");

    // The first take made anew by the test tone engine, installed from Plugins and chosen in
    // Settings: its song page shows the tempo and key it was asked for; it is extended, covered
    // and its section from 0:07 to 0:13 replaced, the rest kept byte for byte.
    ASSERT_TRUE(p.at("derive").is_object()) << text;
    const auto& derive = p.at("derive");
    ASSERT_FALSE(derive.as_object().contains("error")) << text;
    EXPECT_EQ(derive.at("installed"), Value(true)) << text;
    EXPECT_EQ(derive.at("chosen"), Value(true)) << text;
    // On this machine, which has no graphics device, the doctor names the processor.
    ASSERT_TRUE(derive.at("doctor").is_array() && !derive.at("doctor").as_array().empty()) << text;
    EXPECT_TRUE(derive.at("doctor").as_array()[0].as_string().starts_with("Using the CPU: "))
        << text;
    ASSERT_TRUE(derive.at("chips").is_array()) << text;
    const auto& chips = derive.at("chips").as_array();
    EXPECT_NE(std::find(chips.begin(), chips.end(), Value("BPM 90")), chips.end()) << text;
    EXPECT_NE(std::find(chips.begin(), chips.end(), Value("Key A minor")), chips.end()) << text;
    for (const auto& [road, label] : {std::pair{"extend", "Extend"}, std::pair{"cover", "Cover"},
                                      std::pair{"replace", "Replace section"}}) {
        SCOPED_TRACE(road);
        const auto& made = derive.at(road);
        EXPECT_EQ(made.at("said"),
                  Value(std::string(label) + " planned on vx.quarn.engine.demo-tone."))
            << text;
        EXPECT_EQ(made.at("status"), Value("done")) << text;
        EXPECT_TRUE(made.at("trackId").is_string()) << text;
    }
    EXPECT_EQ(derive.at("region"), Value("Region 0:07.0 to 0:13.0, 0:06.0 long")) << text;
    const auto& bytes = derive.at("replace").at("bytes");
    ASSERT_TRUE(bytes.is_object()) << text;
    EXPECT_EQ(bytes.at("replaced"), bytes.at("source")) << text;
    EXPECT_EQ(bytes.at("before"), Value(true)) << "0:00 to 0:07 changed: " << text;
    EXPECT_EQ(bytes.at("after"), Value(true)) << "0:13 to the end changed: " << text;
    EXPECT_EQ(bytes.at("section"), Value(false)) << "the section was not replaced: " << text;
    // Heard: the kept rest in the source's pitch, the section in another. The stretches keep a
    // second from the section's edges.
    [&] {
        ASSERT_TRUE(source) << "the source was not heard: " << text;
        const auto replaced = heard_in(heard, derive.at("heard"), 16.0, *source + 17, text, d);
        ASSERT_TRUE(replaced);
        const int pitch = heard.strongest_note(*source + 1, *source + 15);
        const int before = heard.strongest_note(*replaced + 1, *replaced + 6);
        const int section = heard.strongest_note(*replaced + 8, *replaced + 12);
        const int after = heard.strongest_note(*replaced + 14, *replaced + 15.5);
        std::cerr << "notes heard: the source " << pitch << "; the replaced take " << before
                  << ", then " << section << " in the section, then " << after << "\n";
        EXPECT_EQ(before, pitch) << "the start of the replaced take was not the source's";
        EXPECT_EQ(after, pitch) << "the end of the replaced take was not the source's";
        EXPECT_NE(section, pitch) << "the section sounded as the source did";
    }();

    // Stopping the demo stops everything it started and removes its run folder.
    EXPECT_EQ(slurp(d / "rc.txt"), "0\n");
    EXPECT_EQ(slurp(d / "after.txt"), "") << "a process of the run outlived it";
    EXPECT_EQ(slurp(d / "left.txt"), "") << "the run folder was left behind";
}

} // namespace
