#pragma once
// The loopback form of the application's custom schemes. WebKitGTK's media player plays only
// http(s), blob and data addresses, so a media element cannot load "quarn-track://id" at all;
// it can load "http://quarn-track.localhost/id". The web view is told to send plain http through
// this proxy on 127.0.0.1, which hands each request for "http://<scheme>.localhost/..." to that
// scheme's handler and writes the handler's answer back as an HTTP response. Only the web view
// holds the proxy's credential, so no other local program can read through it.
#include "vexlo_shell/application.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace vexlo_shell::scheme_proxy {

// The host of a scheme's loopback form: the scheme name followed by ".localhost".
std::string loopback_host(std::string_view scheme);

// Hands one request to the named scheme's handler; the responder may be called from any thread.
using Dispatch = std::function<void(const std::string& scheme, SchemeRequest, Responder)>;

struct Limits {
    int header_seconds = 10;      // to receive a request's head
    int answer_seconds = 60;      // for the handler to answer
    int send_seconds = 60;        // for the web view to take each slice of the body
    std::size_t connections = 64; // open at once; past it the oldest waiting for its head goes
};

class SchemeProxy {
public:
    // Listens on 127.0.0.1 (a free port) for requests to the loopback hosts of `schemes`.
    static std::expected<std::unique_ptr<SchemeProxy>, std::error_code>
    start(std::vector<std::string> schemes, Dispatch dispatch, Limits limits = {});
    ~SchemeProxy(); // stops accepting, ends open connections and waits for them

    SchemeProxy(const SchemeProxy&) = delete;
    SchemeProxy& operator=(const SchemeProxy&) = delete;

    std::uint16_t port() const;
    // The credential the web view answers the proxy's Basic challenge with.
    const std::string& user() const;
    const std::string& password() const;

    struct State;

private:
    explicit SchemeProxy(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace vexlo_shell::scheme_proxy
