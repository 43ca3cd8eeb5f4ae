// The LAN listener's connection limits: one host holds a share of the cap and sheds its own
// connections beyond it, the cap sheds the connection idle or reading longest of the host
// holding most, and a client that never starts its handshake is closed at the deadline. The
// hosts are loopback addresses of their own (127.0.0.2 and on); the phone's is 127.0.0.1.
#include "lan_support.hpp"

#include "quarn_test/wait.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <deque>

namespace lan_test {
namespace {

// The loopback address 127.0.0.<n>: each one another host to the listener.
std::string host(int n) {
    return "127.0.0." + std::to_string(n);
}

TEST(PairLan, CapShedsTheConnectionIdleLongest) {
    Listener lan;
    Phone phone(lan.rig.id().fingerprint);
    // One client for every host, declared before the streams it makes: their timers belong to
    // its io_context, which must outlive them.
    Phone from(lan.rig.id().fingerprint);
    std::vector<std::unique_ptr<beast::ssl_stream<beast::tcp_stream>>> held;
    boost::system::error_code ec;
    // Eight hosts hold their whole share each.
    for (std::size_t i = 0; i < lan::kMaxConnections; ++i) {
        from.source = host(2 + static_cast<int>(i / lan::kMaxConnectionsPerAddress));
        held.push_back(from.connect(lan.port(), ec));
        ASSERT_FALSE(ec) << i;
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

// A phone's connection still in its handshake while another host opens a hundred connections
// and sends nothing: the host sheds only its own (at its share of eight), so the phone's
// handshake and claim go through. A listener that shed the connection in its handshake longest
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
    // The flood's ninth newest is shed when its newest is taken: once it is closed, the
    // listener has seen every one of them.
    char byte;
    boost::system::error_code ec;
    flood[flood.size() - 1 - lan::kMaxConnectionsPerAddress].read_some(asio::buffer(&byte, 1), ec);
    EXPECT_TRUE(ec);
    // Its last eight are still open: nothing to read yet, and no end.
    for (std::size_t i = flood.size() - lan::kMaxConnectionsPerAddress; i < flood.size(); ++i) {
        flood[i].non_blocking(true);
        flood[i].read_some(asio::buffer(&byte, 1), ec);
        EXPECT_EQ(ec, asio::error::would_block) << i;
    }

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

// One host opening connections from 127.0.0.2 as fast as it can until it is dropped, holding
// the latest 256 (more than the listener's cap), half of them with a partial ClientHello sent.
class FloodingHost {
public:
    explicit FloodingHost(std::uint16_t port)
        : thread_([this, port] {
              asio::io_context io;
              std::deque<asio::ip::tcp::socket> open;
              // A TLS record header and the start of a ClientHello, never finished.
              const std::string partial("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
              while (!stop_) {
                  try {
                      open.push_back(silent(io, host(2), port));
                  } catch (const std::exception&) {
                      continue; // refused or reset: the next one
                  }
                  boost::system::error_code ignored;
                  if (++opened_ % 2 == 0) asio::write(open.back(), asio::buffer(partial), ignored);
                  if (open.size() > 4 * lan::kMaxConnections) open.pop_front();
              }
          }) {}
    ~FloodingHost() {
        stop_ = true;
        thread_.join();
    }
    std::uint64_t opened() const { return opened_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::uint64_t> opened_{0};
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
    FloodingHost flood(port);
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
