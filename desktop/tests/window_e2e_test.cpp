// The main window's behaviour under Xvfb and a private D-Bus session, through the real shell:
// media fetched through the scheme from a stand-in Core route (206 with a range), a take, a stem
// and a probe sound played and a take sought in audio elements through the schemes' loopback form
// (with no sound server, GStreamer's automatic audio sink falls back to a clocked fake sink), a
// take whose later part is held back left to wait by the page's stall watchdog,
// confirmations answered in the real dialog, the menu's zoom items and labels, and recipe and drop
// events reaching the page.
#include "media_probe.hpp"
#include "probe_answer.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/child.hpp"
#include "quarn_test/temp_dir.hpp"
#include "quarn_test/wav.hpp"

#include "vexlo_shell_test/media_stub.hpp"
#include "x_session.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

using quarn_test::TempDir;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct Run {
    quarn_json::Value out;
    std::string err;
};

// Runs the probe program with one scenario; `probe_js` is run in the page after its first load.
// `extra_env` is put before the program as NAME=value words.
Run probe(const TempDir& dir, const std::string& mode, const std::string& arg,
          const std::string& probe_js = "", const std::string& extra_env = "", int timeout_s = 90) {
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
std::string wav(std::uint32_t frames) {
    return quarn_test::wav::file({quarn_test::wav::kPcm, 1, 8000, 16},
                                 std::string(std::size_t{frames} * 2, '\0'));
}

// The Core's track route as a stand-in: whole file or one byte range, as the Core answers.
std::string track_route(const std::string& audio, const std::string& request) {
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

const char* kMediaProbe = R"JS(
const out = {};
const r = await fetch('quarn-track://TRACK-1', { headers: { Range: 'bytes=0-1023' } });
const body = await r.arrayBuffer();
out.status = r.status;
out.contentRange = r.headers.get('content-range');
out.acceptRanges = r.headers.get('accept-ranges');
out.contentType = r.headers.get('content-type');
out.internal = r.headers.get('x-internal');
out.length = body.byteLength;
const miss = await fetch('quarn-stem://TRACK-1/only-one-segment');
out.stemStatus = miss.status;
return out;
)JS";

// Two takes loaded by audio elements in the loopback form, the second while the shell's main
// thread is held busy (until the Core has been asked for it); the first lets the web view answer
// the proxy's challenge, which it does on the main thread once.
const char* kBusyProbe = R"JS(
const load = (id) => new Promise((resolve) => {
  const a = document.createElement('audio');
  a.preload = 'auto';
  a.addEventListener('loadedmetadata', () => resolve({ duration: a.duration }), { once: true });
  a.addEventListener('error', () => resolve({ error: a.error ? a.error.code : '?' }), { once: true });
  a.src = window.__WEVO__.core.convertFileSrc(id, 'quarn-track');
  document.body.appendChild(a);
});
const first = await load('TRACK-1');
const holding = await window.webkit.messageHandlers.holdMain.postMessage('');
const held = await load('TRACK-2');
return { first, holding, held };
)JS";

// Plays a take, a stem and a probe sound the way the renderer writes their addresses (the form
// taken from the shell's convertFileSrc), waiting on the media events alone; the take is sought
// far past what its first answer carried. Everything is left playing for the picture. Each step
// is posted to the probe program, which writes it with its time to its trace.
const char* kPlaybackProbe = R"JS(
const step = (what) => window.webkit?.messageHandlers?.probeStep?.postMessage(what);
step('script started');
const at = (a) => {
  const b = a.buffered.length ? a.buffered.end(a.buffered.length - 1).toFixed(2) : '-';
  return `${a.currentTime.toFixed(2)} s, buffered to ${b}, ready ${a.readyState}, network ${a.networkState}`;
};
document.body.style.color = '#ddd';
const out = { converted: window.__WEVO__.core.convertFileSrc('probe', 'quarn-track') };
const m = /^([a-z][a-z0-9+.-]*):\/\/quarn-track\.localhost\//i.exec(out.converted);
out.form = m ? 'localhost' : 'scheme';
const url = (scheme, path) =>
  m ? `${m[1].toLowerCase()}://${scheme}.localhost/${path}` : `${scheme}://${path}`;
