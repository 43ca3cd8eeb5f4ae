// The reader over real sockets: pipelined requests read one by one from one stream, a peer that
// closes before or inside a message, and a peer that drips bytes, which the exchange's deadline
// ends however often a byte arrives.
#include "quarn_http1/socket.hpp"
#include "quarn_test/loopback.hpp"
#include "quarn_test/refused_port.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace socket_test {
namespace {

using namespace quarn_http1;
using socket::Clock;
using Kind = socket::Failure::Kind;
using namespace std::chrono_literals;

struct Pair {
    int ours = -1, theirs = -1;
    Pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::exception();
        ours = fds[0];
        theirs = fds[1];
    }
    ~Pair() {
        ::close(ours);
        close_theirs();
    }
    void write(std::string_view bytes) const {
        ASSERT_TRUE(socket::send_all(theirs, bytes, Clock::now() + 10s));
    }
    void close_theirs() {
        if (theirs >= 0) ::close(theirs);
        theirs = -1;
    }
};

TEST(Http1Socket, PipelinedRequestsAreReadOneAfterAnother) {
    Pair p;
    p.write("POST /a HTTP/1.1\r\ncontent-length: 3\r\n\r\nabcGET /b HTTP/1.1\r\n\r\n"
            "POST /c HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n2\r\nxy\r\n0\r\n\r\n");
    socket::Stream stream(p.ours);
    Reader reader(Side::Request);
    const auto deadline = Clock::now() + 10s;
    ASSERT_TRUE(stream.read_until(reader, Phase::Body, deadline));
    EXPECT_EQ(reader.head().target, "/a");
    EXPECT_EQ(reader.body(), "");
    ASSERT_TRUE(stream.read_until(reader, Phase::Done, deadline));
    EXPECT_EQ(reader.body(), "abc");
    EXPECT_TRUE(stream.has_received());
    reader.reset();
    // The next one is already here: taken without waiting.
    auto here = stream.take_received(reader, Phase::Done);
    ASSERT_TRUE(here);
    EXPECT_TRUE(*here);
    EXPECT_EQ(reader.head().target, "/b");
    reader.reset();
    ASSERT_TRUE(stream.read_until(reader, Phase::Done, deadline));
    EXPECT_EQ(reader.head().target, "/c");
    EXPECT_EQ(reader.body(), "xy");
    reader.reset();
    p.close_theirs();
    auto end = stream.read_until(reader, Phase::Done, deadline);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().kind, Kind::Closed);
}

TEST(Http1Socket, ClosingInsideAMessageIsCutShortAndABodyToTheCloseEnds) {
    {
        Pair p;
        p.write("HTTP/1.1 200 OK\r\ncontent-length: 10\r\n\r\nabc");
        p.close_theirs();
        socket::Stream stream(p.ours);
        Reader reader(Side::Response);
        auto r = stream.read_until(reader, Phase::Done, Clock::now() + 10s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::CutShort);
    }
    {
        Pair p;
        p.write("HTTP/1.1 200 OK\r\n\r\nto the end");
        p.close_theirs();
        socket::Stream stream(p.ours);
        Reader reader(Side::Response);
        ASSERT_TRUE(stream.read_until(reader, Phase::Done, Clock::now() + 10s));
        EXPECT_EQ(reader.body(), "to the end");
    }
    {
        Pair p;
        p.write("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\nffffffffffffffff\r\n");
        socket::Stream stream(p.ours);
        Reader reader(Side::Response);
        auto r = stream.read_until(reader, Phase::Done, Clock::now() + 10s);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, Kind::Http);
        EXPECT_EQ(r.error().error, Error::BodyTooLarge);
        EXPECT_EQ(r.error().text(), "body too large");
    }
}

// Less than a millisecond before the deadline is still time to wait (a wait that took it for
// none ended a drip's exchange before its deadline).
TEST(Http1Socket, AWaitEndsNoSoonerThanItsDeadline) {
    Pair p;
    for (const auto left : {100us, 500us, 900us, 1500us}) {
        const auto deadline = Clock::now() + left;
        EXPECT_FALSE(socket::wait_ready(p.ours, POLLIN, deadline));
        EXPECT_GE(Clock::now(), deadline) << left.count() << " us";
    }
}

TEST(Http1Socket, ADripEndsAtTheExchangeDeadline) {
    Pair p;
    std::atomic<bool> stop{false};
    // One byte of an endless field value every few milliseconds: each read is short, the whole
    // is not.
    std::thread drip([&] {
        std::string head = "GET / HTTP/1.1\r\nx: ";
        ::send(p.theirs, head.data(), head.size(), MSG_NOSIGNAL);
        while (!stop) {
            if (::send(p.theirs, "a", 1, MSG_NOSIGNAL) != 1) break;
            std::this_thread::sleep_for(5ms);
        }
    });
    socket::Stream stream(p.ours);
    Reader reader(Side::Request);
    const auto started = Clock::now();
    auto r = stream.read_until(reader, Phase::Body, started + 300ms);
    const auto took = Clock::now() - started;
    stop = true;
    drip.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::TimedOut);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 30s) << "each byte must not start the wait again";
}

TEST(Http1Socket, ConnectAndSendOverLoopback) {
    const int listener = quarn_test::bind_loopback(0, {.listen = true});
    ASSERT_GE(listener, 0);
    const sockaddr_in a = quarn_test::loopback_address(quarn_test::bound_port(listener));
    auto fd = socket::connect(reinterpret_cast<const sockaddr*>(&a), sizeof a, Clock::now() + 10s);
    ASSERT_TRUE(fd) << fd.error().text();
    const int served = ::accept(listener, nullptr, nullptr);
    // More than the socket buffers hold: the writer waits for the reader instead of failing.
    std::size_t got = 0;
    std::thread reader([&] {
        char buf[65536];
        for (ssize_t n; (n = ::recv(served, buf, sizeof buf, 0)) > 0;)
            got += static_cast<std::size_t>(n);
    });
    EXPECT_TRUE(socket::send_all(*fd, std::string(8 << 20, 'z'), Clock::now() + 60s));
    ::close(*fd);
    reader.join();
    EXPECT_EQ(got, std::size_t{8} << 20);
    ::close(served);
    ::close(listener);
    // A port where nothing listens: refused at once.
    const sockaddr_in gone = quarn_test::loopback_address(quarn_test::refused_port());
    auto refused =
        socket::connect(reinterpret_cast<const sockaddr*>(&gone), sizeof gone, Clock::now() + 10s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::Io);
    EXPECT_EQ(refused.error().errno_value, ECONNREFUSED);
}

} // namespace
} // namespace socket_test
