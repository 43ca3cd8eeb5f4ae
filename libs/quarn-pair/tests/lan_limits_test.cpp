// The LAN listener's connection limits: the cap sheds the connection idle or reading longest,
// and a client that never starts its handshake is closed at the deadline.
#include "lan_support.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/ssl.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace lan_test {
namespace {

TEST(PairLan, CapShedsTheConnectionIdleLongest) {
    Listener lan;
    Phone phone(lan.rig.id().fingerprint);
    std::vector<std::unique_ptr<beast::ssl_stream<beast::tcp_stream>>> held;
    boost::system::error_code ec;
    for (std::size_t i = 0; i < lan::kMaxConnections; ++i) {
        held.push_back(phone.connect(lan.port(), ec));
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

// Eighty TLS connections that each send a claim's head and drip its body hold more than the
// listener's cap: every poll of a real claim still gets through, each shedding the connection
// that has been reading longest (a listener that shed only idle connections refused them all).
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
