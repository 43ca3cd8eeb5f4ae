// The built renderer in the real program under Xvfb and a private D-Bus session: the Home screen
// of a fresh profile, and the window's foot as it was once a tooltip over it has gone.
#include "program_session.hpp"
#include "quarn_desktop_lib/generated_context.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using namespace quarn_desktop_test;
using quarn_test::TempDir;

} // namespace

// A fresh profile: the running program answers the engine channels with the no-engine state, and
// the Home screen of the built renderer shows it instead of "Engine status is unavailable.".
TEST(DesktopProgram, AFreshProfileAnswersTheEngineChannelsAndHomeShowsNoEngine) {
    TempDir dir;
    const fs::path prof = dir.path() / "p";
    std::ofstream(dir.path() / "probe.js") << R"JS(
const g = window.__QUARN_CORE__;
const call = async (channel) => {
  const r = await fetch(g.url + '/v1/ipc/' + channel, { method: 'POST',
    headers: { authorization: 'Bearer ' + g.token, 'content-type': 'application/json' }, body: '[]' });
  return { status: r.status, body: await r.json() };
};
const out = {};
for (const c of ['engine:info', 'engine:list', 'engine:activeDescriptor', 'engine:actions-evidence',
                 'models:shelf'])
  out[c] = await call(c);
// The Home screen's engine state once its first answer is in.
const state = () => document.querySelector('.home .status')?.dataset.state ?? null;
for (let i = 0; i < 150 && (state() === null || state() === 'loading'); i++)
  await new Promise((r) => setTimeout(r, 100));
out.home = state();
out.heading = document.querySelector('.home .status h1')?.textContent ?? null;
return out;
)JS";
    const std::string script =
        probe_env(dir.path()) +
        start_until("--profile-dir=" + prof.string(), present(dir.path() / "probe.json"), 300) +
        stop(dir.path() / "rc.txt");
    const Outcome r = session(script, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    SCOPED_TRACE(r.err);
    auto probe = probe_answer(slurp(dir.path() / "probe.json"));
    ASSERT_TRUE(probe) << probe.error();
    const auto& p = probe->as_object();
    const auto ok = [&](const char* channel) -> quarn_json::Value {
        const auto& reply = p.at(channel).as_object();
        EXPECT_EQ(reply.at("status"), quarn_json::Value(200)) << channel;
        const auto& body = reply.at("body").as_object();
        EXPECT_EQ(body.at("ok"), quarn_json::Value(true))
            << channel << ": " << quarn_json::to_string(reply);
        return body.contains("data") ? body.at("data") : quarn_json::Value();
    };
    const auto info = ok("engine:info");
    ASSERT_TRUE(info.is_object()) << quarn_json::to_string(info);
    const auto* id = info.as_object().if_contains("id");
    EXPECT_TRUE(!id || id->is_null() || id->as_string().empty()) << quarn_json::to_string(info);
    EXPECT_EQ(info.at("running"), quarn_json::Value(false));
    EXPECT_EQ(ok("engine:list"), quarn_json::Value(quarn_json::Array{}));
    EXPECT_EQ(
        ok("engine:activeDescriptor"),
        *quarn_json::parse(R"({"status":"refused","code":"no_engine",)"
                           R"("message":"no engine installed; install an engine pack first"})"));
    EXPECT_EQ(ok("engine:actions-evidence"), quarn_json::Value(nullptr));
    EXPECT_EQ(ok("models:shelf"), quarn_json::Value(quarn_json::Array{}));
    if (quarn_desktop_lib::generated::renderer_embedded()) {
        EXPECT_EQ(p.at("home"), quarn_json::Value("no-engine"));
        EXPECT_EQ(p.at("heading"), quarn_json::Value("The shell is awake."));
    } else {
        std::cerr << "note: the renderer is not built; the stand-in page has no Home screen\n";
    }
    EXPECT_EQ(slurp(dir.path() / "rc.txt"), "0\n");
}

// A tooltip of the page leaves the page as it was once it goes. The bottom player's tooltips show
// below the pointer, partly past the window's foot; on an X server without a compositing manager
// the part of the window they covered was left in the window's background colour, a dark box
// over the player's buttons, until something there changed. The window's foot is read from the
// screen before the pointer comes (page settled), while the tooltip shows, and after it goes.
TEST(DesktopProgram, AGoneTooltipLeavesThePageUnderItAsItWas) {
    if (!quarn_desktop_lib::generated::renderer_embedded())
        GTEST_SKIP() << "the renderer is not built; the stand-in page has no player";
    TempDir dir;
    const fs::path prof = dir.path() / "p";
    std::ofstream(dir.path() / "probe.js") << kAppear << R"JS(
const next = await appear(() =>
  document.querySelector('footer[aria-label="Player"] button[title="No next track"]'));
const r = next.getBoundingClientRect();
return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2),
         width: innerWidth, height: innerHeight };
)JS";
    // The pointer is moved by xdotool as a user's would be; the screen is read by FFmpeg.
    std::ofstream(dir.path() / "tooltip.py") << R"PY(
