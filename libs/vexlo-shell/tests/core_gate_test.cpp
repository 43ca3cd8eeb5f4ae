#include "test_app.hpp"
#include "vexlo_shell/core_gate.hpp"

#include <gtest/gtest.h>

namespace core_gate_test {

using namespace vexlo_shell::core_gate;
using vexlo_shell::core_start::CoreInfo;
using vexlo_test::kApp;

namespace {
const std::string A = "http://127.0.0.1:4000";
const std::string B = "http://127.0.0.1:5000";
} // namespace

TEST(CoreGateOutcome, Table) {
    struct Case {
        CoreInfo given, core;
        Outcome expected;
    };
    const std::vector<Case> cases = {
        {{A, "T", {}}, {A, "T", {}}, Ready{}},
        {{A, "T", {}}, {B, "T", {}}, Moved{B}},
        {{A, "T", {}}, CoreInfo::failed("E"), Failed{"E"}},
        {{A, "T", {}}, {B, "U", {}}, Failed{std::string(kNotAtGivenAddress)}},
        {{A, "T", {}}, {std::nullopt, "T", {}}, Failed{std::string(kNotAtGivenAddress)}},
        {CoreInfo::failed("E"), CoreInfo::failed("E"), Failed{"E"}},
        {{std::nullopt, "T", {}}, {A, "T", {}}, Moved{A}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.given, c.core), c.expected);
}

TEST(CoreGateRedirect, UnsettledReadyMovedFailed) {
    CoreGate gate(kApp);
    EXPECT_FALSE(gate.redirect("wevo://localhost/index.html"));
    CoreGate ready(kApp);
    ready.settle({A, "T", {}}, {A, "T", {}});
    EXPECT_FALSE(ready.redirect("wevo://localhost/index.html"));

    CoreGate moved(kApp);
    moved.settle({A, "T", {}}, {B, "T", {}});
    // The first settle wins.
    moved.settle({A, "T", {}}, CoreInfo::failed("later"));
    EXPECT_EQ(moved.settled(), Outcome(Moved{B}));
    struct Case {
        std::string url;
        std::optional<std::string> to;
    };
    const std::vector<Case> cases = {
        {"wevo://localhost/index.html",
         "wevo://localhost/index.html?quarn-core-url=http%3A%2F%2F127.0.0.1%3A5000"},
        {"wevo://localhost/index.html?b=2&a=1#top",
         "wevo://localhost/index.html?b=2&a=1&quarn-core-url=http%3A%2F%2F127.0.0.1%3A5000#top"},
        {"wevo://localhost/?quarn-core-url=x", std::nullopt},
        {"wevo://localhost/?a=1&quarn-core-error=", std::nullopt},
        {"wevo://localhost/?a=1&quarn%2Dcore%2Derror=z", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(moved.redirect(c.url), c.to) << c.url;

    CoreGate failed(kApp);
    failed.settle(CoreInfo::failed("E"), CoreInfo::failed("port in use <x> & more"));
    EXPECT_EQ(failed.redirect("wevo://localhost/index.html"),
              "wevo://localhost/index.html?quarn-core-error=port+in+use+%3Cx%3E+%26+more");
    // Copies share the settled cell.
    CoreGate copy = gate;
    gate.settle(CoreInfo::failed("E"), CoreInfo::failed("E"));
    EXPECT_TRUE(copy.redirect("wevo://localhost/"));
}

TEST(CoreGateScript, PiecesNamesAndEscapedInfo) {
    const auto s = init_script(kApp, CoreInfo::failed("a <script> b"));
    EXPECT_TRUE(
        s.starts_with("(() => { const q = new URLSearchParams(location.search); const error "
                      "= q.get(\"quarn-core-error\"); const moved = q.get(\"quarn-core-url\"); "
                      "let info = {\"url\":null,\"token\":null,\"error\":\"a \\u003cscript> b\"};"))
        << s;
    EXPECT_EQ(s.find('<'), std::string::npos);
    EXPECT_NE(s.find("/^http:\\/\\/127\\.0\\.0\\.1:[0-9]{1,5}$/.test(moved)"), std::string::npos);
    EXPECT_NE(s.find("q.delete(\"quarn-core-error\"); q.delete(\"quarn-core-url\");"),
              std::string::npos);
    EXPECT_TRUE(s.ends_with("Object.defineProperty(window, \"__QUARN_CORE__\", { value: "
                            "Object.freeze(info), writable: false, configurable: false }); })();"))
        << s;
}

TEST(CoreGateForm, EncodeDecodeRoundTrip) {
    for (std::string t : {"a b", "é/ü?&=", "plain", "*-._", "100%"})
        EXPECT_EQ(form_decode(form_encode(t)), t);
    EXPECT_EQ(form_encode("a b&c"), "a+b%26c");
    EXPECT_EQ(form_decode("%zz%4"), "%zz%4");
}

} // namespace core_gate_test
