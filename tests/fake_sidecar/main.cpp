// A fake plug-in sidecar for tests and benchmarks. It honours the launch contract (the port
// flag and port as its last arguments, the session secret in the environment, "/health") and
// refuses every request that does not carry the exact session header, counting the refusals.
// Its arguments drive it into the scenarios the supervisor must survive, and a route table
// lets later tests make it speak an engine, separator or processor protocol.
//
//   quarn_fake_sidecar [options] --port <port>
//
// Its options: options.hpp.
//
// A port it cannot listen on ends it with exit code 98 (kPortTakenExit) and a line on standard
// error.
//
// Built-in routes besides "/health": "/echo" (the request as JSON), "/bytes?n=&chunk=&delay="
// (n bytes in chunks, delay ms apart), "/slow?ms=", "/hang" (never answers), "/odd-headers",
// "/stop-listening" (closes the listener; the process keeps running).
#include "ace_engine.hpp"
#include "engine_v2.hpp"
#include "options.hpp"
#include "processor.hpp"
#include "separator.hpp"
#include "trainer.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
// g++ 12 with the sanitizers reports a false "maybe uninitialized" inside Beast's parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using fake_sidecar::Misbehave;
using fake_sidecar::Options;
using fake_sidecar::Route;
using fake_sidecar::usage;

// The exit code when the given port cannot be listened on.
constexpr int kPortTakenExit = 98;

constexpr std::string_view kMetalError =
    "ggml_metal_init: error: failed to create the Metal device (MTLCreateSystemDefaultDevice)\n";

bool on_cpu() {
    const char* backend = std::getenv("GGML_BACKEND");
    return backend && std::string_view(backend) == "CPU";
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out + "\"";
}

void append_line(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string text = line + "\n";
    [[maybe_unused]] ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
}

void write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void write_env_file(const Options& o) {
    std::string json = "{\"argv\":[";
    for (std::size_t i = 0; i < o.argv.size(); ++i)
        json += (i ? "," : "") + json_string(o.argv[i]);
    char cwd[4096];
    json += "],\"cwd\":" + json_string(::getcwd(cwd, sizeof cwd) ? cwd : "");
    json += ",\"pgid\":" + std::to_string(::getpgrp()) + ",\"pid\":" + std::to_string(::getpid());
    json += ",\"env\":{";
    bool first = true;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        json += (first ? "" : ",") + json_string(entry.substr(0, eq)) + ":" +
                json_string(entry.substr(eq + 1));
        first = false;
    }
    json += "}}";
    std::ofstream(o.env_file) << json;
}

struct Query {
    std::map<std::string, std::string> values;
    long number(const std::string& key, long fallback) const {
        auto it = values.find(key);
        return it == values.end() ? fallback : std::stol(it->second);
    }
};

Query parse_query(std::string_view query) {
    Query q;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const auto eq = pair.find('=');
        q.values[std::string(pair.substr(0, eq))] =
            eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return q;
}

