// The LAN listener's connection limits: at the cap one address or host past its share sheds its
// own connections, what is still in its handshake goes before what is past it, then the
// connection idle or reading longest of the host holding most, and a client that never starts
// its handshake is closed at the deadline. The hosts are loopback /24s of their own (127.0.2.0
// and on); the phone's is 127.0.0.1, in 127.0.0.0/24.
#include "lan_support.hpp"

#include "quarn_test/wait.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>

namespace lan_test {
namespace {

// The loopback address 127.0.<n>.1: each one on another host to the listener (another /24).
std::string host(int n) {
    return "127.0." + std::to_string(n) + ".1";
}

// One poll of an unknown claim on a connection held open, answered 401: once its answer is read
// the connection is past its handshake and idle at the listener. The status, or 0.
unsigned exchange(beast::ssl_stream<beast::tcp_stream>& stream) {
    http::request<http::string_body> req{http::verb::get, "/v1/pair/claim/x", 11};
    req.set(http::field::host, "quarn-pair");
    req.set("x-quarn-nonce", "n");
    boost::system::error_code ec;
    http::write(stream, req, ec);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    if (!ec) http::read(stream, buf, res, ec);
    return ec ? 0 : res.result_int();
}

// The addresses 127.0.<net>.<first> to 127.0.<net>.<first + count - 1>: as many addresses of one
// host (one /24).
std::vector<std::string> addresses(int net, int first, int count) {
    std::vector<std::string> out;
    for (int i = first; i < first + count; ++i)
        out.push_back("127.0." + std::to_string(net) + "." + std::to_string(i));
    return out;
}

TEST(PairLan, CapShedsTheConnectionIdleLongest) {
    Listener lan;
    Phone phone(lan.rig.id().fingerprint);
    // One client for every host, declared before the streams it makes: their timers belong to
    // its io_context, which must outlive them.
    Phone from(lan.rig.id().fingerprint);
    std::vector<std::unique_ptr<beast::ssl_stream<beast::tcp_stream>>> held;
    boost::system::error_code ec;
    // Eight hosts hold their whole share each, every connection idle after one exchange.
    for (std::size_t i = 0; i < lan::kMaxConnections; ++i) {
        from.source = host(2 + static_cast<int>(i / lan::kMaxConnectionsPerAddress));
        held.push_back(from.connect(lan.port(), ec));
        ASSERT_FALSE(ec) << i;
        ASSERT_EQ(exchange(*held.back()), 401u) << i;
    }
    // The 65th is served; the first, idle the longest, is closed to make room.
    auto r =
        phone.call(lan.port(), http::verb::get, "/v1/pair/claim/x", {}, {{"x-quarn-nonce", "n"}});
    EXPECT_EQ(r.result_int(), 401u);
    char byte;
    held.front()->read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
}

// Eighty TLS connections from ten hosts that each send a claim's head and drip its body hold
// more than the listener's cap: every poll of a real claim still gets through, each shedding the
// connection that has been reading longest (a listener that shed only idle connections refused
// them all).
TEST(PairLan, DrippingClaimsDoNotKeepAPollOut) {
    Listener lan;
    Phone phone(lan.rig.id().fingerprint);
    const auto offer = lan.rig.open_session();
    auto claimed =
        phone.call(lan.port(), http::verb::post, "/v1/pair/claim", claim_body(offer.code), kJson);
    ASSERT_EQ(claimed.result_int(), 202u) << claimed.body();
    const std::string pairing(json(claimed.body()).at("pairingId").get_string());

    Phone attacker(lan.rig.id().fingerprint);
    std::vector<std::unique_ptr<beast::ssl_stream<beast::tcp_stream>>> drippers;
    const std::string head = "POST /v1/pair/claim HTTP/1.1\r\nhost: x\r\ncontent-type: "
                             "application/json\r\ncontent-length: 4000\r\n\r\n{";
    for (int i = 0; i < 80; ++i) {
        boost::system::error_code ec;
        attacker.source = host(2 + i % 10);
        auto s = attacker.connect(lan.port(), ec);
        if (!ec) asio::write(*s, asio::buffer(head), ec);
        if (!ec) drippers.push_back(std::move(s));
    }
    ASSERT_GE(drippers.size(), lan::kMaxConnections);
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        while (!stop) {
            for (auto& d : drippers) {
                boost::system::error_code ignored;
                asio::write(*d, asio::buffer(" ", 1), ignored);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    int polled = 0;
    for (int i = 0; i < 8; ++i) {
        try {
            auto r = phone.call(lan.port(), http::verb::get, "/v1/pair/claim/" + pairing, {},
                                {{"x-quarn-nonce", b64url16(7)}});
            polled += r.body() == R"({"status":"pending"})";
        } catch (const std::exception&) {
            // closed before an answer
        }
    }
    stop = true;
    drip.join();
    EXPECT_EQ(polled, 8);
}

// A raw TCP connection from `source`, accepted by the listener and then left silent.
asio::ip::tcp::socket silent(asio::io_context& io, const std::string& source, std::uint16_t port) {
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    // The port is chosen at the connect and a close resets: thousands of them leave no ports
    // waiting behind.
    const int no_port = 1;
    ::setsockopt(socket.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &no_port,
                 sizeof no_port);
    socket.set_option(asio::socket_base::linger(true, 0));
    socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0));
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    return socket;
}

// Whether `socket` is still open with nothing to read: no end, no bytes.
bool still_open(asio::ip::tcp::socket& socket) {
    char byte;
    boost::system::error_code ec;
    socket.non_blocking(true);
    socket.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::would_block;
}

// Whether the listener has closed `socket`: waits for the end, the one event that ends the read.
bool closed(asio::ip::tcp::socket& socket) {
    char byte;
    boost::system::error_code ec;
    socket.read_some(asio::buffer(&byte, 1), ec);
    return bool(ec);
}

// A phone's connection still in its handshake while another host opens a hundred connections
// and sends nothing: past the cap the host sheds only its own, so the phone's handshake and
// claim go through. A listener that shed the connection in its handshake longest
// closed the phone's.
TEST(PairLan, AFloodFromOneHostShedsOnlyItsOwnConnections) {
    Listener lan;
    const auto offer = lan.rig.open_session();
    Phone phone(lan.rig.id().fingerprint);
    quarn_pair_test::TlsStream held(phone.io, phone.ctx);
    beast::get_lowest_layer(held).connect(
        asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), lan.port()));