// All three are started at once, as the probe runs with the user's activation of the page and
// a later start without it would be refused (NotAllowedError), as it is for a page that plays
// without a click.
const start = (label, src) => {
  const row = document.createElement('p');
  row.textContent = label + ' ';
  const a = document.createElement('audio');
  a.controls = true;
  row.appendChild(a);
  document.body.appendChild(row);
  const playing = once(a, 'playing');
  // What the element does while the script waits on it.
  for (const name of ['waiting', 'stalled', 'suspend', 'pause', 'ended', 'error'])
    a.addEventListener(name, () => step(`${label} ${name} at ${at(a)}`));
  a.src = src;
  return { a, row, src, playing, played: a.play() };
};
const follow = async ({ a, row, src, playing, played }, seekTo) => {
  const r = { src };
  try {
    await played;
    step(`${row.firstChild.data}play() resolved at ${at(a)}`);
    await playing;
    step(`${row.firstChild.data}playing at ${at(a)}`);
    r.playing = true;
    const start = a.currentTime;
    r.advanced = (await past(a, start + 0.2)) - start;
    step(`${row.firstChild.data}advanced to ${at(a)}`);
    if (seekTo !== undefined) {
      const seeked = once(a, 'seeked');
      a.currentTime = seekTo;
      step(`${row.firstChild.data}seeking to ${seekTo}`);
      await seeked;
      step(`${row.firstChild.data}seeked at ${at(a)}`);
      r.seekedTo = a.currentTime;
      r.advancedAfterSeek = (await past(a, seekTo + 0.2)) - seekTo;
      step(`${row.firstChild.data}advanced after the seek to ${at(a)}`);
    }
    r.duration = a.duration;
    row.append(` playing at ${a.currentTime.toFixed(1)} s`);
  } catch (e) {
    r.error = String(e);
    step(`${row.firstChild.data}failed: ${r.error}`);
  }
  return r;
};
const take = start('take', url('quarn-track', 'TAKE-1?load=1'));
const stem = start('stem', url('quarn-stem', 'TAKE-1/set-1/vocals'));
const probe = start('probe sound', url('quarn-probe', 'source'));
out.take = await follow(take, 540);
out.stem = await follow(stem);
out.probe = await follow(probe);
step('script done');
return out;
)JS";

// The Core's routes as a stand-in for playback: a ten-minute take each of whose answers stops
// after 256 KiB of its body and stays open, as a slow disk or link would leave it (so what lies
// further than that from where an answer began can only come by another range request), and a
// stem and a probe sound, each answered whole.
constexpr std::size_t kTakeSlice = 256 * 1024;
vexlo_test::MediaStub::Reply playback_route(const std::string& take, const std::string& short_wav,
                                            const std::string& request) {
    if (request.starts_with("GET /v1/media/track/take-1 ")) {
        std::string answer = track_route(take, request);
        const std::size_t body = answer.find("\r\n\r\n") + 4;
        if (answer.size() - body <= kTakeSlice) return {answer, false};
        answer.resize(body + kTakeSlice);
        return {answer, true};
    }
    if (request.starts_with("GET /v1/media/stem/take-1/set-1/vocals ") ||
        request.starts_with("GET /v1/media/probe/source "))
        return {track_route(short_wav, request), false};
    return {"HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n", false};
}

// A take of 20 s of 44.1 kHz stereo (3.5 MB) whose answers stop at its first MiB: what lies
// further is sent only once the page has fetched the probe sound "release". Every answer after
// that is whole.
constexpr std::size_t kHeldFrom = 1024 * 1024;

class HeldTake {
public:
    explicit HeldTake(std::string take) : take_(std::move(take)) {}
    vexlo_test::MediaStub::Reply reply(const std::string& request) {
        if (request.starts_with("GET /v1/media/probe/release ")) {
            release();
            return {"HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", false};
        }
        if (!request.starts_with("GET /v1/media/track/held-1 "))
            return {"HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\n\r\n", false};
        std::string answer = track_route(take_, request);
        {
            std::lock_guard lock(mutex_);
            if (released_) return {answer, false};
        }
        // The engine asks again by range from where the first answer stood still: that answer
        // waits too.
        const std::size_t body = answer.find("\r\n\r\n") + 4;
        std::size_t from = 0;
        if (const auto at = answer.find("content-range: bytes "); at != std::string::npos)
            from = std::stoul(answer.substr(at + 21));
        const std::size_t now = from >= kHeldFrom ? 0 : kHeldFrom - from;
        if (answer.size() - body <= now) return {answer, false};
        std::string rest = answer.substr(body + now);
        answer.resize(body + now);
        return {answer, false, [this, rest = std::move(rest)] {
                    std::unique_lock lock(mutex_);
                    changed_.wait_for(lock, std::chrono::seconds(120), [&] { return released_; });
                    return rest;
                }};
    }

    // Also by the test once the page is done, so that no held answer outlasts it.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }

private:
    std::string take_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
};

// The page's stall watchdog as its bundle has it: the module's TypeScript turned into JavaScript
// by the renderer's own compiler, its exports made plain declarations of the probe's script.
std::string watchdog_script() {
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

// Plays the held take with the watchdog looking at it as the page's players do, and reloading
// it as they do when it answers so; holds the take's rest back for longer than the watchdog's
// stall time after the element ran dry, then lets it come. Every event and step goes to the log.
const char* kHeldProbe = R"JS(
const out = { log: [], reloads: [] };
const t0 = performance.now();
const m = /^([a-z][a-z0-9+.-]*):\/\/quarn-track\.localhost\//i.exec(
  window.__WEVO__.core.convertFileSrc('x', 'quarn-track'));
