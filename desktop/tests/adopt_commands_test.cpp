// The command guards, the main window's backup commands, the guarded restore and the page's
// scheme.
#include "adopt_profile.hpp"

#include "quarn_desktop_lib/adopt_commands.hpp"
#include "quarn_desktop_lib/adopt_confirm.hpp"
#include "quarn_desktop_lib/adopt_ui.hpp"

#include "quarn_adopt/restore.hpp"
#include "quarn_adopt/state.hpp"

#include <gtest/gtest.h>

namespace adopt_commands_test {

namespace {

using namespace adopt_test;

TEST(AdoptCommands, GuardsAndTheMainWindowsBackupCommands) {
    quarn_desktop_test::StateOnlyApp app;
    struct Answer {
        bool ok = false;
        Value value;
    };
    auto call = [&](const std::string& command, const std::string& window) {
        auto answer = std::make_shared<Answer>();
        vexlo_shell::Invocation inv{command, quarn_json::Object{}, window, "",
                                    vexlo_shell::Reply([answer](bool ok, Value v) {
                                        answer->ok = ok;
                                        answer->value = std::move(v);
                                    })};
        EXPECT_TRUE(adopt_commands::handle(app, inv)) << command;
        return json(answer->ok ? Value("resolved") : answer->value) +
               (answer->ok ? " " + json(answer->value) : "");
    };
    EXPECT_EQ(call("adopt_view", "main"), R"("not the adopt window")");
    EXPECT_EQ(call("adopt_status", "adopt"), R"("adoption does not apply to this launch")");
    EXPECT_EQ(call("library_backup_available", "main"), R"("resolved" false)");
    EXPECT_EQ(call("library_backup_open", "main"), R"("library backup is not available here")");
    Profile p;
    auto adopt = std::make_shared<adopt_commands::Adopt>();
    adopt->job = job_for(p.profile);
    app.manage(adopt);
    EXPECT_EQ(call("library_backup_available", "main"), R"("resolved" true)");
    EXPECT_EQ(call("library_backup_available", "adopt"), R"("resolved" false)");
    EXPECT_EQ(call("library_backup_open", "adopt"), R"("library backup is not available here")");
    EXPECT_EQ(
        call("adopt_status", "adopt"),
        R"("resolved" {"phase":"idle","done":0,"total":0,"step":"Checking the library","error":null})");
    vexlo_shell::Invocation other{"core_info", quarn_json::Object{}, "main", "",
                                  vexlo_shell::Reply([](bool, Value) {})};
    EXPECT_FALSE(adopt_commands::handle(app, other));
}

struct Answering final : adopt_confirm::Confirm {
    bool yes = false;
    std::vector<std::string> asked;
    bool ask(const std::string& message) override {
        asked.push_back(message);
        return yes;
    }
};

TEST(AdoptConfirm, TheGuardedRestoreRunsOnlyAfterACompleteStop) {
    using adopt_confirm::CoreStop;
    struct Run {
        bool yes;
        CoreStop stop;
        bool adopted;
        std::string message_start; // of the reply
        bool ok;
        bool restarted;
        bool restored; // the marker is gone
    };
    const std::string none = "There is no backup to use.";
    const std::vector<Run> runs{
        {false, CoreStop::Complete, true, "Cancelled. Nothing was changed.", false, false, false},
        {true, CoreStop::NoCore, false, none, false, false, false},
        {true, CoreStop::Complete, false, none + " Quarn restarts now.", false, true, false},
        {true, CoreStop::Incomplete, true, std::string(adopt_confirm::kStopUnfinished), false, true,
         false},
        {true, CoreStop::Complete, true, "Backup restored. The files it replaced are kept in ",
         true, true, true},
        {true, CoreStop::NoCore, true, "Backup restored.", true, true, true},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.message_start);
        Profile p;
        if (run.adopted) p.adopt();
        Answering confirm;
        confirm.yes = run.yes;
        int stops = 0;
        int restarts = 0;
        adopt_confirm::Program program{[&] {
                                           ++stops;
                                           return run.stop;
                                       },
                                       [&] { ++restarts; }};
        const Value reply = adopt_confirm::guarded(confirm, program, p.profile);
        EXPECT_EQ(confirm.asked,
                  std::vector<std::string>{std::string(adopt_confirm::kRestoreQuestion)});
        EXPECT_EQ(stops, run.yes ? 1 : 0);
        EXPECT_TRUE(std::string(reply.at("message").as_string()).starts_with(run.message_start))
            << json(reply);
        EXPECT_EQ(reply.at("ok"), Value(run.ok));
        EXPECT_EQ(restarts, run.restarted ? 1 : 0);
        if (run.adopted) {
            EXPECT_EQ(!quarn_adopt::state::read_marker(p.profile), run.restored);
        }
    }
    EXPECT_EQ(json(adopt_confirm::cancelled()),
              R"({"ok":false,"cancelled":true,"message":"Cancelled. Nothing was changed."})");
}

TEST(AdoptPage, TheSchemeServesThreeFilesWithItsSecurityHeaders) {
    struct Case {
        std::string method;
        std::string path;
        unsigned status;
        std::string type; // of a 200
        std::string file;
    };
    const std::vector<Case> cases{
        {"GET", "/", 200, "text/html; charset=utf-8", "index.html"},
        {"GET", "", 200, "text/html; charset=utf-8", "index.html"},
        {"GET", "//index.html", 200, "text/html; charset=utf-8", "index.html"},
        {"GET", "/adopt.js?v=2", 200, "text/javascript; charset=utf-8", "adopt.js"},
        {"GET", "/adopt.css", 200, "text/css; charset=utf-8", "adopt.css"},
        {"GET", "/ADOPT.JS", 404, "", ""},
        {"GET", "/other.html", 404, "", ""},
        {"POST", "/index.html", 404, "", ""},
        {"HEAD", "/index.html", 404, "", ""},
    };
    const std::string csp = "default-src 'none'; script-src 'self'; style-src 'self'; img-src "
                            "'self' data:; connect-src ipc: http://ipc.localhost; base-uri "
                            "'none'; form-action 'none'; frame-ancestors 'none'";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        vexlo_shell::SchemeRequest req;
        req.method = c.method;
        req.path = c.path;
        req.uri = "quarn-adopt://localhost" + c.path;
        const auto r = adopt_ui::answer(req);
        EXPECT_EQ(r.status, c.status);
        auto header = [&](const std::string& name) {
            for (const auto& [k, v] : r.headers)
                if (k == name) return v;
            return std::string("(none)");
        };
        EXPECT_EQ(header("Content-Security-Policy"), csp);
        EXPECT_EQ(header("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(header("Cache-Control"), "no-store");
        if (c.status == 200) {
            EXPECT_EQ(header("Content-Type"), c.type);
            EXPECT_EQ(r.body, quarn_desktop_test::slurp(fs::path(QUARN_ADOPT_PAGE) / c.file));
        } else {
            EXPECT_TRUE(r.body.empty());
        }
    }
}

} // namespace

} // namespace adopt_commands_test