import json, os, subprocess, sys, time
page = json.load(open(sys.argv[1]))
display = os.environ['DISPLAY']
def run(*args):
    return subprocess.run(args, capture_output=True, text=True).stdout
# The window whose size is the page's; with no window manager nothing else moves it.
origin = None
for w in run('xdotool', 'search', '--onlyvisible', '--name', 'Quarn').split():
    geo = dict(l.split('=') for l in run('xdotool', 'getwindowgeometry', '--shell', w).split())
    if int(geo['WIDTH']) == page['width'] and int(geo['HEIGHT']) == page['height']:
        origin = (int(geo['X']), int(geo['Y']))
ox, oy = origin
strip = (ox, oy + page['height'] - 60, page['width'], 60)
below = (ox + max(0, page['x'] - 100), oy + page['height'], 200, 40)
def grab(box):
    x, y, w, h = box
    return subprocess.run(['ffmpeg', '-loglevel', 'error', '-f', 'x11grab', '-video_size',
                           f'{w}x{h}', '-i', f'{display}+{x},{y}', '-frames:v', '1', '-f',
                           'rawvideo', '-pix_fmt', 'rgb24', '-'], capture_output=True).stdout
# Pixels that differ at all: the page at rest paints the same pixels every time, and the window's
# background is only a few steps from the dark skin's player bar.
def differ(a, b):
    return sum(1 for i in range(0, min(len(a), len(b)), 3)
               if max(abs(a[i] - b[i]), abs(a[i + 1] - b[i + 1]), abs(a[i + 2] - b[i + 2])) > 2)
def until(test, seconds):
    end = time.monotonic() + seconds
    while True:
        value = test()
        if value is not None or time.monotonic() > end:
            return value
        time.sleep(0.05)
rest = (ox + page['width'] // 2, oy + page['height'] // 3)
run('xdotool', 'mousemove', *map(str, rest))
# The page at rest: two readings in a row that agree.
last = [grab(strip)]
def settled():
    now = grab(strip)
    same = differ(now, last[0]) == 0
    last[0] = now
    return now if same else None
base = until(settled, 20)
base_below = grab(below)
out = {'settled': base is not None}
run('xdotool', 'mousemove', str(ox + page['x'] - 4), str(oy + page['y']))
run('xdotool', 'mousemove', str(ox + page['x']), str(oy + page['y']))
out['shown'] = until(lambda: True if differ(grab(below), base_below) > 50 else None, 20) is True
run('xdotool', 'mousemove', *map(str, rest))
out['gone'] = until(lambda: True if differ(grab(below), base_below) == 0 else None, 20) is True
# What is left of it in the window, once the page had its chance to paint the place again.
stale = [None]
def restored():
    stale[0] = differ(grab(strip), base)
    return True if stale[0] == 0 else None
until(restored, 5)
out['stale'] = stale[0]
json.dump(out, open(sys.argv[2], 'w'))
)PY";
    const std::string d = dir.path().string();
    const std::string script =
        probe_env(dir.path()) +
        start_until("--profile-dir=" + prof.string(), present(dir.path() / "probe.json"), 600) +
        "python3 " + d + "/tooltip.py " + d + "/probe.json " + d + "/tooltip.json\n" +
        stop(dir.path() / "rc.txt");
    const Outcome r = session(script, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    SCOPED_TRACE(r.err);
    auto probe = probe_answer(slurp(dir.path() / "probe.json"));
    ASSERT_TRUE(probe) << probe.error();
    auto found = quarn_json::parse(slurp(dir.path() / "tooltip.json"));
    ASSERT_TRUE(found && found->is_object()) << "probe: " << slurp(dir.path() / "probe.json");
    const auto& o = found->as_object();
    ASSERT_EQ(o.at("settled"), quarn_json::Value(true));
    ASSERT_EQ(o.at("shown"), quarn_json::Value(true));
    ASSERT_EQ(o.at("gone"), quarn_json::Value(true));
    EXPECT_EQ(o.at("stale"), quarn_json::Value(0));
    EXPECT_EQ(slurp(dir.path() / "rc.txt"), "0\n");
}