std::string reason(unsigned status) {
    switch (status) {
    case 200:
        return "OK";
    case 401:
        return "Unauthorized";
    case 404:
        return "Not Found";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

std::string head(unsigned status, std::string_view extra) {
    return "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n" +
           std::string(extra);
}

std::string whole(unsigned status, std::string_view body,
                  std::string_view type = "application/json") {
    return head(status, "Content-Type: " + std::string(type) +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n") +
           std::string(body);
}

class Server {
public:
    Server(asio::io_context& io, tcp::acceptor& acceptor, Options options, std::string secret)
        : io_(io), acceptor_(acceptor), o_(std::move(options)), secret_(std::move(secret)) {}

    asio::awaitable<void> serve(tcp::socket socket) {
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(64 * 1024 * 1024);
            auto [ec, n] = co_await http::async_read(socket, buffer, parser,
                                                     asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return;
            const auto& req = parser.get();
            const bool keep = co_await answer(socket, req);
            if (!keep || !req.keep_alive()) co_return;
        }
    }

private:
    using Request = http::request<http::string_body>;

    asio::awaitable<void> send(tcp::socket& socket, std::string bytes) {
        co_await asio::async_write(socket, asio::buffer(bytes),
                                   asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> pause(long ms) {
        asio::steady_timer timer(io_, std::chrono::milliseconds(ms));
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<bool> route_answer(tcp::socket& socket, const Route& r) {
        if (r.mode == Misbehave::None) {
            co_await send(socket, whole(r.status, r.body));
            co_return true;
        }
        co_await misbehave(socket, r.mode);
        co_return false;
    }

    // Writes until a write fails, that is until the client has gone away.
    asio::awaitable<void> misbehave(tcp::socket& socket, Misbehave mode) {
        std::string start = head(200, "Content-Type: application/octet-stream\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n");
        std::string block;
        switch (mode) {
        case Misbehave::Extension:
            start += "1;";
            block.assign(64 * 1024, 'a');
            break;
        case Misbehave::Extensions:
            for (int i = 0; i < 64; ++i)
                block += "1;" + std::string(1000, 'e') + "\r\nx\r\n";
            break;
        case Misbehave::Trailer:
            start += "1\r\nx\r\n0\r\n";
            for (int i = 0; i < 64; ++i)
                block += "X-Flood: " + std::string(1000, 't') + "\r\n";
            break;
        case Misbehave::Drip:
            block = "1\r\nx\r\n";
            break;
        case Misbehave::None:
            co_return;
        }
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(start),
                                                  asio::as_tuple(asio::use_awaitable));
        (void)n;
        while (!ec) {
            if (mode == Misbehave::Drip) co_await pause(o_.drip_every);
            std::tie(ec, n) = co_await asio::async_write(socket, asio::buffer(block),
                                                         asio::as_tuple(asio::use_awaitable));
        }
    }

    // Returns whether the connection may serve another request.
    asio::awaitable<bool> answer(tcp::socket& socket, const Request& req) {
        const std::string target(req.target());
        const auto qmark = target.find('?');
        const std::string path = target.substr(0, qmark);
        const Query query = parse_query(
            qmark == std::string::npos ? "" : std::string_view(target).substr(qmark + 1));
        std::size_t session_headers = 0;
        bool matches = false;
        for (const auto& field : req) {
            if (beast::iequals(field.name_string(), "X-Quarn-Session")) {
                ++session_headers;
                matches = field.value() == secret_;
            }
        }
        const bool refused = secret_.empty() || session_headers != 1 || !matches;
        append_line(o_.record, "{\"method\":" + json_string(std::string(req.method_string())) +
                                   ",\"path\":" + json_string(path) +
                                   ",\"sessionHeaders\":" + std::to_string(session_headers) +
                                   ",\"refused\":" + (refused ? "true" : "false") + "}");
        if (refused) {
            std::fprintf(stderr, "refused %s %s\n", std::string(req.method_string()).c_str(),
                         path.c_str());
            co_await send(socket, whole(401, R"({"error":"session required"})"));
            co_return true;
        }
        if (ace_) {
            const auto type = req.find(http::field::content_type);
            auto reply =
                ace_->handle(std::string(req.method_string()), target,
                             type == req.end() ? "" : std::string(type->value()), req.body());
            if (reply) {
                co_await send(socket, whole(reply->status, reply->body, reply->content_type));
                co_return true;
            }
        }
        // Whole targets first, so that "/job?id=1&result=1" and "/job" answer differently.
        for (const auto& r : o_.routes) {
            if (r.path.find('?') != std::string::npos && r.path == target &&
                r.method == std::string(req.method_string()))
                co_return co_await route_answer(socket, r);
        }
        for (const auto& r : o_.routes) {
            if (r.path == path && r.method == std::string(req.method_string()))
                co_return co_await route_answer(socket, r);
        }
        if (auto s = fake_separator::answer(req.method_string(), target, req.body())) {
            if (s->hang) co_await pause(3600 * 1000);
            co_await send(socket, whole(s->status, s->body));
            co_return true;
        }
        if (auto t = fake_trainer::answer(req.method_string(), target, req.body())) {
            if (t->hang) co_await pause(3600 * 1000);
            co_await send(socket, whole(t->status, t->body));
            co_return true;
        }
        if (auto v2 = fake_engine_v2::answer(req.method_string(), target, req.body())) {
            if (v2->hang) co_await pause(3600 * 1000);
            co_await send(socket, whole(v2->status, v2->body));
            co_return true;
        }
        if (auto p = fake_processor::answer(req.method_string(), target, req.body())) {
            if (p->hang) co_await pause(3600 * 1000);
            co_await send(socket, whole(p->status, p->body));
            co_return true;
        }
        if (path == "/health") {
            if (o_.health_delay > 0) co_await pause(o_.health_delay);
            if (o_.health_status) {
                co_await send(socket, whole(*o_.health_status, o_.health_body));
            } else if (o_.healthy_after > 0 && still_unhealthy(Clock::now())) {
                co_await send(socket, whole(503, R"({"ok":false})"));
            } else {
                co_await send(socket, whole(200, o_.health_body));
                if (o_.gpu_fault_after && !fault_armed_) {
                    fault_armed_ = true;
                    fault_timer_.expires_after(std::chrono::milliseconds(*o_.gpu_fault_after));
                    fault_timer_.async_wait([](boost::system::error_code) {
                        write_all(2, kMetalError);
                        ::signal(SIGABRT, SIG_DFL);
                        ::abort();
                    });
                }
                if (o_.exit_after_healthy && !exit_armed_) {
                    exit_armed_ = true;
                    exit_timer_.expires_after(std::chrono::milliseconds(*o_.exit_after_healthy));
                    exit_timer_.async_wait([code = o_.exit_code](boost::system::error_code) {
                        std::fflush(nullptr);
                        ::_exit(code);
                    });
                }
            }
            co_return true;
        }
        if (path == "/echo") {
            std::string headers = "[";
            bool first = true;
            for (const auto& field : req) {
                headers += std::string(first ? "" : ",") + "[" +
                           json_string(std::string(field.name_string())) + "," +
                           json_string(std::string(field.value())) + "]";
                first = false;
            }
            headers += "]";
            co_await send(
                socket, whole(200, "{\"method\":" + json_string(std::string(req.method_string())) +
                                       ",\"target\":" + json_string(target) + ",\"headers\":" +
                                       headers + ",\"body\":" + json_string(req.body()) + "}"));
            co_return true;
        }
        if (path == "/bytes") {
            const long total = query.number("n", 0);
            const long piece = std::max(1L, query.number("chunk", total > 0 ? total : 1));
            const long delay = query.number("delay", 0);
            co_await send(socket, head(200, "Content-Type: application/octet-stream\r\n"
                                            "Transfer-Encoding: chunked\r\n\r\n"));
            for (long sent = 0; sent < total;) {
                if (delay > 0) co_await pause(delay);
                const long size = std::min(piece, total - sent);
                char len[32];
                std::snprintf(len, sizeof len, "%lx\r\n", size);
                co_await send(socket, std::string(len) +
                                          std::string(static_cast<std::size_t>(size), 'x') +
                                          "\r\n");
                sent += size;
            }
            co_await send(socket, "0\r\n\r\n");
            co_return true;
        }
        if (path == "/slow") {
            co_await pause(query.number("ms", 1000));
            co_await send(socket, whole(200, R"({"ok":true})"));
            co_return true;
        }
        if (path == "/hang") {
            co_await pause(3600 * 1000);
            co_return false;
        }
        if (path == "/odd-headers") {
            co_await send(socket, head(200, "Content-Type: text/plain\r\nX-Plain: fine\r\n"
                                            "X-Odd: caf\xC3\xA9\r\nX-Mixed-Case: yes\r\n"
                                            "Content-Length: 2\r\n\r\nok"));
            co_return true;
        }
        if (path == "/stop-listening") {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            co_await send(socket, whole(200, R"({"ok":true})"));
            co_return false;
        }
        co_await send(socket, whole(404, R"({"error":"no route"})"));
        co_return true;
    }

    asio::io_context& io_;
    tcp::acceptor& acceptor_;
    asio::steady_timer exit_timer_{io_};
    bool exit_armed_ = false;
    asio::steady_timer fault_timer_{io_};
    bool fault_armed_ = false;
    Options o_;
    std::optional<fake_ace::AceEngine> ace_ =
        o_.ace.empty() ? std::nullopt
                       : std::make_optional<fake_ace::AceEngine>(o_.ace, o_.ace_dir, o_.adapters);
    std::string secret_;
    std::optional<Clock::time_point> first_health_;

    // Counted from the first probe, not from the start, so a probe is always answered 503 first
    // however late a loaded machine schedules this program.
    bool still_unhealthy(Clock::time_point now) {
        if (!first_health_) first_health_ = now;
        return now - *first_health_ < std::chrono::milliseconds(o_.healthy_after);
    }
};

asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Server& server) {
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), server.serve(std::move(socket)), asio::detached);
    }
}

} // namespace