const url = (scheme, path) =>
  m ? `${m[1].toLowerCase()}://${scheme}.localhost/${path}` : `${scheme}://${path}`;
const a = document.createElement('audio');
a.preload = 'auto';
document.body.appendChild(a);
const state = () => {
  const b = [];
  for (let i = 0; i < a.buffered.length; i++)
    b.push(`${a.buffered.start(i).toFixed(2)}-${a.buffered.end(i).toFixed(2)}`);
  return `${a.currentTime.toFixed(2)} s, ready ${a.readyState}, paused ${a.paused}, buffered ${b.join(' ') || '-'}`;
};
const note = (what) => out.log.push(`${((performance.now() - t0) / 1000).toFixed(2)} ${what}: ${state()}`);
for (const name of ['loadstart', 'loadedmetadata', 'playing', 'waiting', 'stalled', 'pause', 'seeked', 'ended', 'error'])
  a.addEventListener(name, () => note(name));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Whether `ok` came true within `ms`, looked at every 50 ms.
const within = async (ms, ok) => {
  const end = performance.now() + ms;
  while (!ok()) {
    if (performance.now() > end) return false;
    await sleep(50);
  }
  return true;
};
let load = 1;
a.src = url('quarn-track', `held-1?load=${load}`);
const dog = new StallWatchdog();
const timer = setInterval(() => {
  const act = dog.check(a, true, performance.now());
  if (act.kind === 'recover') {
    note(`reload at ${act.atSec.toFixed(2)}`);
    out.reloads.push(act.atSec);
    const at = act.atSec;
    load += 1;
    a.src = url('quarn-track', `held-1?load=${load}`);
    a.addEventListener('loadedmetadata', () => { a.currentTime = at; }, { once: true });
    a.load();
    a.play().catch((e) => { out.replayError = String(e); });
  } else if (act.kind === 'give-up') {
    note('give up');
    out.gaveUp = true;
  }
}, 250);
try {
  await a.play();
} catch (e) {
  out.playError = String(e);
  clearInterval(timer);
  return out;
}
// Played up to the held bytes, the engine waits for data there.
out.ranDry = await within(60000, () => a.currentTime > 1 && a.readyState < 3);
note('ran dry');
if (out.ranDry) {
  out.ranDryAt = a.currentTime;
  // Longer than the watchdog's stall: what is missing keeps it from acting.
  await sleep(STALL_MS + 2000);
  out.stillDry = a.readyState < 3 && a.currentTime < out.ranDryAt + 0.5;
  out.wholeWhileHeld = wholeBuffered(a);
  out.reloadsWhileHeld = out.reloads.length;
  await fetch(url('quarn-probe', 'release'));
  note('released');
  out.whole = await within(30000, () => wholeBuffered(a));
  note('whole');
  out.wentOn = await within(30000, () => a.ended || a.currentTime > out.ranDryAt + 2);
  note('done');
}
clearInterval(timer);
a.pause();
return out;
)JS";

const char* kRecipeProbe = R"JS(
const inv = window.__WEVO__.core.invoke;
const recipes = [];
const drops = [];
await window.__WEVO__.event.listen('import:drop', (e) => drops.push(e.payload));
await new Promise((resolve) => {
  window.__WEVO__.event.listen('recipe:open', async () => {
    recipes.push(await inv('recipe_open_take'));
    recipes.push(await inv('recipe_open_take'));
    if (recipes.filter((r) => r !== null).length >= 2) resolve();
  });
});
let refused = null;
try { await inv('secret_has', { name: 'x' }); } catch (e) { refused = e; }
const notGesture = await inv('core_gesture', { channel: 'queue:snapshot', args: [] });
const noCore = await inv('core_gesture', { channel: 'feedback:open', args: ['bug', false] });
return { recipes, drops, refused, notGesture, noCore };
)JS";

} // namespace

TEST(WindowMedia, RangeRequestThroughTheSchemeIsAnswered206FromTheCoreRoute) {
    const std::string audio = wav(8000);
    vexlo_test::MediaStub core([&](const std::string& req) { return track_route(audio, req); });
    TempDir dir;
    auto run = probe(dir, "media", core.url(), kMediaProbe);
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
    const auto& o = run.out.as_object();
    EXPECT_EQ(o.at("status"), quarn_json::Value(206)) << quarn_json::to_string(run.out);
    EXPECT_EQ(o.at("contentRange"),
              quarn_json::Value("bytes 0-1023/" + std::to_string(audio.size())));
    EXPECT_EQ(o.at("acceptRanges"), quarn_json::Value("bytes"));
    EXPECT_EQ(o.at("contentType"), quarn_json::Value("audio/wav"));
    EXPECT_TRUE(o.at("internal").is_null()) << "only the listed headers reach the page";
    EXPECT_EQ(o.at("length"), quarn_json::Value(1024));
    EXPECT_EQ(o.at("stemStatus"), quarn_json::Value(404));

    const auto requests = core.requests();
    ASSERT_FALSE(requests.empty());
    ASSERT_EQ(requests.size(), 1u) << "the stem request had no route and never reached the Core";
    for (const auto& req : requests) {
        EXPECT_TRUE(req.starts_with("GET /v1/media/track/track-1 ")) << req;
        EXPECT_NE(req.find("Bearer probe-token"), std::string::npos) << req;
    }
    EXPECT_NE(requests.front().find("Range: bytes=0-1023\r\n"), std::string::npos)
        << requests.front();
}

