#pragma once
// A real Core server on 127.0.0.1 port 0 for the wiring tests, and a client that calls one
// channel over HTTP and hands back the reply envelope.
#include "quarn_core_test/support.hpp"

#include "quarn_core/server/shell_http.hpp"
#include "quarn_test/non_text_ids.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quarn_wiring_test {

// The test-side reading of a reply or argument text: a fault shows as a failed expectation.
inline quarn_json::Value json(std::string_view text) {
    auto parsed = quarn_json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : quarn_json::Value(nullptr);
}

class CoreServer {
public:
    CoreServer() : server(rt) {}
    // With the shell routes mounted (hello, gesture, report).
    explicit CoreServer(std::shared_ptr<quarn_core::server::shell_http::ShellRoutes> shell)
        : server(rt, quarn_core::server::CoreConfig{}, std::move(shell)) {}

    // POST /v1/ipc/<channel> with the arguments (a JSON array text); the parsed envelope.
    quarn_json::Value call(const std::string& channel, const std::string& args = "[]") {
        quarn_core::test::RawClient client(server.port());
        auto reply = client.roundtrip(
            quarn_core::test::request_text("POST", "/v1/ipc/" + channel,
                                           {{"host", server.host()},
                                            {"authorization", "Bearer " + server.token()},
                                            {"content-type", "application/json"}},
                                           args));
        auto parsed = quarn_json::parse(reply.body);
        if (!parsed) throw std::runtime_error("reply is not JSON: " + reply.body);
        return std::move(*parsed);
    }

    quarn_core::registry::Registry& registry() { return *server.registry; }
    quarn_core::events::EventBus& bus() { return server.bus; }

    quarn_core::test::Runtime rt;
    quarn_core::test::TestServer server;
};

// "ok" true: the data; otherwise fails the test with the error text.
inline quarn_json::Value data_of(const quarn_json::Value& envelope) {
    const auto& o = envelope.as_object();
    EXPECT_TRUE(o.at("ok").as_bool()) << quarn_json::to_string(envelope);
    if (!o.at("ok").as_bool()) return nullptr;
    return o.at("data");
}

// "ok" false: the error text; otherwise fails the test.
inline std::string error_of(const quarn_json::Value& envelope) {
    const auto& o = envelope.as_object();
    EXPECT_FALSE(o.at("ok").as_bool()) << quarn_json::to_string(envelope);
    if (o.at("ok").as_bool()) return {};
    return std::string(o.at("error").as_string());
}

// A processor benchmark compares two providers at least: two of the built-in ones.
inline const std::vector<std::string> kTwoProviders{"vx.quarn.builtin.dsp",
                                                    "vx.quarn.builtin.aubio"};

using quarn_test::non_text_ids::kNonTextIds;
using quarn_test::non_text_ids::with_value;

inline std::string unknown(const std::string& channel) {
    return "No handler registered for '" + channel + "'";
}

} // namespace quarn_wiring_test
