// A small sibling application over the protocol library, for the tests that need a second real
// program: its own manifest, launch path and verbs. Arguments come from the command line, or,
// when it is started without any (as a launch on demand starts it), from VEXLO_TEST_SIBLING.
//
//   vexlo_test_sibling serve --id ID [--ready-after-ms N] [--log FILE] [--answer-after-ms M]
//                            [--locked-first K] [--check-wav 1]
//       registers ID with this executable as its launch path, listens on 127.0.0.1, writes its
//       advert N ms later and answers "pair" with a token and "verb/track.open" with "queued"
//       (each request body appended to FILE as one line); runs until killed. A "track.open" is
//       answered M ms after it arrived; the first K are refused as "resource_locked". With
//       --check-wav the track it names is checked before it is taken: the file at its source path
//       must be a RIFF WAVE file whose size and SHA-256 are the asset's, else the verb is refused
//       as "bad_request"; a taken track adds the line "checked <handoffId> <sha256>" to FILE.
//   vexlo_test_sibling register --id ID [--launch PATH] [--track-open-v V]
//       registers ID (launch path PATH, else this executable; accepting "track.open" version 1,
//       or no verb at all with V 0) and exits.
//   vexlo_test_sibling hostile --id ID --reply KIND
//       registers ID, listens on 127.0.0.1, writes its advert at once and answers every request
//       with a reply that never ends, until the caller goes away: KIND "huge-chunk" sends chunk
//       sizes of ffffffffffffffff, "chunk-line" one chunk-size line of endless digits,
//       "trailers" a last chunk and trailer fields without end, "head" header fields without
//       end, "big-body" well-formed chunks without end; "drip" answers a pairing and then sends
//       a reply of a declared 1,000,000 bytes one byte every 100 ms.
//   vexlo_test_sibling pair --id ID --target TARGET [--stay 1] [--name NAME]
//       pairs with TARGET through its advert, sends "analysis.result" (an answer to nothing)
//       and, unless it stays paired, unpairs twice; prints one JSON line per step:
//       {"step","status","body"}. NAME is the name it gives (else "Sib").
//   vexlo_test_sibling pair-forked --id ID --target TARGET --exec PROGRAM
//       the forged pairing: connects to TARGET, forks, and while this process becomes PROGRAM
//       ("PROGRAM hold", which keeps the inherited connection open until the child is done), the
//       child asks to pair over that connection as PROGRAM and prints the "pair" step.
//   vexlo_test_sibling pair-handed --id ID --port P --intro SECRET --exec PROGRAM
//       the caller that hands its connection over and takes it back: connects to port P, sends
//       its pair request (with the intro SECRET) but its last byte, starts "PROGRAM hold" with
//       the connection inherited, sends the last byte and lets go of its own copy, so that
//       PROGRAM alone holds the connection once the request is whole, and prints the step
//       "handed" (status 0, body "ok"). On a line on its standard input it takes the connection
//       back from PROGRAM (pidfd_getfd), prints the step "taken" (body "ok" or the system's
//       error), then reads the reply and prints the "pair" step.
//   vexlo_test_sibling hold --ready-fd R --done-fd D
//       writes one byte to R, then waits for the end of D.
//   vexlo_test_sibling as-user UID MODE ...
//       runs MODE with its arguments as the user UID (group UID, no other groups).
#include "sibling_app.hpp"

#include "vexlo_protocol/loopback_http.hpp"
#include "vexlo_protocol/siblings.hpp"
#include "vexlo_protocol/token.hpp"

#include "quarn_contract/digest.hpp"
#include "quarn_json/reader.hpp"
#include "quarn_json/writer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sibling_app {

std::string self_exe() {
    return fs::read_symlink("/proc/self/exe").native();
}

manifest::VexloPlugin own_manifest(const std::string& id, const std::string& launch,
                                   std::uint32_t track_open_v) {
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
    if (track_open_v > 0)
        m.verbs.accepts = {{"track.open", track_open_v, {}, std::vector<std::string>{"wav"}, {}}};
    return m;
}

int fail(const std::string& why) {
    std::cerr << "vexlo_test_sibling: " << why << "\n";
    return 2;
}