// A playing element asks again by range whenever its source has run low; that request must not
// wait for a busy window, or the element runs out of data.
TEST(WindowMedia, AnElementLoadsWhileTheMainThreadIsBusy) {
    const std::string audio = wav(8000);
    TempDir dir;
    const fs::path asked = dir.path() / "core-asked";
    vexlo_test::MediaStub core([&](const std::string& req) {
        if (req.starts_with("GET /v1/media/track/track-2 ")) std::ofstream(asked) << "asked";
        return track_route(audio, req);
    });
    auto run = probe(dir, "media-busy", core.url(), kBusyProbe,
                     "WINDOW_PROBE_CORE_ASKED=" + asked.string());
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
    const auto& o = run.out.as_object();
    const std::string text = quarn_json::to_string(run.out);
    EXPECT_EQ(quarn_json::to_string(o.at("first")), R"({"duration":1})") << text;
    EXPECT_EQ(o.at("holding"), quarn_json::Value("holding")) << text;
    ASSERT_TRUE(o.contains("heldUntilAsked")) << text;
    EXPECT_EQ(o.at("heldUntilAsked"), quarn_json::Value(true))
        << "the element's request waited for the main thread\n"
        << text;
    EXPECT_EQ(quarn_json::to_string(o.at("held")), R"({"duration":1})") << text;
}

// An element that waits, not paused, for the last of a take longer than the page's stall
// watchdog's bound is no stall to it while data is missing: not reloaded, it plays on once the
// rest comes (should the engine stall then with everything at hand, the watchdog reloads it, and
// it plays on all the same).
TEST(WindowMedia, AnElementWaitingForItsDataIsLeftToWaitByTheStallWatchdog) {
    // 20 s of 44.1 kHz stereo 16-bit silence, over 2 MiB.
    const std::string take = quarn_test::wav::file({quarn_test::wav::kPcm, 2, 44100, 16},
                                                   std::string(std::size_t{44100} * 20 * 4, '\0'));
    HeldTake held(take);
    vexlo_test::MediaStub core(
        vexlo_test::MediaStub::Replies([&](const std::string& req) { return held.reply(req); }));
    TempDir dir;
    auto run = probe(dir, "media", core.url(),
                     std::string(quarn_desktop_test::kMediaEvents) + watchdog_script() + kHeldProbe,
                     "PULSE_SERVER=unix:/nonexistent JACK_NO_START_SERVER=1", 150);
    held.release();
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
    const auto& o = run.out.as_object();
    const std::string text = quarn_json::to_string(run.out);
    const auto is = [&](const char* key, const quarn_json::Value& v) {
        return o.contains(key) && o.at(key) == v;
    };
    EXPECT_FALSE(o.contains("playError")) << text;
    EXPECT_FALSE(o.contains("replayError")) << text;
    ASSERT_TRUE(is("ranDry", quarn_json::Value(true))) << "the element never ran dry\n" << text;
    EXPECT_TRUE(is("stillDry", quarn_json::Value(true)))
        << "the element had data ahead while the rest was held\n"
        << text;
    EXPECT_TRUE(is("wholeWhileHeld", quarn_json::Value(false))) << text;
    EXPECT_TRUE(is("reloadsWhileHeld", quarn_json::Value(0))) << text;
    EXPECT_TRUE(is("whole", quarn_json::Value(true))) << text;
    EXPECT_TRUE(is("wentOn", quarn_json::Value(true))) << text;
    EXPECT_FALSE(o.contains("gaveUp")) << text;
}