    asio::io_context io;
    std::vector<asio::ip::tcp::socket> flood;
    for (int i = 0; i < 100; ++i)
        flood.push_back(silent(io, host(2), lan.port()));
    // The listener holds the phone's and the flood's newest: the one before them is shed when
    // the newest is taken, so once it is closed the listener has seen every one of them.
    const std::size_t shed = flood.size() - (lan::kMaxConnections - 1);
    EXPECT_TRUE(closed(flood[shed - 1]));
    // The newest are still open: nothing to read yet, and no end.
    for (std::size_t i = shed; i < flood.size(); ++i)
        EXPECT_TRUE(still_open(flood[i])) << i;
    boost::system::error_code ec;

    held.handshake(ssl::stream_base::client, ec);
    ASSERT_FALSE(ec) << ec.message();
    http::request<http::string_body> req{http::verb::post, "/v1/pair/claim", 11};
    req.set(http::field::host, "quarn-pair");
    req.set(http::field::content_type, "application/json");
    req.body() = claim_body(offer.code);
    req.prepare_payload();
    http::write(held, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(held, buf, res);
    EXPECT_EQ(res.result_int(), 202u) << res.body();
}

// A connection past its handshake, idle, while connections that send nothing fill the listener
// beside it, from eighty addresses of another host or from its own address: past the cap they
// shed their own oldest for their newest, whatever their addresses, and a newcomer of a third
// host sheds one of them too, while the idle connection, opened before them all, is left alone
// and still answered. A listener that shed an idle connection before one in its handshake
// closed it when the flood came from its own address.
TEST(PairLan, AConnectionPastItsHandshakeOutlastsFloodsThatSendNothing) {
    const struct {
        const char* what;
        std::string kept_from;
        std::vector<std::string> flood_from;
    } cases[] = {
        {"eighty addresses of another host", host(5), addresses(4, 1, 80)},
        {"its own address", "127.0.0.1", std::vector<std::string>(100, "127.0.0.1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Listener lan;
        Phone phone(lan.rig.id().fingerprint);
        phone.source = c.kept_from;
        boost::system::error_code ec;
        auto kept = phone.connect(lan.port(), ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_EQ(exchange(*kept), 401u);

        asio::io_context io;
        std::vector<asio::ip::tcp::socket> flood;
        for (const auto& from : c.flood_from)
            flood.push_back(silent(io, from, lan.port()));
        // The listener holds the idle connection and the flood's newest: the last one shed is
        // closed once the listener has taken the newest.
        const std::size_t shed = flood.size() - (lan::kMaxConnections - 1);
        EXPECT_TRUE(closed(flood[shed - 1]));
        for (std::size_t i = shed; i < flood.size(); ++i)
            EXPECT_TRUE(still_open(flood[i])) << i;
        auto third = silent(io, host(6), lan.port());
        EXPECT_TRUE(closed(flood[shed]));
        EXPECT_TRUE(still_open(third));
        EXPECT_EQ(exchange(*kept), 401u);
    }
}

// What each connection of a flood sends before it is left alone.
enum class Sends { Nothing, PartialHello, Either };

// A flood of connections opened from each of `sources` in turn, `per_second` a second (as fast
// as it can with 0), until it is dropped, holding the latest 256 (more than the listener's cap).
class Flood {
public:
    Flood(std::uint16_t port, std::vector<std::string> sources, Sends sends, int per_second = 0)
        : thread_([this, port, sources = std::move(sources), sends, per_second] {
              asio::io_context io;
              std::deque<asio::ip::tcp::socket> open;
              // A TLS record header and the start of a ClientHello, never finished.
              const std::string partial("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
              const auto started = std::chrono::steady_clock::now();
              for (std::uint64_t n = 0; !stop_; ++n) {
                  // The pace of the flood, not a wait for anything.
                  if (per_second > 0)
                      std::this_thread::sleep_until(
                          started + std::chrono::nanoseconds(static_cast<std::int64_t>(n) *
                                                             1'000'000'000 / per_second));
                  try {
                      open.push_back(silent(io, sources[n % sources.size()], port));
                  } catch (const std::exception&) {
                      continue; // refused or reset: the next one
                  }
                  boost::system::error_code ignored;
                  const bool hello =
                      sends == Sends::PartialHello || (sends == Sends::Either && opened_ % 2 == 1);
                  if (hello) asio::write(open.back(), asio::buffer(partial), ignored);
                  ++opened_;
                  if (open.size() > 4 * lan::kMaxConnections) open.pop_front();
              }
              per_second_ =
                  static_cast<double>(opened_) /
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
          }) {}
    ~Flood() { stop(); }
    // Ends the flood; how many connections it opened a second.
    double stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return per_second_;
    }
    std::uint64_t opened() const { return opened_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> opened_{0};
    double per_second_ = 0;
    std::thread thread_;
};

// A phone's call through the flood: the reply's status and body, or how the connection ended.
std::string answer(Phone& phone, std::uint16_t port, http::verb verb, const std::string& target,
                   const std::string& body, const quarn_pair_test::Headers& headers) {
    try {
        const auto r = phone.call(port, verb, target, body, headers);
        return std::to_string(r.result_int()) + " " + r.body();
    } catch (const std::exception& e) {
        return std::string("closed: ") + e.what();
    }
}

// While another host floods the listener, a phone pairs, and every one of its polls and channel
// calls is answered. A listener that shed the connection in its handshake longest closed the
// phone's now and then.
TEST(PairLan, APhonePairsAndPollsThroughAFloodFromAnotherHost) {
    Listener lan;
    const auto port = lan.port();
    const auto offer = lan.rig.open_session();
    Flood flood(port, {host(2)}, Sends::Either);
    // The host has pushed past the whole cap before the phone starts.
    ASSERT_TRUE(quarn_test::eventually([&] { return flood.opened() > 4 * lan::kMaxConnections; }));
    Phone phone(lan.rig.id().fingerprint);
    const auto claimed =
        answer(phone, port, http::verb::post, "/v1/pair/claim", claim_body(offer.code), kJson);
    ASSERT_TRUE(claimed.starts_with("202 ")) << claimed;
    const std::string pairing(json(claimed.substr(4)).at("pairingId").get_string());
    const quarn_pair_test::Headers nonce{{"x-quarn-nonce", b64url16(7)}};
    const std::string poll = "/v1/pair/claim/" + pairing;
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(answer(phone, port, http::verb::get, poll, {}, nonce),
                  R"(200 {"status":"pending"})");
    ASSERT_TRUE(lan.rig.service->decide(pairing, true));
    const auto approved = answer(phone, port, http::verb::get, poll, {}, nonce);
    ASSERT_TRUE(approved.starts_with("200 ")) << approved;
    const auto tokens = json(approved.substr(4));
    ASSERT_EQ(tokens.at("status").get_string(), "approved");
    const std::string device(tokens.at("deviceId").get_string());
    const quarn_pair_test::Headers auth{
        {"authorization", "Bearer " + std::string(tokens.at("accessToken").get_string())}};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(answer(phone, port, http::verb::post, "/v1/ipc/library:list", {}, auth),
                  R"(200 {"ok":true,"data":{"device":")" + device + R"(","args":0}})");
}

// A paired phone polls twenty times through each flood of connections that never finish their
// handshake: from many addresses of the phone's own host, from its own address, from many of
// another host, slow and fast. Its connections, each new, finish their handshakes and are
// answered: a listener that shed an idle connection past its handshake before one still in its
// handshake closed about half of them.
TEST(PairLan, APhonesPollsGetThroughFloodsInTheirHandshake) {
    Listener lan;
    const auto port = lan.port();
    Phone phone(lan.rig.id().fingerprint);
    const auto offer = lan.rig.open_session();
    const auto claimed =
        answer(phone, port, http::verb::post, "/v1/pair/claim", claim_body(offer.code), kJson);
    ASSERT_TRUE(claimed.starts_with("202 ")) << claimed;
    const std::string poll =
        "/v1/pair/claim/" + std::string(json(claimed.substr(4)).at("pairingId").get_string());
    const quarn_pair_test::Headers nonce{{"x-quarn-nonce", b64url16(7)}};
    struct Case {
        const char* what;
        std::vector<std::string> sources;
    };
    const std::vector<Case> cases{
        {"64 addresses of the phone's host", addresses(0, 2, 64)},
        {"250 addresses of the phone's host", addresses(0, 2, 250)},
        {"the phone's own address", {"127.0.0.1"}},
        {"250 addresses of another host", addresses(3, 1, 250)},
    };
    for (const auto& c : cases) {
        for (const auto sends : {Sends::Nothing, Sends::PartialHello}) {
            for (const int per_second : {100, 2000}) {
                const std::string form =
                    std::string(c.what) +
                    (sends == Sends::Nothing ? ", nothing sent, " : ", a partial hello, ") +
                    std::to_string(per_second) + " a second";
                SCOPED_TRACE(form);
                Flood flood(port, c.sources, sends, per_second);
                // The flood has filled what it may hold before the phone starts.
                ASSERT_TRUE(
                    quarn_test::eventually([&] { return flood.opened() > lan::kMaxConnections; }));
                int answered = 0;
                std::string missed; // how the first poll not answered ended
                for (int i = 0; i < 20; ++i) {
                    const auto got = answer(phone, port, http::verb::get, poll, {}, nonce);
                    if (got == R"(200 {"status":"pending"})")
                        ++answered;
                    else if (missed.empty())
                        missed = got;
                }
                const double rate = flood.stop();
                std::printf("%s: %d of 20 answered, the flood at %.0f a second\n", form.c_str(),
                            answered, rate);
                EXPECT_GE(answered, 19) << missed;
                if (!missed.empty()) std::printf("  missed: %s\n", missed.c_str());
            }
        }
    }
}

TEST(PairLan, SilentClientIsClosedAtTheHandshakeDeadline) {
    Listener lan;
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), lan.port()));
    const auto started = std::chrono::steady_clock::now();
    char byte;
    boost::system::error_code ec;
    // Blocks until the listener hangs up: the only event that ends this read.
    socket.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
}

} // namespace
} // namespace lan_test
