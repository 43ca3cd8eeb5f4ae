#pragma once
// A scripted desktop shell in another process, as the Core sees it: it says hello through the
// Core server's shell routes, asks for gesture tickets and reports what the native action did,
// all over real HTTP against a Core with the real gesture broker over a real track library.
#include "quarn_core/wiring/gesture/channels.hpp"
#include "quarn_core/wiring/gesture/gestures.hpp"

#include "quarn_core/host/engine_runtime.hpp"
#include "quarn_core/wiring/deps.hpp"
#include "quarn_core/wiring/identity.hpp"

#include "quarn_host_test/support.hpp"
#include "quarn_jobs_test/machine_fakes.hpp"
#include "wiring_support.hpp"

#include "quarn_library/service.hpp"
#include "quarn_media/master.hpp"
#include "quarn_media/wav.hpp"
#include "quarn_test/support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quarn_wiring_test {

namespace fs = std::filesystem;

inline const std::string kShellSecret = "shell-secret-for-the-gesture-tests-0123456789";
inline const std::string kAllKinds = R"(["pick-folder","pick-file","save-file","confirm","reveal",)"
                                     R"("drag","open-url","relaunch","quit-install"])";

class GestureShell : public quarn_core::host::testing::HostFixture {
protected:
    GestureShell() { fs::create_directories(data()); }

    static std::shared_ptr<quarn_core::server::shell_http::ShellRoutes> make_routes() {
        auto routes = std::make_shared<quarn_core::server::shell_http::ShellRoutes>();
        routes->secret = std::make_shared<const std::string>(kShellSecret);
        return routes;
    }

    // The bundle (with the Core host's track library and its booted stem double unless
    // `with_library` is false), the broker over it behind the shell routes, and the broker's
    // refusing handlers on the ordinary route.
    void wire(bool with_library = true) {
        routes->live_shell = deps.identity.live;
        deps.host_facts =
            quarn_jobs_test::facts_over(std::make_shared<quarn_jobs_test::FixedHost>(8));
        if (with_library) {
            runtime = make_runtime();
            rt.sync([&] { return runtime->initialize_stems(); });
            deps = std::move(deps).with_engines(*runtime);
            ASSERT_TRUE(deps.track_library);
            library = deps.track_library->library;
        }
        gestures = quarn_core::wiring::gesture::Gestures::from_deps(deps);
        routes->gestures = quarn_core::wiring::gesture::shell_routes_broker(gestures);
        auto registered =
            quarn_core::wiring::gesture::channels::register_from(core.registry(), deps);
        ASSERT_TRUE(registered) << registered.error().display();
    }

    quarn_core::test::HttpReply post(const std::string& path, const std::string& body) {
        std::vector<std::pair<std::string, std::string>> headers{{"host", core.server.host()},
                                                                 {"x-quarn-shell", kShellSecret}};
        if (!session.empty()) headers.emplace_back("x-quarn-shell-session", session);
        quarn_core::test::RawClient client(core.server.port());
        return client.roundtrip(quarn_core::test::request_text("POST", path, headers, body));
    }

    quarn_json::Value post_json(const std::string& path, const std::string& body) {
        auto reply = post(path, body);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        auto parsed = quarn_json::parse(reply.body);
        if (!parsed) throw std::runtime_error("reply is not JSON: " + reply.body);
        return std::move(*parsed);
    }

    // Opens a session declaring these kinds (a JSON array text); it becomes the current one.
    void hello(const std::string& kinds = kAllKinds) {
        auto reply = post_json("/v1/shell/hello",
                               R"({"shell":"script","shellVersion":"1.0.0","platform":"linux",)"
                               R"("webview":"none","gestures":)" +
                                   kinds + "}");
        session = std::string(reply.at("data").at("shellSession").as_string());
    }

    // The begin step's reply: a ticket in "data", or the planner's or ledger's answer.
    quarn_json::Value begin(const std::string& channel, const std::string& args = "[]") {
        return post_json("/v1/shell/gesture",
                         R"({"channel":")" + channel + R"(","args":)" + args + "}");
    }

    quarn_json::Value report(const std::string& ticket, const std::string& body) {
        return post_json("/v1/shell/gesture/" + ticket, body);
    }

    // Begins a gesture that must yield a ticket; its data ({gestureId, kind, spec, expiresInSec}).
    quarn_json::Value ticket(const std::string& channel, const std::string& args = "[]") {
        auto reply = begin(channel, args);
        EXPECT_TRUE(reply.at("ok").as_bool()) << quarn_json::to_string(reply);
        if (!reply.at("ok").as_bool()) return nullptr;
        return reply.at("data");
    }

    static std::string id_of(const quarn_json::Value& begun) {
        return std::string(begun.at("gestureId").as_string());
    }

    // A generated take of 0.1 s saved in the library; its id.
    std::string take(std::string prompt) {
        std::vector<double> samples(4800 * 2, 0.1);
        auto wav = quarn_media::master::writer::float_wav(samples, 2, 48000);
        auto facts = quarn_media::wav::parse_wav(
            std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
        EXPECT_TRUE(facts);
        quarn_library::service::GeneratedTrackRequest request;
        request.prompt = std::move(prompt);
        request.requested_duration_sec = 0.1;
        auto saved = rt.sync([&] {
            return library->add_generated_track(
                request, std::vector<std::byte>(wav.begin(), wav.end()), *facts, {});
        });
        EXPECT_TRUE(saved) << saved.error().display();
        return saved ? saved->id : std::string();
    }

    std::shared_ptr<quarn_core::server::shell_http::ShellRoutes> routes = make_routes();
    CoreServer core{routes};
    quarn_core::wiring::deps::SliceDeps deps = quarn_core::wiring::deps::SliceDeps::create(
        data(), quarn_core::wiring::identity::ShellIdentity("Quarn", "1.0.0", false), core.bus(),
        core.rt.executor());
    std::shared_ptr<quarn_core::host::process::EngineRuntime> runtime;
    std::shared_ptr<quarn_library::service::Library> library;
    std::shared_ptr<quarn_core::wiring::gesture::Gestures> gestures;
    std::string session;
};

} // namespace quarn_wiring_test
