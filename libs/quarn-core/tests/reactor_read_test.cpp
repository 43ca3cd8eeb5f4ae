// The reactor's read over a real loopback connection: it receives only once the socket has
// signalled after a read that drained it, never loses bytes that came before it started or that
// a full read left behind, and ends on cancel or on the peer's close.
#include "server/reactor_read.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>

namespace quarn_core::server::reactor_read_test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

struct Outcome {
    boost::system::error_code ec;
    std::string bytes;
};

class ReactorRead : public ::testing::Test {
protected:
    void SetUp() override {
        tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }

    // Starts a read of at most `wanted` bytes whose receives are counted in `receives`.
    void start(std::size_t wanted) {
        outcome.reset();
        into.assign(wanted, '\0');
        async_reactor_read(
            server, wanted,
            [this] {
                ++receives;
                const ssize_t n =
                    ::recv(server.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
                return Received{n, errno};
            },
            [this](boost::system::error_code ec, std::size_t n) {
                outcome = Outcome{ec, into.substr(0, n)};
            });
    }

    // Runs the loop until the read has completed (false when it never did).
    bool finish() {
        io.restart();
        while (!outcome)
            if (io.run_one_for(10s) == 0) return false;
        return true;
    }

    void send(const std::string& text) { asio::write(client, asio::buffer(text)); }

    asio::io_context io{1};
    tcp::socket server{io}, client{io};
    std::string into;
    int receives = 0;
    std::optional<Outcome> outcome;
};

TEST_F(ReactorRead, AfterAReadThatDrainedTheSocketItWaitsForTheSignalWithoutReceiving) {
    // The first read waits before its bytes come, so the socket's one signal is theirs.
    start(64);
    io.restart();
    io.poll();
    ASSERT_FALSE(outcome);
    send("first");
    ASSERT_TRUE(finish());
    EXPECT_FALSE(outcome->ec);
    EXPECT_EQ(outcome->bytes, "first");

    // Nothing is there: the read waits, with no receive that would find nothing.
    const int before = receives;
    start(64);
    io.restart();
    io.poll();
    EXPECT_FALSE(outcome);
    EXPECT_EQ(receives, before);

    send("second");
    ASSERT_TRUE(finish());
    EXPECT_FALSE(outcome->ec);
    EXPECT_EQ(outcome->bytes, "second");
    EXPECT_EQ(receives, before + 1) << "one receive, when the bytes had come";
}

TEST_F(ReactorRead, BytesThatCameBeforeTheReadStartedAreRead) {
    send("a");
    start(64);
    ASSERT_TRUE(finish());
    // Sent while no read waits, whether or not the loop has seen the socket's signal yet.
    send("bc");
    io.restart();
    io.poll();
    start(64);
    ASSERT_TRUE(finish());
    EXPECT_FALSE(outcome->ec);
    EXPECT_EQ(outcome->bytes, "bc");
}

TEST_F(ReactorRead, AReadThatFilledWhatItAskedForLeavesTheRestToTheNextAtOnce) {
    send("0123456789");
    std::string all;
    // Without a new signal from the socket: what a full read left behind is not waited for.
    for (int i = 0; i < 3; ++i) {
        start(4);
        ASSERT_TRUE(finish()) << "read " << i;
        ASSERT_FALSE(outcome->ec);
        all += outcome->bytes;
    }
    EXPECT_EQ(all, "0123456789");
}

TEST_F(ReactorRead, ACancelOrTheSocketsCloseEndsTheWait) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "close" : "cancel");
        start(64);
        io.restart();
        io.poll();
        ASSERT_FALSE(outcome);
        boost::system::error_code ignored;
        if (close)
            server.close(ignored);
        else
            server.cancel(ignored);
        ASSERT_TRUE(finish());
        EXPECT_EQ(outcome->ec, asio::error::operation_aborted);
        EXPECT_TRUE(outcome->bytes.empty());
    }
}

TEST_F(ReactorRead, ThePeersCloseEndsItWithTheEndOfTheStream) {
    send("last");
    client.shutdown(tcp::socket::shutdown_send);
    start(64);
    ASSERT_TRUE(finish());
    EXPECT_EQ(outcome->bytes, "last");
    start(64);
    ASSERT_TRUE(finish());
    EXPECT_EQ(outcome->ec, asio::error::eof);
}

TEST_F(ReactorRead, AFailedReceiveIsTheReadsError) {
    async_reactor_read(
        server, 8,
        [] {
            return Received{-1, ECONNRESET};
        },
        [this](boost::system::error_code ec, std::size_t) {
            outcome = Outcome{ec, {}};
        });
    ASSERT_TRUE(finish());
    EXPECT_EQ(outcome->ec,
              boost::system::error_code(ECONNRESET, asio::error::get_system_category()));
}

} // namespace
} // namespace quarn_core::server::reactor_read_test