namespace {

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

std::optional<manifest::run::VexloRun> advert_of(const siblings::roots::VexloRoots& roots,
                                                 const std::string& target) {
    auto read = siblings::advert::read_advert(roots, target);
    if (!read || !*read) return std::nullopt;
    auto* valid = std::get_if<manifest::error::Valid<manifest::run::VexloRun>>(&**read);
    if (!valid) return std::nullopt;
    return valid->record;
}

std::string pair_body(const std::string& id, const std::string& name, const std::string& exe) {
    quarn_json::Object from{
        {"id", id}, {"name", name}, {"version", "1.0.0"}, {"apiVersion", 1}, {"exe", exe}};
    quarn_json::Object verbs{{"send", quarn_json::Array{"analysis.result"}},
                             {"receive", quarn_json::Array{"track.open"}}};
    quarn_json::Object body{
        {"v", 1}, {"nonce", "n-1"}, {"from", std::move(from)}, {"verbs", std::move(verbs)}};
    return quarn_json::to_string(quarn_json::Value(std::move(body)));
}

int pair_with(const siblings::roots::VexloRoots& roots, const std::string& id,
              const std::string& target, bool stay, const std::string& name) {
    auto found = advert_of(roots, target);
    if (!found) return fail("no valid advert of " + target);
    const auto& advert = *found;
    auto paired =
        loopback_http::post(advert.port, "/v1/vexlo/pair", {{"x-vexlo-intro", advert.intro_secret}},
                            pair_body(id, name, self_exe()), std::chrono::seconds(75));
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
    if (stay) return 0;
    print_step("unpair", loopback_http::post(advert.port, "/v1/vexlo/unpair", auth, "",
                                             std::chrono::seconds(30)));
    print_step("unpair", loopback_http::post(advert.port, "/v1/vexlo/unpair", auth, "",
                                             std::chrono::seconds(30)));
    return 0;
}

// A pair request as it goes over the wire.
std::string pair_request(std::uint16_t port, const std::string& intro, const std::string& body) {
    return "POST /v1/vexlo/pair HTTP/1.1\r\nhost: 127.0.0.1:" + std::to_string(port) +
           "\r\ncontent-type: application/json\r\nx-vexlo-intro: " + intro +
           "\r\ncontent-length: " + std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" +
           body;
}

// The whole reply read from the connection until the Core closes it.
loopback_http::Reply read_reply(int fd) {
    std::string reply;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
        const auto head = reply.find("\r\n\r\n");
        if (head == std::string::npos) continue;
        std::string lower = reply.substr(0, head);
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = lower.find("content-length:");
        if (at != std::string::npos && reply.size() >= head + 4 + std::stoul(lower.substr(at + 15)))
            break;
    }
    const auto head = reply.find("\r\n\r\n");
    loopback_http::Reply r;
    r.status = reply.size() > 12 ? static_cast<unsigned>(std::stoul(reply.substr(9, 3))) : 0;
    r.body = head == std::string::npos ? std::string() : reply.substr(head + 4);
    return r;
}

// The child's side of the forged pairing: one request over the inherited connection, the whole
// reply read until the Core closes it.
void ask_over(int fd, const manifest::run::VexloRun& advert, const std::string& body) {
    const std::string request = pair_request(advert.port, advert.intro_secret, body);
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    print_step("pair", read_reply(fd));
}

// A step that is no exchange, in the same line: status 0, and what came of it.
void print_done(const std::string& step, const std::string& outcome) {
    loopback_http::Reply r;
    r.body = outcome;
    print_step(step, r);
}

// A connection to the loopback port, inherited across fork and exec on purpose; -1 when it
// cannot be made.
int connect_inherited(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    ::close(fd);
    return -1;
}

