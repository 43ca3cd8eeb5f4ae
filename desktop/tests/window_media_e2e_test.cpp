// The window's media under Xvfb and a private D-Bus session, through the real shell: media
// fetched through the scheme from a stand-in Core route (206 with a range), an element that loads
// while the shell's main thread is busy, and a take whose later part is held back left to wait by
// the page's stall watchdog (with no sound server, GStreamer's automatic audio sink falls back to
// a clocked fake sink).
#include "media_probe.hpp"
#include "window_run.hpp"

#include "vexlo_shell_test/media_stub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>

namespace window_e2e_test {
namespace {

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

} // namespace
} // namespace window_e2e_test
