#include "quarn_http1/client.hpp"

namespace quarn_http1::client {

std::expected<Reply, Failure> exchange(const sockaddr* address, socklen_t length,
                                       std::string_view request, const Limits& limits,
                                       socket::Clock::time_point deadline) {
    auto connected = socket::connect(address, length, deadline);
    if (!connected) return std::unexpected(Failure{Failure::Stage::Connect, connected.error()});
    const UniqueFd s(*connected);
    if (auto sent = socket::send_all(s.get(), request, deadline); !sent)
        return std::unexpected(Failure{Failure::Stage::Send, sent.error()});
    Reader reader(Side::Response, limits);
    socket::Stream stream(s.get());
    if (auto read = stream.read_until(reader, Phase::Done, deadline); !read)
        return std::unexpected(Failure{Failure::Stage::Read, read.error()});
    Reply reply{reader.head(), reader.take_body()};
    return reply;
}

} // namespace quarn_http1::client
