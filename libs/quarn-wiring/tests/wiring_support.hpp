#pragma once
// A real Core server on 127.0.0.1 port 0 for the wiring tests, and a client that calls one
// channel over HTTP and hands back the reply envelope.
#include "quarn_core_test/support.hpp"

#include "quarn_core/server/shell_http.hpp"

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

// Id arguments that are not texts, each beside the text the renderer's String() makes of it;
// "" stands for an argument left out (read as null).
struct NonTextId {
    std::string_view json;
    std::string_view text;
};
inline constexpr NonTextId kNonTextIds[] = {
    {"", "null"},     {"null", "null"},        {"12", "12"},
    {"1.5", "1.5"},   {R"(["a","b"])", "a,b"}, {R"({"id":1})", "[object Object]"},
    {"true", "true"},
};

// `text` with every `marker` replaced by `value`. An argument list "[@]" with the value left out
// is "[]"; a left-out value anywhere else stands for null.
inline std::string with_value(std::string text, std::string_view value, char marker = '@') {
    if (value.empty()) {
        if (text == "[@]") return "[]";
        value = "null";
    }
    for (auto at = text.find(marker); at != std::string::npos;
         at = text.find(marker, at + value.size()))
        text.replace(at, 1, value);
    return text;
}

inline std::string unknown(const std::string& channel) {
    return "No handler registered for '" + channel + "'";
}

} // namespace quarn_wiring_test