TEST(WindowPlayback, ATakeAStemAndAProbeSoundPlayAndTheTakeSeeksByRange) {
    const std::string take = wav(8000 * 600);
    const std::string short_wav = wav(8000 * 180); // still playing when the take is done
    vexlo_test::MediaStub core(vexlo_test::MediaStub::Replies(
        [&](const std::string& req) { return playback_route(take, short_wav, req); }));
    TempDir dir;
    const fs::path picture = dir.path() / "playing.png";
    // No sound server: GStreamer's automatic sink tries the real ones, then plays into a clocked
    // fake sink, so positions advance in real time.
    auto run = probe(dir, "playback", core.url(),
                     std::string(quarn_desktop_test::kMediaEvents) + kPlaybackProbe,
                     "PULSE_SERVER=unix:/nonexistent JACK_NO_START_SERVER=1 "
                     "VEXLO_TEST_PROBE_SNAPSHOT=" +
                         picture.string());
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
    const auto& o = run.out.as_object();
    const std::string text = quarn_json::to_string(run.out);
    EXPECT_EQ(o.at("converted"), quarn_json::Value("http://quarn-track.localhost/probe"));
    EXPECT_EQ(o.at("form"), quarn_json::Value("localhost"));
    for (const char* name : {"take", "stem", "probe"}) {
        const auto& r = o.at(name).as_object();
        EXPECT_FALSE(r.contains("error")) << name << ": " << text;
        EXPECT_EQ(r.contains("playing") ? r.at("playing") : quarn_json::Value(false),
                  quarn_json::Value(true))
            << name << ": " << text;
        EXPECT_GT(r.contains("advanced") ? r.at("advanced").to_number<double>() : 0.0, 0.2)
            << name << ": " << text;
    }
    const auto& t = o.at("take").as_object();
    EXPECT_EQ(t.at("src"), quarn_json::Value("http://quarn-track.localhost/TAKE-1?load=1"));
    EXPECT_NEAR(t.contains("duration") ? t.at("duration").to_number<double>() : 0.0, 600.0, 0.01);
    // Read once the seek has finished, while playback goes on: on a loaded machine a little
    // past 540 s, but nowhere near the start or the end.
    const double seeked_to = t.contains("seekedTo") ? t.at("seekedTo").to_number<double>() : 0.0;
    EXPECT_GE(seeked_to, 539.9) << text;
    EXPECT_LT(seeked_to, 542.0) << text;
    EXPECT_GT(t.contains("advancedAfterSeek") ? t.at("advancedAfterSeek").to_number<double>() : 0.0,
              0.2)
        << text;

    // On the Core's side: the three routes, every request with the session token (which no
    // address carries), and the take's bytes past its first answer asked for by range.
    bool stem = false, probe_sound = false, ranged_past_cut = false;
    std::string lines; // what the Core was asked, for the messages
    for (const auto& req : core.requests()) {
        lines += req.substr(0, req.find("\r\n\r\n")) + "\n--\n";
        EXPECT_NE(req.find("Bearer probe-token\r\n"), std::string::npos) << req;
        const std::string line = req.substr(0, req.find("\r\n"));
        EXPECT_EQ(line.find("probe-token"), std::string::npos) << line;
        stem = stem || line == "GET /v1/media/stem/take-1/set-1/vocals HTTP/1.1";
        probe_sound = probe_sound || line == "GET /v1/media/probe/source HTTP/1.1";
        const auto at = req.find("\r\nRange: bytes=");
        if (line == "GET /v1/media/track/take-1 HTTP/1.1" && at != std::string::npos)
            ranged_past_cut = ranged_past_cut || std::stoull(req.substr(at + 15)) >= kTakeSlice;
    }
    EXPECT_TRUE(stem);
    EXPECT_TRUE(probe_sound);
    EXPECT_TRUE(ranged_past_cut) << "no range request for the take's bytes past its first answer\n"
                                 << lines << text;

    ASSERT_TRUE(fs::exists(picture)) << "no picture of the playing window";
    EXPECT_GT(fs::file_size(picture), 1000u);
    fs::copy_file(picture, fs::path(QUARN_E2E_OUT) / "window-playback.png",
                  fs::copy_options::overwrite_existing);
}

TEST(WindowConfirm, TheButtonPressedDecidesEvenWhenLabelsAreEqualAndPairingAsks) {
    TempDir dir;
    auto run = probe(dir, "confirm", "");
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object());
    const auto& reports = run.out.as_object().at("reports").as_array();
    ASSERT_EQ(reports.size(), 5u) << quarn_json::to_string(run.out);
    const char* want[] = {
        R"({"outcome":"cancelled"})",       // the cancel button, labelled "OK"
        R"({"outcome":"done","choice":1})", // the accept button, also labelled "OK"
        R"({"outcome":"cancelled"})",       // Enter right after a security confirm opens
        R"({"outcome":"cancelled"})",       // closed with the window's close button
        R"({"outcome":"done","choice":1})", // its accept button
    };
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_EQ(quarn_json::to_string(reports[i]), want[i]) << i;
    // Pairing: "Allow" answers yes; closing the box and "Not now" answer no.
    EXPECT_EQ(run.out.as_object().at("pairing"), quarn_json::parse("[true,false,false]").value());
    for (const auto& e : run.out.as_object().at("envelopes").as_array())
        EXPECT_EQ(quarn_json::to_string(e), R"({"ok":true,"data":null})");
}

