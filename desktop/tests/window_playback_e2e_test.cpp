// The window's playback under Xvfb and a private D-Bus session, through the real shell: a take,
// a stem and a probe sound played in audio elements through the schemes' loopback form, and the
// take sought far past what its first answer carried, from a stand-in Core whose take answers
// stop short as a slow disk or link would leave them; the playing window's picture is kept.
#include "media_probe.hpp"
#include "window_run.hpp"

#include "vexlo_shell_test/media_stub.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace window_e2e_test {
namespace {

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
  const w = { a, row, src, playing, played: a.play(), dog: new StallWatchdog(), reloads: [] };
  started.push(w);
  return w;
};
// WebKitGTK can leave an element standing for good with its whole file at hand; the page's
// players then load it again where it stopped (the stall watchdog). These do as they do, so that
// a stall the program gets over does not fail the run; each reload is in the answer.
const started = [];
setInterval(() => {
  for (const w of started) {
    const act = w.dog.check(w.a, true, performance.now());
    if (act.kind !== 'recover') continue;
    const at = act.atSec;
    step(`${w.row.firstChild.data}reload at ${at.toFixed(2)}`);
    w.reloads.push(at);
    w.a.addEventListener('loadedmetadata', () => { w.a.currentTime = at; }, { once: true });
    w.a.load();
    w.a.play().catch((e) => step(`${w.row.firstChild.data}play() after the reload: ${e}`));
  }
}, 250);
const follow = async ({ a, row, src, playing, played, reloads }, seekTo) => {
  const r = { src, reloads };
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

TEST(WindowPlayback, ATakeAStemAndAProbeSoundPlayAndTheTakeSeeksByRange) {
    const std::string take = wav(8000 * 600);
    const std::string short_wav = wav(8000 * 180); // still playing when the take is done
    vexlo_test::MediaStub core(vexlo_test::MediaStub::Replies(
        [&](const std::string& req) { return playback_route(take, short_wav, req); }));
    TempDir dir;
    const fs::path picture = dir.path() / "playing.png";
    // No sound server: GStreamer's automatic sink tries the real ones, then plays into a clocked
    // fake sink, so positions advance in real time.
    auto run =
        probe(dir, "playback", core.url(),
              std::string(quarn_desktop_test::kMediaEvents) + watchdog_script() + kPlaybackProbe,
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

} // namespace
} // namespace window_e2e_test
