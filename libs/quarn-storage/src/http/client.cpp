// libcurl under the HttpTransport interface.
//
// Each client owns one curl multi handle and one thread (the driver) that runs every transfer
// of the client. Coroutines talk to the driver through a command queue (add, resume, remove)
// and wait on each transfer's Notify; the driver's callbacks fill the transfer's state under its
// mutex and notify. A body is handed out piece by piece; when more than kHighWater bytes wait
// unread the transfer is paused, so a slow reader never makes the client buffer a whole
// download.
#include "quarn_storage/http/client.hpp"

#include "driver.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_storage/headers.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>

namespace quarn_storage::http::client {
namespace {

namespace asio = boost::asio;
using quarn_json::ascii::iequals;
using quarn_json::ascii::lowercase;

constexpr long kMaxRedirects = 20;
constexpr const char* kLoopbackNoProxy = "localhost,127.0.0.1,::1";

// ---- Consumer side ---------------------------------------------------------------------------

// Owns the consumer's claim on a transfer: dropping it abandons a transfer still running.
class TransferHandle {
public:
    TransferHandle(std::shared_ptr<Driver> driver, std::shared_ptr<Transfer> transfer)
        : driver_(std::move(driver)), transfer_(std::move(transfer)) {}
    TransferHandle(TransferHandle&&) noexcept = default;
    TransferHandle& operator=(TransferHandle&&) = delete;
    TransferHandle(const TransferHandle&) = delete;
    TransferHandle& operator=(const TransferHandle&) = delete;
    ~TransferHandle() {
        if (!transfer_) return;
        bool running = false;
        {
            std::lock_guard lock(transfer_->mutex);
            transfer_->abandoned = true;
            running = !transfer_->finished;
        }
        if (running) driver_->submit({Command::Kind::Remove, transfer_});
    }

    Transfer& transfer() const { return *transfer_; }
    const std::shared_ptr<Transfer>& shared() const { return transfer_; }
    Driver& driver() const { return *driver_; }

private:
    std::shared_ptr<Driver> driver_;
    std::shared_ptr<Transfer> transfer_;
};

class HttpClientBody final : public HttpBody {
public:
    explicit HttpClientBody(TransferHandle handle) : handle_(std::move(handle)) {}

    asio::awaitable<ChunkResult> chunk() override {
        Transfer& t = handle_.transfer();
        for (;;) {
            std::uint64_t epoch = 0;
            {
                std::unique_lock lock(t.mutex);
                if (!t.pieces.empty()) {
                    std::string piece = take_all(t);
                    const bool resume = t.paused && t.queued <= kLowWater;
                    if (resume) t.paused = false;
                    lock.unlock();
                    if (resume) {
                        handle_.driver().submit({Command::Kind::Resume, handle_.shared()});
                    }
                    co_return std::optional<std::string>(std::move(piece));
                }
                if (t.finished) {
                    if (t.error) co_return std::unexpected(*t.error);
                    co_return std::optional<std::string>();
                }
                epoch = t.changed.epoch();
            }
            co_await t.changed.wait_after(epoch);
        }
    }

private:
    static std::string take_all(Transfer& t) {
        std::string out = std::move(t.pieces.front());
        t.pieces.pop_front();
        while (!t.pieces.empty()) {
            out.append(t.pieces.front());
            t.pieces.pop_front();
        }
        t.queued = 0;
        return out;
    }

