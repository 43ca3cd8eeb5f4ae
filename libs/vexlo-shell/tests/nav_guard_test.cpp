#include "vexlo_shell/nav_guard.hpp"

#include "test_app.hpp"

#include <gtest/gtest.h>

namespace nav_guard_test {

using vexlo_shell::nav::Guard;

TEST(NavGuard, AppUrlsFollowTheOriginTable) {
    struct Case {
        const char* url;
        bool dev;
        bool app;
    };
    const Case cases[] = {
        {"wevo://localhost/index.html", false, true},
        {"wevo://localhost/index.html?x=1#top", false, true},
        {"WEVO://LOCALHOST/index.html", false, true},
        {"wevo://other/index.html", false, false},
        {"wevo://localhost.evil/index.html", false, false},
        {"https://localhost/index.html", false, false},
        {"http://wevo.localhost/index.html", false, true},
        {"https://wevo.localhost/assets/a.js", false, true},
        {"ftp://wevo.localhost/", false, false},
        {"http://localhost:5173/", false, false},
        {"http://localhost:5173/", true, true},
        {"http://localhost:5174/", true, false},
        {"http://localhost/", true, false},
        {"file:///etc/passwd", false, false},
        {"about:blank", false, false},
        {"not a url", false, false},
        {"", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vexlo_shell::nav::is_app_url(c.url, c.dev), c.app) << c.url << " dev=" << c.dev;
}

TEST(NavGuard, OnlyHttpsLinksMayLeaveTheProgram) {
    const std::pair<const char*, bool> cases[] = {
        {"https://example.com/page", true}, {"HTTPS://example.com/page", true},
        {"http://example.com/page", false}, {"mailto:someone@example.com", false},
        {"file:///home/user/a.wav", false}, {"quarn-track://abc", false},
        {"no url at all", false},           {"/relative/path", false},
    };
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(vexlo_shell::nav::external_url_allowed(url), allowed) << url;
}

namespace {
vexlo_shell::core_start::CoreInfo info(const char* url) {
    return {std::string(url), std::string("t"), std::nullopt};
}
} // namespace

TEST(NavGuard, BeforeTheGateSettlesAppUrlsPassAndOthersAreDropped) {
    vexlo_shell::core_gate::CoreGate gate(vexlo_test::kApp);
    Guard guard(vexlo_test::kApp, gate);
    EXPECT_EQ(guard.decide("wevo://localhost/index.html").verdict, Guard::Verdict::Allow);
    EXPECT_EQ(guard.decide("https://example.com/").verdict, Guard::Verdict::Refuse);
    EXPECT_EQ(guard.decide("http://localhost:5173/").verdict, Guard::Verdict::Refuse);
}

TEST(NavGuard, MovedCoreRedirectsOnceAndOnlyTheIssuedOverridePasses) {
    vexlo_shell::core_gate::CoreGate gate(vexlo_test::kApp);
    Guard guard(vexlo_test::kApp, gate);
    gate.settle(info("http://127.0.0.1:1111"), info("http://127.0.0.1:2222"));

    // A page link that brings its own Core address is dropped, whatever port it names.
    EXPECT_EQ(
        guard.decide("wevo://localhost/index.html?quarn-core-url=http%3A%2F%2F127.0.0.1%3A9999")
            .verdict,
        Guard::Verdict::Refuse);
    EXPECT_EQ(
        guard.decide("wevo://localhost/index.html?quarn-core-url=http%3A%2F%2F127.0.0.1%3A2222")
            .verdict,
        Guard::Verdict::Refuse)
        << "not issued yet";

    auto d = guard.decide("wevo://localhost/index.html?x=1");
    ASSERT_EQ(d.verdict, Guard::Verdict::Redirect);
    EXPECT_EQ(d.to, "wevo://localhost/index.html?x=1&quarn-core-url=http%3A%2F%2F127.0.0.1%3A2222");
    // The issued redirect passes once (also as the web view re-encodes it) ...
    EXPECT_EQ(guard.decide("wevo://localhost/index.html?x=1&quarn-core-url=http://127.0.0.1:2222")
                  .verdict,
              Guard::Verdict::Allow);
    // ... and is used up.
    EXPECT_EQ(guard.decide(d.to).verdict, Guard::Verdict::Refuse);
}

TEST(NavGuard, FailedCoreRedirectCarriesTheErrorAndPassesOnce) {
    vexlo_shell::core_gate::CoreGate gate(vexlo_test::kApp);
    Guard guard(vexlo_test::kApp, gate);
    gate.settle(info("http://127.0.0.1:1111"),
                vexlo_shell::core_start::CoreInfo::failed("port taken"));
    auto d = guard.decide("wevo://localhost/index.html");
    ASSERT_EQ(d.verdict, Guard::Verdict::Redirect);
    EXPECT_EQ(d.to, "wevo://localhost/index.html?quarn-core-error=port+taken");
    EXPECT_EQ(guard.decide(d.to).verdict, Guard::Verdict::Allow);
    EXPECT_EQ(guard.decide("wevo://localhost/index.html?quarn-core-error=other").verdict,
              Guard::Verdict::Refuse);
}

TEST(NavGuard, SameAddressLetsEveryAppUrlThrough) {
    vexlo_shell::core_gate::CoreGate gate(vexlo_test::kApp);
    Guard guard(vexlo_test::kApp, gate);
    gate.settle(info("http://127.0.0.1:1111"), info("http://127.0.0.1:1111"));
    EXPECT_EQ(guard.decide("wevo://localhost/index.html?x=1").verdict, Guard::Verdict::Allow);
}

TEST(MainWindow, CanvasScriptPaintsThePackedColour) {
    EXPECT_EQ(vexlo_shell::window::canvas_script(vexlo_shell::window::kCanvasColour),
              "(() => { const s = new CSSStyleSheet(); s.replaceSync('html { background-color: "
              "rgb(12, 11, "
              "16); }'); document.adoptedStyleSheets = [...document.adoptedStyleSheets, s]; })();");
}

TEST(MainWindow, OffscreenNeedsAProfileDirAndExactlyOne) {
    using Args = std::vector<std::string>;
    const Args with{"quarn", "--profile-dir", "/tmp/p"};
    const Args joined{"quarn", "--profile-dir=/tmp/p"};
    const Args without{"quarn"};
    const Args empty_value{"quarn", "--profile-dir="};
    EXPECT_TRUE(vexlo_shell::window::offscreen_for(with, "1"));
    EXPECT_TRUE(vexlo_shell::window::offscreen_for(joined, "1"));
    EXPECT_FALSE(vexlo_shell::window::offscreen_for(without, "1"));
    EXPECT_FALSE(vexlo_shell::window::offscreen_for(empty_value, "1"));
    for (const char* v : {"true", "11", "", "0"})
        EXPECT_FALSE(vexlo_shell::window::offscreen_for(with, v)) << v;
    EXPECT_FALSE(vexlo_shell::window::offscreen_for(with, nullptr));
}

} // namespace nav_guard_test
