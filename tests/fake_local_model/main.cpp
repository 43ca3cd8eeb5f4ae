// A local language-model server for tests: the two paths of the OpenAI-compatible protocol the
// Core relies on, on 127.0.0.1 and on ::1 at the same port, so the IPv4, "localhost" and IPv6
// addresses run over real sockets.
//
//   quarn_fake_local_model [options]
//
// Options:
//   --models A,B,...     the ids "/v1/models" lists (default "llama3,qwen2")
//   --models-body TEXT   "/v1/models" answers this body instead
//   --chat-content TEXT  the content of the chat answer's first choice
//   --chat-body TEXT     "/v1/chat/completions" answers this body instead
//   --chat-delay MS      wait this long before answering a chat request
//   --record FILE        append each chat request's body as one line
//
// Prints "listening <port> ipv6 <yes|no>" on standard output once both listeners are open.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Options {
    std::vector<std::string> models{"llama3", "qwen2"};
    std::optional<std::string> models_body;
    std::string chat_content = "Neon rain over a midnight city, synthwave, 98 bpm";
    std::optional<std::string> chat_body;
    int chat_delay_ms = 0;
    std::string record;
};

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out + "\"";
}

std::mutex record_mutex;

void serve(tcp::socket socket, const Options& o) {
    try {
        beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            http::read(socket, buffer, req);
            http::response<http::string_body> res;
            res.version(11);
            res.set(http::field::content_type, "application/json");
            const std::string target(req.target());
            if (req.method() == http::verb::get && target == "/v1/models") {
                if (o.models_body) {
                    res.body() = *o.models_body;
                } else {
                    std::string body = R"({"object":"list","data":[)";
                    for (std::size_t i = 0; i < o.models.size(); ++i)
                        body += (i ? "," : "") + std::string(R"({"id":)") +
                                json_string(o.models[i]) + R"(,"object":"model"})";
                    res.body() = body + "]}";
                }
                res.result(http::status::ok);
            } else if (req.method() == http::verb::post && target == "/v1/chat/completions") {
                if (!o.record.empty()) {
                    std::lock_guard lock(record_mutex);
                    std::ofstream(o.record, std::ios::app) << req.body() << "\n";
                }
                if (o.chat_delay_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(o.chat_delay_ms));
                res.body() = o.chat_body
                                 ? *o.chat_body
                                 : R"({"choices":[{"message":{"role":"assistant","content":)" +
                                       json_string(o.chat_content) + "}}]}";
                res.result(http::status::ok);
            } else {
                res.result(http::status::not_found);
                res.body() = R"({"error":"not found"})";
            }
            res.prepare_payload();
            http::write(socket, res);
            if (!req.keep_alive()) return;
        }
    } catch (const std::exception&) {
        // The client went away.
    }
}

void accept_loop(tcp::acceptor& acceptor, const Options& o) {
    for (;;) {
        tcp::socket socket(acceptor.get_executor());
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        if (ec) continue;
        std::thread(serve, std::move(socket), std::cref(o)).detach();
    }
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--models") {
            o.models.clear();
            std::size_t at = 0;
            while (at <= value.size()) {
                const auto comma = value.find(',', at);
                const auto piece =
                    value.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
                if (!piece.empty()) o.models.push_back(piece);
                if (comma == std::string::npos) break;
                at = comma + 1;
            }
        } else if (flag == "--models-body") {
            o.models_body = value;
        } else if (flag == "--chat-content") {
            o.chat_content = value;
        } else if (flag == "--chat-body") {
            o.chat_body = value;
        } else if (flag == "--chat-delay") {
            o.chat_delay_ms = std::stoi(value);
        } else if (flag == "--record") {
            o.record = value;
        } else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    asio::io_context ioc;
    tcp::acceptor v4(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = v4.local_endpoint().port();
    std::optional<tcp::acceptor> v6;
    try {
        tcp::acceptor a(ioc);
        const tcp::endpoint ep(asio::ip::make_address("::1"), port);
        a.open(ep.protocol());
        a.set_option(asio::ip::v6_only(true));
        a.bind(ep);
        a.listen();
        v6.emplace(std::move(a));
    } catch (const std::exception&) {
        // No IPv6 loopback here; the tests of that address skip.
    }
    std::printf("listening %u ipv6 %s\n", static_cast<unsigned>(port), v6 ? "yes" : "no");
    std::fflush(stdout);
    if (v6) std::thread([&] { accept_loop(*v6, o); }).detach();
    accept_loop(v4, o);
}