    TransferHandle handle_;
};

struct ParsedUrl {
    std::string text; // normalised form sent to the peer
    bool https = false;
    bool loopback = false;
};

std::optional<ParsedUrl> parse_url(std::string_view raw) {
    // Surrounding C0 controls and spaces are not part of a URL.
    while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
        raw.remove_prefix(1);
    while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
        raw.remove_suffix(1);
    auto parsed = boost::urls::parse_absolute_uri(raw);
    if (!parsed) return std::nullopt;
    boost::urls::url u(*parsed);
    u.normalize_scheme();
    const std::string scheme(u.scheme());
    if (scheme != "http" && scheme != "https") return std::nullopt;
    if (!u.has_authority() || u.encoded_host().empty()) return std::nullopt;
    u.normalize_authority();
    if (u.encoded_path().empty()) u.set_encoded_path("/");
    ParsedUrl out;
    out.https = scheme == "https";
    switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
        out.loopback = u.host_ipv4_address().to_bytes()[0] == 127;
        break;
    case boost::urls::host_type::ipv6:
        out.loopback = u.host_ipv6_address().is_loopback();
        break;
    default: {
        const std::string host = lowercase(u.encoded_host());
        out.loopback = host == "localhost" || host.ends_with(".localhost");
        break;
    }
    }
    out.text = std::string(u.buffer());
    return out;
}

std::optional<std::string> first_set(const EnvLookup& env, std::string_view lower,
                                     std::string_view upper) {
    for (std::string_view name : {lower, upper}) {
        if (auto v = env(name); v && !v->empty()) return v;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> process_env(std::string_view name) {
    const std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

struct HttpClient::Impl {
    std::shared_ptr<Driver> driver;
    std::string ca_pem;
    std::string ca_bundle;
    std::optional<std::string> http_proxy;
    std::optional<std::string> https_proxy;
    std::string no_proxy;

    // A prepared transfer, or the error that stops the request before anything is sent.
    std::expected<std::shared_ptr<Transfer>, HttpError> prepare(bool follow, HttpRequest& request,
                                                                const ParsedUrl& url) const {
        for (const auto& [name, value] : request.headers) {
            if (!headers::is_token(name))
                return std::unexpected(HttpError::network("invalid HTTP header name"));
            if (!headers::is_field_value(value))
                return std::unexpected(HttpError::network("invalid HTTP header value"));
        }
        auto t = std::make_shared<Transfer>();
        t->url = url.text;
        t->follow = follow;
        t->easy = curl_easy_init();
        if (t->easy == nullptr)
            return std::unexpected(HttpError::network("could not start the request"));
        CURL* e = t->easy;
        curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_buffer);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        // Chunked bodies reach on_body still coded: libcurl skips chunk extensions without a
        // bound of its own, so the transfer decodes them under the shared one.
        curl_easy_setopt(e, CURLOPT_HTTP_TRANSFER_DECODING, 0L);
        if (follow) {
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
        } else {
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        }

        // Trust roots: the injected PEM or the system bundle, never a folder of hashed links.
        curl_easy_setopt(e, CURLOPT_CAPATH, static_cast<char*>(nullptr));
        curl_easy_setopt(e, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
        if (!ca_pem.empty()) {
            curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
            curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
            curl_easy_setopt(e, CURLOPT_PROXY_CAINFO_BLOB, &blob);
        } else {
            curl_easy_setopt(e, CURLOPT_CAINFO, ca_bundle.c_str());
            curl_easy_setopt(e, CURLOPT_PROXY_CAINFO, ca_bundle.c_str());
        }

        // The proxy is always set explicitly (an empty one means none), so libcurl's own
        // reading of the environment, which skips upper-case HTTP_PROXY, never applies.
        const std::optional<std::string>& proxy = url.https ? https_proxy : http_proxy;
        if (url.loopback || !proxy) {
            curl_easy_setopt(e, CURLOPT_PROXY, "");
        } else {
            curl_easy_setopt(e, CURLOPT_PROXY, proxy->c_str());
            curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
        }

        bool has_content_type = false, has_expect = false;
        for (const auto& [name, value] : request.headers) {
            has_content_type = has_content_type || iequals(name, "content-type");
            has_expect = has_expect || iequals(name, "expect");
            // "Name;" is libcurl's way of sending a header with an empty value.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* next = curl_slist_append(t->header_list, line.c_str());
            if (next == nullptr) return std::unexpected(HttpError::network("out of memory"));
            t->header_list = next;
        }
        // libcurl would add a form content type to bodies and wait for "100 Continue" before
        // large ones; neither is the caller's request.
        if (request.body || request.method == HttpMethod::Post) {
            if (!has_content_type)
                t->header_list = curl_slist_append(t->header_list, "Content-Type:");
            if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
        if (request.low_speed && request.low_speed->seconds > 0) {
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT,
                             static_cast<long>(std::min<std::uint64_t>(
                                 request.low_speed->bytes_per_second, 1ULL << 30)));
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                             static_cast<long>(request.low_speed->seconds));
        }

        if (request.body) {
            t->request_body = std::move(*request.body);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(t->request_body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
            if (request.method == HttpMethod::Get)
                curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
        } else if (request.method == HttpMethod::Post) {
            curl_easy_setopt(e, CURLOPT_POST, 1L);
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        } else {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        }
        return t;
    }
};

HttpClient::HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create() {
    return with_builder([] { return ClientConfig{}; });
}

std::expected<std::shared_ptr<HttpClient>, HttpError>
HttpClient::with_builder(const std::function<ClientConfig()>& make_base) {
    ClientConfig config = make_base();
    EnvLookup env = config.env ? config.env : EnvLookup(&process_env);
    auto driver = Driver::start();
    if (!driver) return std::unexpected(std::move(driver.error()));
    auto impl = std::make_shared<Impl>();
    impl->driver = std::move(*driver);
    impl->ca_pem = std::move(config.ca_pem);
    impl->ca_bundle = config.ca_bundle.string();
    const auto all = first_set(env, "all_proxy", "ALL_PROXY");
    impl->http_proxy = first_set(env, "http_proxy", "HTTP_PROXY");
    if (!impl->http_proxy) impl->http_proxy = all;
    impl->https_proxy = first_set(env, "https_proxy", "HTTPS_PROXY");
    if (!impl->https_proxy) impl->https_proxy = all;
    // Loopback names are appended so that a redirect to this machine skips the proxy too.
    const auto listed = first_set(env, "no_proxy", "NO_PROXY");
    if (listed && *listed == "*") {
        impl->no_proxy = "*";
    } else {
        impl->no_proxy = listed ? *listed + "," + kLoopbackNoProxy : kLoopbackNoProxy;
    }
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

asio::awaitable<StreamResult> HttpClient::execute(bool follow_redirects, HttpRequest request,
                                                  std::optional<std::uint64_t> max_received) {
    const auto url = parse_url(request.url);
    if (!url) co_return std::unexpected(HttpError::network("invalid URL"));
    auto prepared = impl_->prepare(follow_redirects, request, *url);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    std::shared_ptr<Transfer> t = std::move(*prepared);
    t->max_received = max_received;
    TransferHandle handle(impl_->driver, t);
    impl_->driver->submit({Command::Kind::Add, t});

    for (;;) {
        std::uint64_t epoch = 0;
        {
            std::lock_guard lock(t->mutex);
            if (t->head == Transfer::Head::Failed) co_return std::unexpected(*t->error);
            if (t->head == Transfer::Head::Ready) break;
            epoch = t->changed.epoch();
        }
        co_await t->changed.wait_after(epoch);
    }

    StreamResponse response;
    {
        std::lock_guard lock(t->mutex);
        response.status = t->status;
        response.headers = t->headers;
        response.redirected = t->redirected;
    }
    response.reason = std::string(types::reason_phrase(response.status));
    response.body = std::make_unique<HttpClientBody>(std::move(handle));
    co_return response;
}

} // namespace quarn_storage::http::client
