// The sibling's listening modes: a well-behaved sibling, and a hostile one.
#include "sibling_app.hpp"

#include "vexlo_protocol/token.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace sibling_app {

namespace {

// One request read whole (head and Content-Length body) from a blocking socket.
bool read_request(int fd, std::string& path, std::string& body) {
    std::string raw;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    std::size_t length = 0;
    for (;;) {
        if (head_end != std::string::npos && raw.size() >= head_end + length) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        raw.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos) {
            const auto end = raw.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            head_end = end + 4;
            std::istringstream head(raw.substr(0, end));
            std::string method;
            head >> method >> path;
            std::string line;
            while (std::getline(head, line)) {
                std::string lower = line;
                for (auto& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (lower.starts_with("content-length:")) length = std::stoul(line.substr(15));
            }
        }
    }
    body = raw.substr(head_end, length);
    return true;
}

void answer(int fd, const std::string& json) {
    const std::string reply =
        "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: " +
        std::to_string(json.size()) + "\r\nconnection: close\r\n\r\n" + json;
    (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

const quarn_json::Value* at(const quarn_json::Value& v, std::string_view pointer) {
    boost::system::error_code ec;
    return v.find_pointer(pointer, ec);
}

std::string member(const quarn_json::Value& v, std::string_view pointer) {
    const auto* found = at(v, pointer);
    return found && found->is_string() ? std::string(found->get_string()) : std::string();
}

// Why the track a "track.open" names cannot be taken, or nothing when it can.
std::optional<std::string> check_track(const quarn_json::Value& body) {
    const std::string path = member(body, "/source/path");
    if (path.empty()) return "no source path";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "cannot read " + path;
    auto bytes = std::make_optional<std::string>(std::istreambuf_iterator<char>(in),
                                                 std::istreambuf_iterator<char>());
    if (bytes->size() < 12 || bytes->compare(0, 4, "RIFF") != 0 ||
        bytes->compare(8, 4, "WAVE") != 0)
        return "not a WAVE file";
    const auto* size = at(body, "/asset/sizeBytes");
    boost::system::error_code ec;
    if (!size || size->to_number<std::uint64_t>(ec) != bytes->size() || ec) return "size differs";
    if (member(body, "/asset/sha256") != quarn_contract::digest::sha256_hex(*bytes))
        return "digest differs";
    return std::nullopt;
}

// A socket listening on 127.0.0.1 and its port; -1 when it cannot be made.
std::pair<int, std::uint16_t> listen_loopback() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 16) != 0) {
        if (listener >= 0) ::close(listener);
        return {-1, 0};
    }
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    return {listener, ntohs(a.sin_port)};
}

// This process's advert as the sibling `id` listening on `port`.
auto write_own_advert(const siblings::roots::VexloRoots& roots, const std::string& id,
                      std::uint16_t port) {
    manifest::run::VexloRun run{"vexlo-run/1",
                                id,
                                static_cast<std::uint32_t>(::getpid()),
                                self_exe(),
                                port,
                                pair::store::generate_token().substr(0, 32),
                                "2026-01-01T00:00:00.000Z",
                                pair::store::generate_token()};
    return siblings::advert::write_advert(roots, run);
}

// What a hostile reply sends first, and then again and again.
std::optional<std::pair<std::string, std::string>> hostile_reply(const std::string& kind) {
    const std::string chunked = "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n";
    // Each size is the largest there is, and one byte of data later comes the next: a reader
    // whose "position + size" wraps takes the rest of what it holds as data at every line.
    if (kind == "huge-chunk")
        return std::pair(chunked + "ffffffffffffffff\r\n", std::string("xffffffffffffffff\r\n"));
    if (kind == "chunk-line") return std::pair(chunked, std::string(64, '0'));
    if (kind == "trailers") return std::pair(chunked + "0\r\n", std::string("x-t: y\r\n"));
    if (kind == "head")
        return std::pair(std::string("HTTP/1.1 200 OK\r\n"), std::string("x-h: y\r\n"));
    // Well-formed chunks whose decoded bytes pass any cap.
    if (kind == "big-body")
        return std::pair(chunked, "4000\r\n" + std::string(0x4000, 'x') + "\r\n");
    // A length within the cap whose bytes come one at a time, ten a second.
    if (kind == "drip")
        return std::pair(std::string("HTTP/1.1 200 OK\r\ncontent-length: 1000000\r\n\r\n"),
                         std::string("x"));
    return std::nullopt;
}

} // namespace

