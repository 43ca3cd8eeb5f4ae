// The real program's media paths under Xvfb: a track imported and exported through the native
// dialogs, and an imported track played and sought in the bottom player.
#include "media_probe.hpp"
#include "null_sink.hpp"
#include "program_session.hpp"
#include "quarn_desktop_lib/app.hpp"
#include "quarn_desktop_lib/generated_context.hpp"

#include "quarn_json/reader.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <set>
#include <utility>
#include <vector>

namespace {

using namespace quarn_desktop_test;
using quarn_test::TempDir;

} // namespace

// A real native dialog through the program: the page asks for "track:import" and "track:export"
// through the shell, the program's own GTK file choosers open, and a GTK module loaded into the
// program answers them as a user would (the WAV to import, then the folder and name to save
// to). The exported file is checked with the outside FLAC and SoX tools.
TEST(DesktopProgram, TrackExportThroughTheNativeSaveDialog) {
    TempDir dir;
    const std::string d = dir.path().string();
    const fs::path prof = dir.path() / "p";
    const fs::path out = dir.path() / "exports";
    fs::create_directories(out);
    // Other programs' files in the folder picked, however close their names come to a
    // temporary and however old: the export's sweep of its own leftovers leaves each as it is.
    const std::vector<std::string> theirs = {"thesis.docx.1b4e28ba-2fa1-41d2-883f-0016d3cca427.tmp",
                                             "photo.jpg.9c0e1d2a-3b4c-4d5e-8f60-718293a4b5c6.tmp",
                                             "Mix.flac.tmp", "download.part"};
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        std::ofstream(out / theirs[i]) << "theirs";
        if (i % 2 == 0)
            fs::last_write_time(out / theirs[i],
                                fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
    // One second of a stereo 48 kHz tone, made by SoX.
    const fs::path source = dir.path() / "Night Drive.wav";
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 '" + source.string() +
                           "' synth 1 sine 440 vol 0.5 2>/dev/null")
                              .c_str()),
              0);
    std::ofstream(dir.path() / "answers.txt") << source.string() << "\n"
                                              << (out / "Mix").string() << "\n";
    std::ofstream(dir.path() / "probe.js") << R"JS(
const gesture = (channel, args) =>
  window.__WEVO__.core.invoke('core_gesture', { channel, args });
const out = {};
try { out.imported = await gesture('track:import', [{ rightsAcknowledged: true }]); }
catch (e) { out.import_err = String(e); }
const id = out.imported?.data?.id;
if (id) {
  try { out.exported = await gesture('track:export', [id, { format: 'flac', bits: 16 }]); }
  catch (e) { out.export_err = String(e); }
}
return out;
)JS";
    const std::string script =
        probe_env(dir.path()) +
        "export GTK_MODULES=" QUARN_DIALOG_ANSWER_MODULE " QUARN_TEST_DIALOG_ANSWERS=" + d +
        "/answers.txt QUARN_TEST_DIALOG_SEEN=" + d + "/seen.txt\n" +
        start_until("--profile-dir=" + prof.string(), present(dir.path() / "probe.json"), 900) +
        stop(dir.path() / "rc.txt");
    const Outcome r = session(script, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    SCOPED_TRACE(r.err);
    const std::string probe_text = slurp(dir.path() / "probe.json");
    auto probe = probe_answer(probe_text);
    ASSERT_TRUE(probe) << probe.error();
    const auto& p = probe->as_object();

    // The import's open chooser, then the export's save chooser proposing the track's name.
    EXPECT_EQ(slurp(dir.path() / "seen.txt"),
              "open\tImport audio\t\nsave\tExport track\tNight Drive.flac\n");
    ASSERT_TRUE(p.contains("imported")) << probe_text;
    ASSERT_EQ(p.at("imported").at("ok"), quarn_json::Value(true)) << probe_text;
    EXPECT_EQ(p.at("imported").at("data").at("name"), quarn_json::Value("Night Drive"));
    ASSERT_TRUE(p.contains("exported")) << probe_text;
    const auto& exported = p.at("exported").as_object();
    ASSERT_EQ(exported.at("ok"), quarn_json::Value(true)) << probe_text;

    // The picked name had no extension: the format's is added, and nothing else of ours is left
    // there, while every other program's file is.
    const fs::path file = out / "Mix.flac";
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(out))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    auto expected = theirs;
    expected.push_back("Mix.flac");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    for (const auto& name : theirs)
        EXPECT_EQ(slurp(out / name), "theirs") << name;
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(exported.at("data").at("frames"), quarn_json::Value(48000));
    EXPECT_EQ(exported.at("data").at("bytes"), quarn_json::Value(fs::file_size(file)));
    const fs::path check = dir.path() / "check.txt";
    EXPECT_EQ(std::system(("flac -t -s '" + file.string() + "' 2>" + check.string()).c_str()), 0)
        << slurp(check);
    for (const auto& [option, wanted] : std::vector<std::pair<std::string, std::string>>{
             {"-r", "48000\n"}, {"-c", "2\n"}, {"-s", "48000\n"}}) {
        EXPECT_EQ(
            std::system(("soxi " + option + " '" + file.string() + "' >" + check.string()).c_str()),
            0);
        EXPECT_EQ(slurp(check), wanted) << "soxi " << option;
    }
    EXPECT_EQ(slurp(dir.path() / "rc.txt"), "0\n");
}

