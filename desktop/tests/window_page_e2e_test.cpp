// The window and its page under Xvfb and a private D-Bus session, through the real shell: the
// menu's zoom items and labels, recipe and drop events reaching the page, links that cannot leave
// the app, the offscreen switch, a killed page process replaced, answers that come after a long
// dialog, a title's tooltip that goes with its control from under a still pointer, and a title bar
// whose buttons are pressed without dragging the window.
#include "window_run.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace window_e2e_test {
namespace {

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
// process, at the place the page kept in its address, says over it that the page stopped (the
// page keeps the window's whole height), and the new page's calls reach the shell. Killed four
// times within the minute: after the fourth the window stops reloading by itself and says so,
// and its Reload button brings the page back, at its place too.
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
        // Loaded again at the place the page had written into its address.
        EXPECT_EQ(o.at("page").at("hash"), quarn_json::Value("#view=library&track=probe-take"));
        const std::string kept = "Quarn kept your library, your takes and the queue";
        if (kills == 1) {
            EXPECT_EQ(o.at("noticeShown"), quarn_json::Value(true));
            // The notice lies over the page, which keeps the window's whole height.
            ASSERT_TRUE(o.contains("noticeHeight")) << all;
            EXPECT_GT(o.at("noticeHeight").to_number<std::int64_t>(), 1) << all;
            EXPECT_EQ(o.at("pageHeight"), o.at("contentHeight")) << all;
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

// The pointer rests on a control until the view shows its title; then, the pointer still, a
// sheet opens over the control as the track drawer does when its row's details button is
// clicked, or the control is removed, or its title changes. The tooltip of what is no longer
// under the pointer goes (it stayed over the sheet until the pointer moved), and after a one-pixel
// move the tooltip of what lies there now shows.
TEST(WindowTooltip, ATitleGoesWhenItsControlLeavesTheStillPointer) {
    TempDir dir;
    auto run = probe(dir, "tooltip", "");
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
    const auto& cases = run.out.at("cases").as_array();
    ASSERT_EQ(cases.size(), 3u) << quarn_json::to_string(run.out);
    const std::pair<const char*, const char*> want[] = {
        {"covered", "Sheet"}, {"removed", "Row"}, {"retitled", "Pause"}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i].as_object();
        SCOPED_TRACE(quarn_json::to_string(cases[i]));
        EXPECT_EQ(c.at("case"), quarn_json::Value(want[i].first));
        ASSERT_EQ(c.at("shownBefore"), quarn_json::Value(true));
        EXPECT_EQ(c.at("goneAfterChange"), quarn_json::Value(true));
        EXPECT_EQ(c.at("afterMove"), quarn_json::Value(want[i].second));
    }
}

// The whole title bar drags the window except the controls in it: a press on a window button is
// that button's click, and the window stays put when the pointer moves on; a press on the bar's
// empty part still drags it.
TEST(WindowTitleBar, AButtonInItIsClickedWithoutDraggingTheWindow) {
    TempDir dir;
    auto run = probe(dir, "drag", "");
    SCOPED_TRACE(run.err);
    ASSERT_TRUE(run.out.is_object()) << quarn_json::to_string(run.out);
    SCOPED_TRACE(quarn_json::to_string(run.out));
    EXPECT_EQ(run.out.at("buttonClicked"), quarn_json::Value(true));
    EXPECT_EQ(run.out.at("buttonMovedWindow"), quarn_json::Value(false));
    EXPECT_EQ(run.out.at("barDrags"), quarn_json::Value(true));
}

} // namespace
} // namespace window_e2e_test