TEST(WindowDialogs, FileDialogsReportCancelPathsAndProposedNames) {
    TempDir dir;
    std::ofstream(dir.path() / "a.wav") << "RIFF";
    std::ofstream(dir.path() / "\xff.wav") << "RIFF";
    auto run = probe(dir, "dialogs", dir.path().string());
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
    const auto& o = run.out.as_object();
    const std::string d = dir.path().string();
    const auto want = quarn_json::parse(R"([{"outcome":"cancelled"},{"outcome":"done","paths":[")" +
                                        d + R"(/a.wav"]},)" + R"({"outcome":"done","paths":[")" +
                                        d + "/\xEF\xBF\xBD.wav" + R"("]},)" +
                                        R"({"outcome":"done","paths":[")" + d + R"(/out.wav"]}])");
    ASSERT_TRUE(want);
    EXPECT_EQ(o.at("reports"), *want) << quarn_json::to_string(o.at("reports"));
    EXPECT_EQ(o.at("proposed"), quarn_json::Value("take.wav"));
}

// A folder chooser given no folder opens where Open can be pressed at once, and a save dialog
// starts there too: in the music folder when the user has one, else in the home folder.
TEST(WindowDialogs, AFolderChooserOpensWhereOpenCanBePressed) {
    for (const bool music : {true, false}) {
        SCOPED_TRACE(music ? "with a music folder" : "without one");
        TempDir dir;
        const fs::path want = music ? dir.path() / "Music" : dir.path();
        if (music) {
            fs::create_directories(dir.path() / "config");
            fs::create_directories(want);
            std::ofstream(dir.path() / "config" / "user-dirs.dirs")
                << "XDG_MUSIC_DIR=\"$HOME/Music\"\n";
        }
        auto run = probe(dir, "folder", "");
        SCOPED_TRACE(run.err);
        ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
        const auto& o = run.out.as_object();
        const auto& chooser = o.at("chooser").as_object();
        EXPECT_EQ(chooser.at("openSensitive"), quarn_json::Value(true));
        EXPECT_EQ(chooser.at("folder"), quarn_json::Value(want.string()));
        const auto report =
            quarn_json::parse(R"({"outcome":"done","paths":[")" + want.string() + R"("]})");
        ASSERT_TRUE(report);
        EXPECT_EQ(o.at("report"), *report) << quarn_json::to_string(o.at("report"));
        // An export's save dialog is not left in the program's working folder either.
        EXPECT_EQ(o.at("saveChooser").at("folder"), quarn_json::Value(want.string()));
        const auto saved = quarn_json::parse(R"({"outcome":"done","paths":[")" + want.string() +
                                             R"(/take.flac"]})");
        ASSERT_TRUE(saved);
        EXPECT_EQ(o.at("saveReport"), *saved) << quarn_json::to_string(o.at("saveReport"));
    }
}

TEST(WindowReveal, RevealAsksTheFileManagerAndAMissingFileFails) {
    TempDir dir;
    std::ofstream(dir.path() / "a.wav") << "RIFF";
    auto run = probe(dir, "reveal", dir.path().string());
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
    const auto& o = run.out.as_object();
    const std::string d = dir.path().string();
    const auto want = quarn_json::parse(
        R"([{"outcome":"done"},{"outcome":"failed","error":"No such file or directory: )" + d +
        R"(/gone.wav"},{"outcome":"done"}])");
    EXPECT_EQ(o.at("reports"), *want) << quarn_json::to_string(o.at("reports"));
    EXPECT_EQ(o.at("shown"),
              quarn_json::parse(R"([")" + std::string("file://") + d + R"(/a.wav"])").value());
}

TEST(WindowMenu, ZoomItemsStepAndClampTheFactorAndTheMenuHasItsLabels) {
    TempDir dir;
    auto run = probe(dir, "zoom", "");
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object());
    const auto& o = run.out.as_object();
    const auto& f = o.at("factors").as_array();
    ASSERT_EQ(f.size(), 4u);
    EXPECT_NEAR(f[0].to_number<double>(), std::pow(1.2, 1.5), 1e-9);
    EXPECT_NEAR(f[1].to_number<double>(), std::pow(1.2, 1.0), 1e-9);
    EXPECT_NEAR(f[2].to_number<double>(), 1.0, 1e-12);
    EXPECT_NEAR(f[3].to_number<double>(), 5.0, 1e-9);
    std::vector<std::string> labels;
    for (const auto& l : o.at("labels").as_array())
        labels.emplace_back(l.as_string());
    const std::vector<std::string> want{"File",
                                        "Quit",
                                        "Edit",
                                        "Undo",
                                        "Redo",
                                        "Cut",
                                        "Copy",
                                        "Paste",
                                        "Select All",
                                        "View",
                                        "Reload",
                                        "Actual Size",
                                        "Zoom In",
                                        "Zoom Out",
                                        "Toggle Full Screen",
                                        "Window",
                                        "Minimize",
                                        "Zoom",
                                        "Close",
                                        "Help",
                                        "Report a Bug...",
                                        "Request a Feature...",
                                        "Ask a Question..."};
    EXPECT_EQ(labels, want);
    EXPECT_EQ(o.at("zoomInAccels"), quarn_json::parse(R"(["<Primary>equal"])").value());
    EXPECT_EQ(o.at("title"), quarn_json::Value("Quarn \xE2\x80\x94 Morvane"));
}