// The user's way to a take's sound in the real program: a WAV imported through the native open
// dialog, the Library screen, the track's Play button pressed, and the bottom player plays it
// from the Core through the scheme's loopback form and seeks in it. The button is pressed inside
// a real key press's handler (xdotool, repeated until the page is ready for it): a media element
// starts only with the user's activation, which a script's own click does not carry. With no
// sound server GStreamer's automatic sink falls back to a clocked fake sink.
TEST(DesktopProgram, AnImportedTrackPlaysAndSeeksInTheBottomPlayer) {
    if (!quarn_desktop_lib::generated::renderer_embedded())
        GTEST_SKIP() << "the renderer is not built; the stand-in page has no player";
    TempDir dir;
    const std::string d = dir.path().string();
    const fs::path prof = dir.path() / "p";
    const fs::path source = dir.path() / "Night Drive.wav";
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 '" + source.string() +
                           "' synth 20 sine 440 vol 0.5 2>/dev/null")
                              .c_str()),
              0);
    std::ofstream(dir.path() / "answers.txt") << source.string() << "\n";
    std::ofstream(dir.path() / "probe.js")
        << quarn_desktop_test::kMediaEvents << quarn_desktop_test::kAppear << R"JS(
const out = {};
// Where the probe is, so that a run that never finishes says where it stopped.
const began = performance.now();
// Each step's start, in ms from the road's: where a road that ran out of time spent it.
const step = (name) => { out.step = name; (out.stepsAt ??= {})[name] = Math.round(performance.now() - began); };
const road = async () => {
  step('import');
  out.imported = await window.__WEVO__.core.invoke('core_gesture',
    { channel: 'track:import', args: [{ rightsAcknowledged: true }] });
  const name = out.imported?.data?.name;
  step('library');
  const library = await appear(() => [...document.querySelectorAll('nav[aria-label="Main"] button')]
    .find((b) => b.textContent.includes('Library')));
  library.click();
  const play = await appear(() => document.querySelector(`button[aria-label="Play ${name}"]`));
  step('key press');
  const audio = await new Promise((resolve) => {
    const onKey = (e) => {
      if (e.key !== 'F8' || !e.isTrusted) return;
      window.removeEventListener('keydown', onKey, true);
      play.click();
      const a = [...document.querySelectorAll('audio')].find((el) => el.src.includes('quarn-track'));
      resolve({ a, playing: once(a, 'playing') });
    };
    window.addEventListener('keydown', onKey, true);
  });
  const a = audio.a;
  out.media = () => ({ readyState: a.readyState, networkState: a.networkState, time: a.currentTime,
                       paused: a.paused });
  step('playing');
  await audio.playing;
  out.playing = true;
  out.src = a.currentSrc;
  const start = a.currentTime;
  step('advancing');
  out.advanced = (await past(a, start + 0.2)) - start;
  step('seeking');
  const seeked = once(a, 'seeked');
  a.currentTime = 15;
  await seeked;
  out.seekedTo = a.currentTime;
  step('advancing after the seek');
  out.advancedAfterSeek = (await past(a, 15.2)) - 15;
  out.duration = a.duration;
  step('transport');
  out.transport = await appear(() =>
    document.querySelector(`footer[aria-label="Player"] button[aria-label="Pause ${name}"]`))
    .then((b) => b.getAttribute('aria-label'));
  out.errorShown = /could not be played|couldn't start/.test(document.body.innerText);
  delete out.step;
};
try {
  // Well inside the test's bound, so that a stalled step is reported rather than cut off.
  await Promise.race([road(), new Promise((_, no) => setTimeout(() => no(new Error('no answer in 80 s')), 80000))]);
} catch (e) {
  out.error = String(e);
}
if (typeof out.media === 'function') out.media = out.media();
return out;
)JS";
    const fs::path picture = dir.path() / "playing.png";
    const std::string script =
        probe_env(dir.path()) + "export VEXLO_TEST_PROBE_SNAPSHOT=" + picture.string() +
        " GTK_MODULES=" QUARN_DIALOG_ANSWER_MODULE " QUARN_TEST_DIALOG_ANSWERS=" + d +
        "/answers.txt PULSE_SERVER=unix:/nonexistent JACK_NO_START_SERVER=1\n" +
        start_until(
            "--profile-dir=" + prof.string(),
            "{ xdotool search --onlyvisible --name Quarn windowfocus key F8 >/dev/null 2>&1; " +
                present(dir.path() / "probe.json") + " && " + present(picture) + "; }",
            1000) +
        stop(dir.path() / "rc.txt");
    const Outcome r = session(script, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    SCOPED_TRACE(r.err);
    const std::string probe_text = slurp(dir.path() / "probe.json");
    auto probe = probe_answer(probe_text);
    ASSERT_TRUE(probe) << probe.error() << "; picture "
                       << (fs::exists(picture) ? "saved" : "missing");
    const auto& p = probe->as_object();
    ASSERT_FALSE(p.contains("error")) << probe_text;
    ASSERT_EQ(p.at("imported").at("ok"), quarn_json::Value(true)) << probe_text;
    const std::string id(p.at("imported").at("data").at("id").as_string());
    EXPECT_EQ(p.at("playing"), quarn_json::Value(true)) << probe_text;
    EXPECT_TRUE(
        p.at("src").as_string().starts_with("http://quarn-track.localhost/" + id + "?load="))
        << probe_text;
    EXPECT_GT(p.at("advanced").to_number<double>(), 0.2) << probe_text;
    EXPECT_NEAR(p.at("duration").to_number<double>(), 20.0, 0.01) << probe_text;
    // Read once the seek has finished, while playback goes on: on a loaded machine a little
    // past 15 s, but nowhere near the start or the end.
    EXPECT_GE(p.at("seekedTo").to_number<double>(), 14.9) << probe_text;
    EXPECT_LT(p.at("seekedTo").to_number<double>(), 17.0) << probe_text;
    EXPECT_GT(p.at("advancedAfterSeek").to_number<double>(), 0.2) << probe_text;
    EXPECT_EQ(p.at("transport"), quarn_json::Value("Pause Night Drive"));
    EXPECT_EQ(p.at("errorShown"), quarn_json::Value(false));
    EXPECT_EQ(slurp(dir.path() / "rc.txt"), "0\n");

    // The window while the track plays: a real picture, kept with the test's output.
    png_image img{};
    img.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&img, picture.c_str()));
    img.format = PNG_FORMAT_RGB;
    std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(img));
    ASSERT_TRUE(png_image_finish_read(&img, nullptr, px.data(), 0, nullptr));
    std::set<std::uint32_t> colours;
    for (std::size_t i = 0; i + 2 < px.size(); i += 3)
        colours.insert(px[i] << 16 | px[i + 1] << 8 | px[i + 2]);
    EXPECT_GT(colours.size(), 8u);
    fs::copy_file(picture, fs::path(QUARN_E2E_OUT) / "desktop-imported-playing.png",
                  fs::copy_options::overwrite_existing);
}

