#pragma once
// A fake phone for the LAN listener: TLS 1.3 (or only TLS 1.2, to be refused), ALPN
// "http/1.1", and the listener's certificate pinned by its key's fingerprint from the pairing
// link, the way the phone app checks it. Blocking calls, one connection each.
#include "quarn_pair/deps.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quarn_pair_test {

namespace phone_detail {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
} // namespace phone_detail

using Headers = std::vector<std::pair<std::string, std::string>>;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

inline std::string spki_fingerprint(X509* cert) {
    unsigned char* der = nullptr;
    const int n = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(der, static_cast<std::size_t>(n), md, &len, EVP_sha256(), nullptr);
    OPENSSL_free(der);
    return quarn_pair::deps::b64url_encode(std::span<const std::uint8_t>(md, 32));
}

struct Phone {
    boost::asio::io_context io;
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
    std::string pinned;
    std::string host = "127.0.0.1";
    // The local address the phone's connections come from; empty: the system's choice.
    std::string source;

    explicit Phone(std::string fingerprint, bool tls12_only = false)
        : pinned(std::move(fingerprint)) {
        using namespace phone_detail;
        if (tls12_only)
            SSL_CTX_set_max_proto_version(ctx.native_handle(), TLS1_2_VERSION);
        else
            SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_3_VERSION);
        static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_protos(ctx.native_handle(), alpn, sizeof alpn);
        ctx.set_verify_mode(ssl::verify_peer);
        ctx.set_verify_callback([this](bool, ssl::verify_context& v) {
            X509* cert = X509_STORE_CTX_get_current_cert(v.native_handle());
            return X509_STORE_CTX_get_error_depth(v.native_handle()) == 0 &&
                   spki_fingerprint(cert) == pinned;
        });
    }

    std::unique_ptr<TlsStream> connect(std::uint16_t port, boost::system::error_code& ec) {
        using namespace phone_detail;
        auto s = std::make_unique<TlsStream>(io, ctx);
        const asio::ip::tcp::endpoint to(asio::ip::make_address(host), port);
        if (!source.empty()) {
            auto& socket = beast::get_lowest_layer(*s).socket();
            socket.open(to.protocol(), ec);
            if (!ec) socket.bind(asio::ip::tcp::endpoint(asio::ip::make_address(source), 0), ec);
            if (ec) return s;
        }
        beast::get_lowest_layer(*s).connect(to, ec);
        if (!ec) s->handshake(ssl::stream_base::client, ec);
        return s;
    }

    boost::beast::http::response<boost::beast::http::string_body>
    call(std::uint16_t port, boost::beast::http::verb verb, std::string target,
         std::string body = {}, const Headers& headers = {}) {
        using namespace phone_detail;
        boost::system::error_code ec;
        auto s = connect(port, ec);
        if (ec) throw std::runtime_error("connect: " + ec.message());
        http::request<http::string_body> req{verb, target, 11};
        req.set(http::field::host, "quarn-pair");
        for (const auto& [k, v] : headers)
            req.set(k, v);
        req.body() = std::move(body);
        req.prepare_payload();
        http::write(*s, req);
        beast::flat_buffer buf;
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 << 20);
        http::read(*s, buf, parser);
        return parser.release();
    }
};

} // namespace quarn_pair_test
