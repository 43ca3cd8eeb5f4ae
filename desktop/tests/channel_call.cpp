#include "channel_call.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

namespace quarn_desktop_test {

std::string call_channel(const std::string& url, const std::string& token,
                         const std::string& channel, const std::string& args) {
    namespace asio = boost::asio;
    namespace beast = boost::beast;
    namespace http = beast::http;
    const auto parsed = boost::urls::parse_uri(url);
    asio::io_context io;
    beast::tcp_stream stream(io);
    stream.connect(asio::ip::tcp::endpoint(asio::ip::make_address(parsed->host()),
                                           static_cast<std::uint16_t>(parsed->port_number())));
    http::request<http::string_body> req{http::verb::post, "/v1/ipc/" + channel, 11};
    req.set(http::field::host, std::string(parsed->encoded_host_and_port()));
    req.set(http::field::authorization, "Bearer " + token);
    req.set(http::field::content_type, "application/json");
    req.body() = args;
    req.prepare_payload();
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(stream, buf, res);
    return res.body();
}

} // namespace quarn_desktop_test