// A track's stems played in the real program as the user plays them: a WAV imported through the
// native open dialog, split by the test separator (the fake sidecar, a pack of the profile), the
// track's drawer opened from Library, and "Play stems" pressed (inside a real key press) after the
// set has sat loaded for a while, as a user reads it first. The sound goes to a PulseAudio null
// sink of the test's own, whose monitor is recorded: WebKitGTK held an element that had sat loaded
// and paused silent for about as long as it had sat, so the stems started only seconds after the
// press, showing Pause at 0:00.
TEST(DesktopProgram, SplitStemsAreHeardAtOnceWhenPlayIsPressed) {
    if (!quarn_desktop_lib::generated::renderer_embedded())
        GTEST_SKIP() << "the renderer is not built; the stand-in page has no stems";
    if (!null_sink_tools())
        GTEST_FAIL() << "pulseaudio and parec are missing: run scripts/install-deps";
    TempDir dir;
    const std::string d = dir.path().string();
    const fs::path prof = dir.path() / "p";
    const fs::path source = dir.path() / "Porch Blues.wav";
    // Noise, not a tone: the test separator's stems are the source scaled, and four copies of one
    // sine started a few milliseconds apart can all but cancel in the sink, where noise cannot.
    ASSERT_EQ(std::system(("sox -n -r 48000 -c 2 -b 16 '" + source.string() +
                           "' synth 20 whitenoise vol 0.5 2>/dev/null")
                              .c_str()),
              0);
    std::ofstream(dir.path() / "answers.txt") << source.string() << "\n";
    // The test separator, installed and active in the profile.
    const fs::path pack = prof / "Quarn" / "plugins" / "vx.test.stems";
    fs::create_directories(pack / "1.0.0" / "bin");
    std::ofstream(pack / "1.0.0" / "manifest.json")
        << R"({"id":"vx.test.stems","name":"Test separator","version":"1.0.0","kind":"processor",)"
           R"("hostMinVersion":")"
        << quarn_desktop_lib::Quarn::version()
        << R"(","platforms":["linux"],"capabilities":["stem-split"],"assets":[],"license":"MIT",)"
           R"("author":{"name":"Quarn tests"},)"
           R"("executable":{"bin":"bin/fake","args":["--separator","ok"]}})";
    fs::create_symlink(QUARN_FAKE_SIDECAR, pack / "1.0.0" / "bin" / "fake");
    std::ofstream(pack / "current.txt") << "1.0.0\n";
    std::ofstream(dir.path() / "probe.js") << quarn_desktop_test::kAppear << R"JS(