int main(int argc, char** argv) {
    Options o = fake_sidecar::parse(argc, argv);
    if (!o.once.empty()) {
        const int made = ::open(o.once.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (made >= 0) {
            ::close(made);
        } else {
            o.exit_after.reset();
            o.exit_after_healthy.reset();
            o.signal_after.reset();
            o.gpu_fault = false;
            o.gpu_fault_after.reset();
            o.exit_before_listen.reset();
            o.listen_delay = o.later_listen_delay;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    if (o.ignore_sigterm) {
        struct sigaction ignore {};
        ignore.sa_handler = [](int) {
            static constexpr char kLine[] = "fake sidecar: SIGTERM ignored\n";
            [[maybe_unused]] const auto written = ::write(2, kLine, sizeof kLine - 1);
        };
        ::sigemptyset(&ignore.sa_mask);
        ignore.sa_flags = SA_RESTART;
        ::sigaction(SIGTERM, &ignore, nullptr);
    }
    const char* secret_env = std::getenv(o.session_env.c_str());
    const std::string secret = secret_env ? secret_env : "";

    if (!o.env_file.empty()) write_env_file(o);
    if (!o.out_text.empty()) write_all(1, o.out_text);
    if (!o.err_text.empty()) write_all(2, o.err_text);
    if (!o.grandchild_file.empty()) {
        const pid_t child = ::fork();
        if (child == 0) {
            for (;;)
                ::pause();
        }
        std::ofstream(o.grandchild_file) << child;
    }
    if (!o.stray_file.empty()) {
        // Out of reach of a signal to the sidecar's group: only something that follows the
        // process itself can end it.
        const pid_t child = ::fork();
        if (child == 0) {
            ::signal(SIGTERM, SIG_IGN);
            ::setsid();
            for (;;)
                ::pause();
        }
        const std::string part = o.stray_file + ".part";
        std::ofstream(part) << child;
        std::rename(part.c_str(), o.stray_file.c_str());
    }
    if (o.flood > 0) {
        const std::string block(64 * 1024, 'f');
        std::size_t left = o.flood;
        while (left > 0) {
            const std::size_t n = std::min(left, block.size());
            write_all(o.flood_err ? 2 : 1, std::string_view(block).substr(0, n));
            left -= n;
        }
        if (o.flood_then_exit) return 0;
    }
    if (o.gpu_fault && !on_cpu()) {
        write_all(2, kMetalError);
        return 1;
    }
    if (o.exit_before_listen) {
        std::fflush(nullptr);
        return *o.exit_before_listen;
    }
    if (!o.port) usage("no port given (" + o.port_arg + ")");
    if (o.listen_delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.listen_delay));
    if (!o.listen_when.empty()) {
        std::string when = o.listen_when;
        if (const auto at = when.find("{port}"); at != std::string::npos)
            when.replace(at, 6, std::to_string(*o.port));
        while (::access(when.c_str(), F_OK) != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    asio::io_context io;
    tcp::acceptor acceptor(io);
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"),
                                 static_cast<unsigned short>(*o.port));
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    boost::system::error_code bound;
    acceptor.bind(endpoint, bound);
    if (!bound) acceptor.listen(asio::socket_base::max_listen_connections, bound);
    if (bound) {
        // The port was free when the host chose it; another process may have taken it since.
        write_all(2, "fake sidecar: cannot listen on port " + std::to_string(*o.port) + ": " +
                         bound.message() + "\n");
        return kPortTakenExit;
    }

    asio::steady_timer exit_timer(io);
    if (o.exit_after) {
        exit_timer.expires_after(std::chrono::milliseconds(*o.exit_after));
        exit_timer.async_wait([code = o.exit_code](boost::system::error_code) {
            std::fflush(nullptr);
            ::_exit(code);
        });
    }
    asio::steady_timer signal_timer(io);
    if (o.signal_after) {
        signal_timer.expires_after(std::chrono::milliseconds(*o.signal_after));
        signal_timer.async_wait([sig = o.signal](boost::system::error_code) {
            std::fflush(nullptr);
            ::signal(sig, SIG_DFL);
            ::raise(sig);
        });
    }

    if (on_cpu()) o.gpu_fault_after.reset();

    // The process lives until it is told to end, also once it stops listening.
    auto keep_running = asio::make_work_guard(io);
    Server server(io, acceptor, o, secret);
    asio::co_spawn(io, accept_loop(acceptor, server), asio::detached);
    io.run();
    return 0;
}