TEST(WindowDrops, RecipeDropsReachThePageAndOtherFilesAreStaged) {
    TempDir dir;
    std::ofstream(dir.path() / "take.quarn-recipe") << R"({"schema":1})";
    std::ofstream(dir.path() / "take.QUARN-RECIPE") << R"({"schema":2})";
    std::ofstream(dir.path() / "a.wav") << "RIFF";
    std::ofstream(dir.path() / "b.wav") << "RIFF";
    auto run = probe(dir, "recipe", dir.path().string(), kRecipeProbe);
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
    const auto& o = run.out.as_object();
    // Each "recipe:open" is answered by one delivery, then nothing (the holder is empty).
    EXPECT_EQ(o.at("recipes"),
              quarn_json::parse(
                  R"([{"kind":"refused","message":"Drop one .quarn-recipe file at a time."},)"
                  R"(null,{"kind":"file","text":"{\"schema\":2}"},null])")
                  .value());
    // A recipe dragged over sends no "over"; leaving still does; two audio files are staged.
    // (The page's result comes back through the web view's JSON, which does not keep key order.)
    EXPECT_EQ(
        o.at("drops"),
        quarn_json::parse(
            R"([{"phase":"leave","count":0},{"phase":"over","count":2},{"phase":"drop","count":2}])")
            .value());
    EXPECT_EQ(o.at("refused"), quarn_json::Value("command secret_has not allowed for window main"));
    // Gestures from the page come back as envelopes, never as failed commands.
    EXPECT_EQ(
        o.at("notGesture"),
        quarn_json::parse(
            R"({"ok":false,"error":"queue:snapshot: not a gesture channel","code":"bad_request"})")
            .value());
    EXPECT_EQ(
        o.at("noCore"),
        quarn_json::parse(R"({"ok":false,"error":"feedback:open: Core has no gesture service yet",)"
                          R"("code":"native_required"})")
            .value());
}

const char* kNavProbe = R"JS(
const start = location.href;
// A link that would hand the page another Core address, and one to the outside world.
location.href = 'wevo://localhost/index.html?quarn-core-url=http%3A%2F%2F127.0.0.1%3A9999';
await new Promise((r) => setTimeout(r, 800));
location.href = 'https://example.com/';
await new Promise((r) => setTimeout(r, 800));
location.href = 'http://localhost:5173/';
await new Promise((r) => setTimeout(r, 800));
return { start, end: location.href, global: window.__QUARN_CORE__ };
)JS";

TEST(WindowNavigation, PageLinksCannotLeaveTheAppOrRedirectTheCoreAddress) {
    TempDir dir;
    auto run = probe(dir, "media", "http://127.0.0.1:4321", kNavProbe);
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
    const auto& o = run.out.as_object();
    EXPECT_EQ(o.at("start"), quarn_json::Value("wevo://localhost/index.html"));
    EXPECT_EQ(o.at("end"), quarn_json::Value("wevo://localhost/index.html"));
    EXPECT_EQ(o.at("global").as_object().at("url"), quarn_json::Value("http://127.0.0.1:4321"));
}

TEST(WindowOffscreen, NeedsTheProfileDirAndTheSwitchSetToOne) {
    struct Case {
        const char* env;
        bool profile_dir;
        bool offscreen;
    };
    const Case cases[] = {{"1", true, true}, {"1", false, false}, {"true", true, false}};
    for (const auto& c : cases) {
        TempDir dir;
        const std::string arg =
            c.profile_dir ? "--profile-dir=" + (dir.path() / "p").string() : std::string("x");
        setenv("QUARN_TEST_OFFSCREEN", c.env, 1);
        auto run = probe(dir, "offscreen", arg);
        unsetenv("QUARN_TEST_OFFSCREEN");
        SCOPED_TRACE(run.err);
        ASSERT_TRUE(run.out.is_object()) << c.env;
        const auto& o = run.out.as_object();
        const bool off_line = run.err.find("quarn: window off-screen (QUARN_TEST_OFFSCREEN=1)\n") !=
                              std::string::npos;
        const bool hidden_line =
            run.err.find("quarn: page loaded, window kept hidden (QUARN_TEST_OFFSCREEN=1)\n") !=
            std::string::npos;
        EXPECT_EQ(off_line, c.offscreen) << c.env;
        EXPECT_EQ(hidden_line, c.offscreen) << c.env;
        EXPECT_EQ(o.at("visible").as_bool(), !c.offscreen) << c.env;
        EXPECT_EQ(o.at("skipTaskbar").as_bool(), c.offscreen);
        EXPECT_EQ(o.at("acceptFocus").as_bool(), !c.offscreen);
        if (c.offscreen) {
            EXPECT_EQ(o.at("x"), quarn_json::Value(-10000));
            EXPECT_EQ(o.at("y"), quarn_json::Value(-10000));
        }
    }
}