// This process becomes "PROGRAM hold" over the two pipe ends, keeping every descriptor it has.
[[noreturn]] void become_holder(const std::string& program, int ready_fd, int done_fd) {
    const std::string r = std::to_string(ready_fd), d = std::to_string(done_fd);
    ::execl(program.c_str(), program.c_str(), "hold", "--ready-fd", r.c_str(), "--done-fd",
            d.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
}

// The caller that hands its connection to the registered program and takes it back: see the
// usage above.
int pair_handed(const std::string& id, std::uint16_t port, const std::string& intro,
                const std::string& program) {
    const int fd = connect_inherited(port);
    if (fd < 0) return fail("connect");
    const std::string request = pair_request(port, intro, pair_body(id, "Sib", program));
    if (::send(fd, request.data(), request.size() - 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size() - 1))
        return fail("send");
    int ready[2], done[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe(done) != 0) return fail("pipe");
    ::fcntl(done[1], F_SETFD, FD_CLOEXEC);
    std::cout.flush();
    const pid_t child = ::fork();
    if (child < 0) return fail("fork");
    if (child == 0) {
        // The ready end goes to the program; the close-on-exec flag is cleared for it alone.
        ::fcntl(ready[1], F_SETFD, 0);
        become_holder(program, ready[1], done[0]);
    }
    ::close(ready[1]);
    ::close(done[0]);
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) return fail("the program did not start");
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0) return fail("pidfd_open");
    // The last byte is held back by the kernel (for up to 200 ms) while this process lets go of
    // its copy: when the request is whole, the program alone holds the connection.
    const int cork = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
    (void)::send(fd, request.data() + request.size() - 1, 1, MSG_NOSIGNAL);
    ::close(fd);
    print_done("handed", "ok");
    std::string line;
    std::getline(std::cin, line);
    const int back = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    print_done("taken", back >= 0 ? "ok" : std::strerror(errno));
    if (back >= 0) {
        const timeval wait{90, 0};
        ::setsockopt(back, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        print_step("pair", read_reply(back));
    }
    ::close(done[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return 0;
}

// Runs the rest of the command line as another user, from a fresh start of this program (so that
// it may look into its own children as any program of that user may).
int as_user(std::uint32_t uid, const std::vector<std::string>& rest) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
        return fail("cannot become user " + std::to_string(uid));
    const std::string self = self_exe();
    std::vector<char*> argv{const_cast<char*>(self.c_str())};
    for (const auto& a : rest)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(self.c_str(), argv.data());
    return fail("exec");
}

int pair_forked(const siblings::roots::VexloRoots& roots, const std::string& id,
                const std::string& target, const std::string& program) {
    auto advert = advert_of(roots, target);
    if (!advert) return fail("no valid advert of " + target);
    const int fd = connect_inherited(advert->port);
    if (fd < 0) return fail("connect");
    int ready[2], done[2];
    if (::pipe(ready) != 0 || ::pipe(done) != 0) return fail("pipe");
    std::cout.flush();
    const pid_t child = ::fork();
    if (child < 0) return fail("fork");
    if (child > 0) {
        ::close(ready[0]);
        ::close(done[1]);
        become_holder(program, ready[1], done[0]);
    }
    ::close(ready[1]);
    ::close(done[0]);
    // Asked only once the parent runs the program it names.
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) std::_Exit(4);
    ask_over(fd, *advert, pair_body(id, "Sib", program));
    std::_Exit(0);
}

int hold(int ready_fd, int done_fd) {
    const char byte = 'x';
    if (::write(ready_fd, &byte, 1) != 1) return 4;
    ::close(ready_fd);
    char buf[64];
    while (::read(done_fd, buf, sizeof buf) > 0) {
    }
    return 0;
}

} // namespace

} // namespace sibling_app

using namespace sibling_app;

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
    if (args[0] == "as-user" && args.size() > 2)
        return as_user(static_cast<std::uint32_t>(std::stoul(args[1])),
                       std::vector<std::string>(args.begin() + 2, args.end()));
    std::map<std::string, std::string> flags;
    for (std::size_t i = 1; i + 1 < args.size(); i += 2)
        flags[args[i]] = args[i + 1];
    auto roots = siblings::roots::VexloRoots::for_user();
    if (!roots) return fail("no per-user roots");
    const std::string id = flags.count("--id") ? flags["--id"] : "com.example.sibling";
    const auto number = [&](const std::string& flag) {
        return flags.count(flag) ? std::stoi(flags[flag]) : 0;
    };
    if (args[0] == "serve")
        return serve(*roots, id,
                     Behaviour{number("--ready-after-ms"), number("--answer-after-ms"),
                               number("--locked-first"), number("--check-wav") != 0,
                               flags.count("--log") ? flags["--log"] : ""});
    if (args[0] == "register") {
        auto r = siblings::registry::ensure_registered(
            *roots,
            own_manifest(id, flags.count("--launch") ? flags["--launch"] : self_exe(),
                         flags.count("--track-open-v")
                             ? static_cast<std::uint32_t>(number("--track-open-v"))
                             : 1),
            {});
        return r ? 0 : fail(r.error().text());
    }
    if (args[0] == "hostile") return hostile(*roots, id, flags["--reply"]);
    if (args[0] == "pair")
        return pair_with(*roots, id, flags["--target"], flags.count("--stay") > 0,
                         flags.count("--name") ? flags["--name"] : "Sib");
    if (args[0] == "pair-forked")
        return pair_forked(*roots, id, flags["--target"], flags["--exec"]);
    if (args[0] == "pair-handed")
        return pair_handed(id, static_cast<std::uint16_t>(number("--port")), flags["--intro"],
                           flags["--exec"]);
    if (args[0] == "hold") return hold(number("--ready-fd"), number("--done-fd"));
    return fail("unknown mode " + args[0]);
}