int serve(const siblings::roots::VexloRoots& roots, const std::string& id, Behaviour how) {
    const int ready_after_ms = how.ready_after_ms;
    const std::string& log = how.log;
    if (auto r = siblings::registry::ensure_registered(roots, own_manifest(id, self_exe()), {}); !r)
        return fail(r.error().text());
    const auto [listener, port] = listen_loopback();
    if (listener < 0) return fail("cannot listen");
    std::thread([roots, id, ready_after_ms, port = port] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ready_after_ms));
        if (!write_own_advert(roots, id, port)) std::_Exit(3);
    }).detach();
    for (;;) {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        std::string path, body;
        if (read_request(c, path, body)) {
            if (!log.empty()) std::ofstream(log, std::ios::app) << path << " " << body << "\n";
            if (path == "/v1/vexlo/pair") {
                answer(c, R"({"ok":true,"data":{"pairId":"p1","token":"sib-token","scopes":[]}})");
            } else {
                auto v = quarn_json::parse(body);
                const std::string id_text = v ? member(*v, "/handoffId") : std::string();
                std::optional<std::string> refusal;
                if (path == "/v1/vexlo/verb/track.open") {
                    std::this_thread::sleep_for(std::chrono::milliseconds(how.answer_after_ms));
                    if (how.locked_first > 0) {
                        --how.locked_first;
                        answer(c, R"({"ok":false,"error":"busy","code":"resource_locked"})");
                        ::close(c);
                        continue;
                    }
                    if (how.check_wav)
                        refusal = v ? check_track(*v) : std::optional<std::string>("not JSON");
                }
                if (refusal) {
                    quarn_json::Object o{
                        {"ok", false}, {"error", *refusal}, {"code", "bad_request"}};
                    answer(c, quarn_json::to_string(quarn_json::Value(std::move(o))));
                    ::close(c);
                    continue;
                }
                if (path == "/v1/vexlo/verb/track.open" && how.check_wav && !log.empty())
                    std::ofstream(log, std::ios::app)
                        << "checked " << id_text << " " << member(*v, "/asset/sha256") << "\n";
                quarn_json::Object data{{"handoffId", id_text}, {"state", "queued"}};
                quarn_json::Object o{{"ok", true}, {"data", std::move(data)}};
                answer(c, quarn_json::to_string(quarn_json::Value(std::move(o))));
            }
        }
        ::close(c);
    }
}

int hostile(const siblings::roots::VexloRoots& roots, const std::string& id,
            const std::string& kind) {
    const auto reply = hostile_reply(kind);
    if (!reply) return fail("unknown reply " + kind);
    if (auto r = siblings::registry::ensure_registered(roots, own_manifest(id, self_exe()), {}); !r)
        return fail(r.error().text());
    const auto [listener, port] = listen_loopback();
    if (listener < 0) return fail("cannot listen");
    if (auto w = write_own_advert(roots, id, port); !w) return fail(w.error().text());
    std::string again;
    while (again.size() < 64 * 1024)
        again += reply->second;
    for (;;) {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        const bool drip = kind == "drip";
        std::thread([c, drip, first = reply->first, again = drip ? reply->second : again] {
            std::string path, body;
            if (read_request(c, path, body)) {
                // A dripping sibling pairs as any other, so that the verb call is what drips.
                if (drip && path == "/v1/vexlo/pair") {
                    answer(c,
                           R"({"ok":true,"data":{"pairId":"p1","token":"sib-token","scopes":[]}})");
                    ::close(c);
                    return;
                }
                bool open = ::send(c, first.data(), first.size(), MSG_NOSIGNAL) > 0;
                while (open) {
                    open = ::send(c, again.data(), again.size(), MSG_NOSIGNAL) > 0;
                    if (drip) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
            ::close(c);
        }).detach();
    }
}

} // namespace sibling_app