// The page's process killed after its first load: the window loads the page again in a new
// process, says above it that the page stopped, and the new page's calls reach the shell. Killed
// four times within the minute: after the fourth the window stops reloading by itself and says
// so, and its Reload button brings the page back.
TEST(WindowPageLost, AKilledPageProcessIsReplacedAndTheNewPageAnswers) {
    for (const int kills : {1, 4}) {
        SCOPED_TRACE(kills);
        TempDir dir;
        auto run = probe(dir, "page-lost", std::to_string(kills));
        SCOPED_TRACE(run.err);
        ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
        const auto& o = run.out.as_object();
        const std::string all = quarn_json::to_string(run.out);
        const auto& killed = o.at("killed").as_array();
        ASSERT_EQ(killed.size(), std::size_t(kills)) << all;
        ASSERT_EQ(o.at("pagesAfter").as_array().size(), 1u) << all;
        for (const auto& k : killed)
            EXPECT_NE(o.at("pagesAfter").as_array()[0], k);
        EXPECT_EQ(o.at("loads"), quarn_json::Value(kills + 1));
        ASSERT_TRUE(o.contains("page")) << all;
        EXPECT_EQ(o.at("page").at("title"), quarn_json::Value("probe"));
        EXPECT_EQ(o.at("page").at("maximized"), quarn_json::Value(false));
        const std::string kept = "Quarn kept your library, your takes and the queue";
        if (kills == 1) {
            EXPECT_EQ(o.at("noticeShown"), quarn_json::Value(true));
            EXPECT_EQ(o.at("notice"),
                      quarn_json::Value("The page stopped unexpectedly and was loaded again. " +
                                        kept +
                                        "; anything typed or pressed just before it stopped "
                                        "may need doing again."));
        } else {
            EXPECT_EQ(o.at("stoppedNotice"), quarn_json::Value("The page keeps stopping. " + kept +
                                                               ". Choose Reload to try again."));
            // Reload pressed: the notice is gone with the dead page.
            EXPECT_EQ(o.at("noticeShown"), quarn_json::Value(false));
        }
        EXPECT_NE(run.err.find("page stopped window=main reason=crashed reloaded=true"),
                  std::string::npos);
        EXPECT_EQ(run.err.find("reloaded=false") != std::string::npos, kills == 4);
    }
}

// Calls answered long after they were made, as a dialog's are: the native chooser stays open past
// the web engine's ten idle seconds (the probe cancels it after eleven), its answer comes from
// another thread, and the window is then left alone past them again, four times. Each answer
// reaches the page, the calls between still answer, and the program lives to exit normally. The
// shell once kept each call's script context for its answer; the engine's next release of a
// context then crashed the program.
TEST(WindowBridge, AnswersAfterALongDialogReachThePageAndTheProgramLives) {
    TempDir dir;
    const char* js = R"JS(
const inv = (c, a) => window.__WEVO__.core.invoke(c, a);
const out = { answers: [], quick: [] };
for (let round = 0; round < 4; round++) {
  // Answered as an import is: the Core's reply with the new Library row.
  out.answers.push(await inv('probe_pick', { answer: { ok: true, data: { id: '01maw3dy65d0cbk2f7ce43hcvc',
    name: 'tone ' + round, prompt: '', format: 'wav',
    audio: { channels: 2, codec: 'pcm_s16le', sampleRateHz: 44100, bitsPerSample: 16 },
    durationSec: 5, createdAt: '2026-12-27T15:58:47.400Z', tags: [], rating: null } } }));
  for (let k = 0; k < 3; k++) out.quick.push(await inv('window_is_maximized'));
  await new Promise((r) => setTimeout(r, 11000));
}
return out;
)JS";
    auto run = probe(dir, "slow-dialogs", "", js, "", 240);
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
    const auto& answers = run.out.at("answers").as_array();
    ASSERT_EQ(answers.size(), 4u) << quarn_json::to_string(run.out);
    for (std::size_t round = 0; round < 4; ++round) {
        EXPECT_EQ(answers[round].at("ok"), quarn_json::Value(true));
        EXPECT_EQ(answers[round].at("data").at("name"),
                  quarn_json::Value("tone " + std::to_string(round)));
        EXPECT_EQ(answers[round].at("data").at("audio").at("sampleRateHz"),
                  quarn_json::Value(44100));
    }
    EXPECT_EQ(run.out.at("quick"), quarn_json::Value(quarn_json::Array(12, false)));
}
