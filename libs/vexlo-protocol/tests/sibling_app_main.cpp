// A small sibling application over the protocol library, for the tests that need a second real
// program: its own manifest, launch path and verbs. Arguments come from the command line, or,
// when it is started without any (as a launch on demand starts it), from VEXLO_TEST_SIBLING.
//
//   vexlo_test_sibling serve --id ID [--ready-after-ms N] [--log FILE]
//       registers ID with this executable as its launch path, listens on 127.0.0.1, writes its
//       advert N ms later and answers "pair" with a token and "verb/track.open" with "queued"
//       (each request body appended to FILE as one line); runs until killed.
//   vexlo_test_sibling register --id ID [--launch PATH]
//       registers ID (launch path PATH, else this executable) and exits.
//   vexlo_test_sibling pair --id ID --target TARGET [--send-result]
//       pairs with TARGET through its advert, sends "analysis.result" (an answer to nothing)
//       and unpairs twice; prints one JSON line per step: {"step","status","body"}.
#include "vexlo_protocol/loopback_http.hpp"
#include "vexlo_protocol/siblings.hpp"
#include "vexlo_protocol/token.hpp"

#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace vexlo_protocol;
namespace fs = std::filesystem;

std::string self_exe() {
    return fs::read_symlink("/proc/self/exe").native();
}

manifest::VexloPlugin own_manifest(const std::string& id, const std::string& launch) {
    manifest::VexloPlugin m;
    m.schema = "vexlo-plugin/1";
    m.id = id;
    m.name = "Sib";
    m.version = "1.0.0";
    m.publisher = "Test";
    m.api_version = 1;
    m.core_api = "v1";
    m.icon.png = "icon.png";
    m.launch.path = launch;
    m.launch.single_instance = true;
    m.launch.ready_timeout_ms = 5000;
    m.ipc = {"http-loopback", "/v1/vexlo"};
    m.verbs.offers = {{"analysis.result", 1}};
    m.verbs.accepts = {{"track.open", 1, {}, std::vector<std::string>{"wav"}, {}}};
    return m;
}

int fail(const std::string& why) {
    std::cerr << "vexlo_test_sibling: " << why << "\n";
    return 2;
}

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

int serve(const siblings::roots::VexloRoots& roots, const std::string& id, int ready_after_ms,
          const std::string& log) {
    if (auto r = siblings::registry::ensure_registered(roots, own_manifest(id, self_exe()), {}); !r)
        return fail(r.error().text());
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 16) != 0)
        return fail("cannot listen");
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread([roots, id, ready_after_ms, port = ntohs(a.sin_port)] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ready_after_ms));
        manifest::run::VexloRun run{"vexlo-run/1",
                                    id,
                                    static_cast<std::uint32_t>(::getpid()),
                                    self_exe(),
                                    port,
                                    pair::store::generate_token().substr(0, 32),
                                    "2026-01-01T00:00:00.000Z",
                                    pair::store::generate_token()};
        if (auto w = siblings::advert::write_advert(roots, run); !w) std::_Exit(3);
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
                std::string id_text;
                if (auto v = quarn_json::parse(body); v && v->is_object())
                    if (const auto* h = v->get_object().if_contains("handoffId");
                        h && h->is_string())
                        id_text = std::string(h->get_string());
                quarn_json::Object data{{"handoffId", id_text}, {"state", "queued"}};
                quarn_json::Object o{{"ok", true}, {"data", std::move(data)}};
                answer(c, quarn_json::to_string(quarn_json::Value(std::move(o))));
            }
        }
        ::close(c);
    }
}

void print_step(const std::string& step,
                const std::expected<loopback_http::Reply, std::string>& r) {
    quarn_json::Object o;
    o.emplace("step", step);
    if (r) {
        o.emplace("status", r->status);
        o.emplace("body", r->body);
    } else {
        o.emplace("status", 0);
        o.emplace("body", r.error());
    }
    std::cout << quarn_json::to_string(quarn_json::Value(std::move(o))) << std::endl;
}

int pair_with(const siblings::roots::VexloRoots& roots, const std::string& id,
              const std::string& target) {
    auto read = siblings::advert::read_advert(roots, target);
    if (!read || !*read) return fail("no advert of " + target);
    auto* valid = std::get_if<manifest::error::Valid<manifest::run::VexloRun>>(&**read);
    if (!valid) return fail("the advert of " + target + " is not valid");
    const auto& advert = valid->record;
    quarn_json::Object from{
        {"id", id}, {"name", "Sib"}, {"version", "1.0.0"}, {"apiVersion", 1}, {"exe", self_exe()}};
    quarn_json::Object verbs{{"send", quarn_json::Array{"analysis.result"}},
                             {"receive", quarn_json::Array{"track.open"}}};
    quarn_json::Object body{
        {"v", 1}, {"nonce", "n-1"}, {"from", std::move(from)}, {"verbs", std::move(verbs)}};
    auto paired = loopback_http::post(
        advert.port, "/v1/vexlo/pair", {{"x-vexlo-intro", advert.intro_secret}},
        quarn_json::to_string(quarn_json::Value(std::move(body))), std::chrono::seconds(75));
    print_step("pair", paired);
    if (!paired) return 1;
    auto v = quarn_json::parse(paired->body);
    if (!v || !v->is_object() || !v->get_object().if_contains("data")) return 0;
    const std::string token(v->at("data").at("token").as_string());
    const std::vector<std::pair<std::string, std::string>> auth{
        {"authorization", "Bearer " + token}};
    const std::string result =
        R"({"v":1,"handoffId":"0f8fad5b-d9cb-469f-a165-70867728950e","correlationId":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
        R"("sentAt":"2026-01-01T00:00:00.000Z","ref":"quarn:track:nothing","tool":{"id":"sib","version":"1"},)"
        R"("analysis":{"schema":"x/1","data":{}}})";
    print_step("verb", loopback_http::post(advert.port, "/v1/vexlo/verb/analysis.result", auth,
                                           result, std::chrono::seconds(30)));
    print_step("unpair", loopback_http::post(advert.port, "/v1/vexlo/unpair", auth, "",
                                             std::chrono::seconds(30)));
    print_step("unpair", loopback_http::post(advert.port, "/v1/vexlo/unpair", auth, "",
                                             std::chrono::seconds(30)));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        if (const char* env = std::getenv("VEXLO_TEST_SIBLING")) {
            std::istringstream words(env);
            std::string w;
            while (words >> w)
                args.push_back(w);
        }
    if (args.empty()) return fail("no mode");
    std::map<std::string, std::string> flags;
    for (std::size_t i = 1; i + 1 < args.size(); i += 2)
        flags[args[i]] = args[i + 1];
    auto roots = siblings::roots::VexloRoots::for_user();
    if (!roots) return fail("no per-user roots");
    const std::string id = flags.count("--id") ? flags["--id"] : "com.example.sibling";
    if (args[0] == "serve")
        return serve(*roots, id,
                     flags.count("--ready-after-ms") ? std::stoi(flags["--ready-after-ms"]) : 0,
                     flags.count("--log") ? flags["--log"] : "");
    if (args[0] == "register") {
        auto r = siblings::registry::ensure_registered(
            *roots, own_manifest(id, flags.count("--launch") ? flags["--launch"] : self_exe()), {});
        return r ? 0 : fail(r.error().text());
    }
    if (args[0] == "pair") return pair_with(*roots, id, flags["--target"]);
    return fail("unknown mode " + args[0]);
}