const out = {};
const g = window.__QUARN_CORE__;
const call = async (channel, args = []) => (await fetch(g.url + '/v1/ipc/' + channel, {
  method: 'POST', headers: { authorization: 'Bearer ' + g.token, 'content-type': 'application/json' },
  body: JSON.stringify(args) })).json();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (what) => { for (;;) { const v = await what(); if (v) return v; await sleep(200); } };
const began = performance.now();
// Each step's start, in ms from the road's: where a road that ran out of time spent it.
const step = (name) => { out.step = name; (out.stepsAt ??= {})[name] = Math.round(performance.now() - began); };
const road = async () => {
  step('import');
  out.imported = await window.__WEVO__.core.invoke('core_gesture',
    { channel: 'track:import', args: [{ rightsAcknowledged: true }] });
  const id = out.imported?.data?.id;
  const name = out.imported?.data?.name;
  step('separator');
  await until(async () => (await call('stems:snapshot')).data?.providers?.some((p) => p.ready));
  step('split');
  out.split = (await call('stems:split', [id, 'vx.test.stems'])).ok;
  await until(async () => (await call('stems:track', [id])).data?.sets?.length > 0);
  step('drawer');
  (await appear(() => [...document.querySelectorAll('nav[aria-label="Main"] button')]
    .find((b) => b.textContent.includes('Library')))).click();
  (await appear(() => document.querySelector(`button[aria-label="Show details for ${name}"]`))).click();
  const play = await appear(() => {
    const b = document.querySelector('button[aria-label="Play stems"]');
    return b && !b.disabled ? b : null;
  });
  const holder = play.closest('[role="dialog"]') ?? document;
  const stems = () => [...holder.querySelectorAll('audio')].filter((a) => a.src.includes('quarn-stem'));
  out.stems = stems().length;
  // The set sits loaded, as it does while the user looks at it: long enough that a start held for
  // as long as the set sat stands far apart from one made at the press, however loaded the machine.
  out.satMs = 10000;
  await sleep(out.satMs);
  step('key press');
  const pressed = await new Promise((resolve) => {
    const onKey = (e) => {
      if (e.key !== 'F8' || !e.isTrusted) return;
      window.removeEventListener('keydown', onKey, true);
      play.click();
      resolve(performance.now());
    };
    window.addEventListener('keydown', onKey, true);
  });
  step('started');
  await until(() => (stems().length === 4 && stems().every((a) => a.currentTime > 0.05)) || null);
  out.startedMs = Math.round(performance.now() - pressed);
  out.shown = document.querySelector('button[aria-label="Pause stems"]') ? 'Pause stems' : null;
  await sleep(2000);
  out.times = stems().map((a) => a.currentTime);
  document.querySelector('button[aria-label="Pause stems"]')?.click();
  delete out.step;
};
try {
  await Promise.race([road(), new Promise((_, no) => setTimeout(() => no(new Error('no answer in 80 s')), 80000))]);
} catch (e) {
  out.error = String(e);
}
return out;
)JS";
    const fs::path raw = dir.path() / "heard.raw";
    const std::string script =
        probe_env(dir.path()) +
        "export GTK_MODULES=" QUARN_DIALOG_ANSWER_MODULE " QUARN_TEST_DIALOG_ANSWERS=" + d +
        "/answers.txt\n" + null_sink_start(dir.path(), raw) +
        start_until("--profile-dir=" + prof.string(),
                    "{ xdotool search --onlyvisible --name Quarn windowfocus key F8 >/dev/null "
                    "2>&1; " +
                        present(dir.path() / "probe.json") + "; }",
                    1000) +
        stop(dir.path() / "rc.txt") + null_sink_stop();
    const Outcome r = session(script, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    SCOPED_TRACE(r.err);
    const std::string probe_text = slurp(dir.path() / "probe.json");
    std::cerr << "probe: " << probe_text << "\n";
    auto probe = probe_answer(probe_text);
    ASSERT_TRUE(probe) << probe.error();
    const auto& p = probe->as_object();
    ASSERT_FALSE(p.contains("error")) << probe_text;
    EXPECT_EQ(p.at("split"), quarn_json::Value(true)) << probe_text;
    EXPECT_EQ(p.at("stems"), quarn_json::Value(4)) << probe_text;
    EXPECT_EQ(p.at("shown"), quarn_json::Value("Pause stems")) << probe_text;
    // Every stem moves soon after the press; before, the press waited about as long as the set had
    // sat loaded. Half that time tells the two apart with room for a slow machine.
    EXPECT_LT(p.at("startedMs").to_number<double>(), p.at("satMs").to_number<double>() / 2)
        << probe_text;
    // ... and play on (two seconds later each is well past its start).
    for (const auto& t : p.at("times").as_array())
        EXPECT_GT(t.to_number<double>(), 0.5) << probe_text;
    // The sink heard them: far above silence, for about as long as they played (two
    // seconds once every stem had moved). Counted in tenths of a second: the rest of the
    // recording is the program starting, importing, splitting and waiting, as long as the
    // machine makes it, and a level over the whole would fall with it.
    const Recording heard = Recording::read(raw);
    ASSERT_GT(heard.seconds(), 1.0) << slurp(dir.path() / "pulse.log");
    const auto tenths = heard.tenths(0, heard.seconds(), -40);
    EXPECT_GE(tenths.loud, 10) << "the stems were not heard: " << tenths.loud
                               << " tenths above -40 dBFS in " << heard.seconds()
                               << " s, the loudest at " << tenths.loudest << " dBFS";
    EXPECT_EQ(slurp(dir.path() / "rc.txt"), "0\n");
}
