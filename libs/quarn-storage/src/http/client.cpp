// libcurl under the HttpTransport interface.
//
// Each client owns one curl multi handle and one thread (the driver) that runs every transfer
// of the client. Coroutines talk to the driver through a command queue (add, resume, remove)
// and wait on each transfer's Notify; the driver's callbacks fill the transfer's state under its
// mutex and notify. A body is handed out piece by piece; when more than kHighWater bytes wait
// unread the transfer is paused, so a slow reader never makes the client buffer a whole
// download.
#include "quarn_storage/http/client.hpp"

#include "quarn_async/notify.hpp"
#include "quarn_json/ascii.hpp"
#include "quarn_storage/headers.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>

#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quarn_storage::http::client {
namespace {

namespace asio = boost::asio;
using quarn_json::ascii::iequals;
using quarn_json::ascii::lowercase;

constexpr std::size_t kHighWater = 1024 * 1024;
constexpr std::size_t kLowWater = 256 * 1024;
constexpr long kMaxRedirects = 20;
// Every head of one exchange together (interim, redirect and final): far more than any real
// server sends, and a peer that sends more is cut off before it can fill memory.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;
constexpr std::string_view kHeadTooLarge = "response headers too large";
// Trailers of one response, whatever the cap: far more than any real server sends.
constexpr std::uint64_t kMaxTrailerBytes = 256 * 1024;
constexpr const char* kLoopbackNoProxy = "localhost,127.0.0.1,::1";

CURLcode global_init() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

// ---- Transfers -------------------------------------------------------------------------------

struct Transfer {
    ~Transfer() {
        if (easy != nullptr) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }

    // Prepared before the transfer is handed to the driver; afterwards only the driver (and
    // libcurl's callbacks on its thread) touch these.
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    std::string request_body;
    std::string url;
    bool follow = false;
    char error_buffer[CURL_ERROR_SIZE] = {};
    HeaderList parsing;         // headers of the response being received
    std::size_t head_bytes = 0; // of every head so far
    std::optional<std::uint64_t> max_received;
    std::uint64_t received = 0;      // every byte of every head, the body and trailers
    std::uint64_t trailer_bytes = 0; // after the final head's body

    // Shared with the consumer under `mutex`.
    enum class Head : std::uint8_t { Pending, Ready, Failed };
    std::mutex mutex;
    Head head = Head::Pending;
    std::uint16_t status = 0;
    HeaderList headers;
    bool redirected = false;
    std::deque<std::string> pieces;
    std::size_t queued = 0;
    bool paused = false;
    bool finished = false;
    bool abandoned = false;
    std::optional<HttpError> error;

    quarn_async::Notify changed;
};

struct Command {
    enum class Kind : std::uint8_t { Add, Resume, Remove };
    Kind kind;
    std::shared_ptr<Transfer> transfer;
};

std::string without_url(std::string message, const std::string& url) {
    if (!url.empty()) {
        for (auto at = message.find(url); at != std::string::npos; at = message.find(url, at)) {
            message.replace(at, url.size(), "<url>");
        }
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    return message;
}

// Whether a transfer that followed redirects now stands at a URL whose scheme redirects may not
// lead to (libcurl moves to the new URL before it checks the scheme).
bool at_refused_redirect(const Transfer& t) {
    long redirects = 0;
    curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
    if (redirects <= 0) return false;
    const char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective == nullptr) return false;
    return !lowercase(std::string_view(effective).substr(0, 8)).starts_with("https://");
}

HttpError classify(CURLcode code, const Transfer& t, bool head_pending) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return HttpError::timeout();
    case CURLE_TOO_MANY_REDIRECTS:
        return HttpError::redirect();
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The first URL's scheme was checked before sending, so this is either a redirect to a
        // scheme that is not allowed or a reply that is not HTTP at all (a protocol error, told
        // in libcurl's own words below).
        if (t.follow && at_refused_redirect(t)) return HttpError::redirect();
        break;
    case CURLE_OUT_OF_MEMORY:
        // libcurl refuses a single header line longer than it buffers with this code; a line
        // that long is the peer's doing, not memory running out.
        if (head_pending) return HttpError::network(std::string(kHeadTooLarge));
        break;
#if LIBCURL_VERSION_NUM >= 0x080600
    case CURLE_TOO_LARGE:
        if (head_pending) return HttpError::network(std::string(kHeadTooLarge));
        break;
#endif
    default:
        break;
    }
    std::string message = t.error_buffer[0] != '\0' ? std::string(t.error_buffer)
                                                    : std::string(curl_easy_strerror(code));
    return HttpError::network(without_url(std::move(message), t.url));
}

std::string_view trim_ows(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() &&
           (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) {
        v.remove_suffix(1);
    }
    return v;
}

// ---- The driver ------------------------------------------------------------------------------

class Driver {
public:
    static std::expected<std::shared_ptr<Driver>, HttpError> start() {
        if (global_init() != CURLE_OK) {
            return std::unexpected(HttpError::network(curl_easy_strerror(global_init())));
        }
        auto d = std::shared_ptr<Driver>(new Driver());
        d->multi_ = curl_multi_init();
        if (d->multi_ == nullptr) {
            return std::unexpected(HttpError::network("could not create the HTTP client"));
        }
        try {
            d->thread_ = std::thread([raw = d.get()] { raw->run(); });
        } catch (const std::system_error& e) {
            return std::unexpected(HttpError::network(e.what()));
        }
        return d;
    }

    ~Driver() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        if (multi_ != nullptr) curl_multi_wakeup(multi_);
        if (thread_.joinable()) thread_.join();
        for (auto& [easy, transfer] : active_) {
            curl_multi_remove_handle(multi_, easy);
            fail(*transfer, HttpError::network("the HTTP client was shut down"));
        }
        active_.clear();
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
    }

    void submit(Command command) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            commands_.push_back(std::move(command));
        }
        curl_multi_wakeup(multi_);
    }

    static void fail(Transfer& t, HttpError error) {
        {
            std::lock_guard lock(t.mutex);
            if (!t.error) t.error = std::move(error);
            if (t.head == Transfer::Head::Pending) t.head = Transfer::Head::Failed;
            t.finished = true;
        }
        t.changed.notify_all();
    }

private:
    Driver() = default;

    void run() {
        for (;;) {
            std::vector<Command> batch;
            {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                batch.swap(commands_);
            }
            for (auto& c : batch)
                apply(std::move(c));
            int running = 0;
            curl_multi_perform(multi_, &running);
            collect_finished();
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    void apply(Command c) {
        Transfer& t = *c.transfer;
        switch (c.kind) {
        case Command::Kind::Add:
            if (CURLMcode rc = curl_multi_add_handle(multi_, t.easy); rc != CURLM_OK) {
                fail(t, HttpError::network(curl_multi_strerror(rc)));
                return;
            }
            active_.emplace(t.easy, std::move(c.transfer));
            return;
        case Command::Kind::Resume:
            if (active_.contains(t.easy)) curl_easy_pause(t.easy, CURLPAUSE_CONT);
            return;
        case Command::Kind::Remove:
            if (auto it = active_.find(t.easy); it != active_.end()) {
                curl_multi_remove_handle(multi_, t.easy);
                curl_easy_cleanup(t.easy);
                t.easy = nullptr;
                active_.erase(it);
            }
            return;
        }
    }

    void collect_finished() {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = active_.find(msg->easy_handle);
            if (it == active_.end()) continue;
            std::shared_ptr<Transfer> t = std::move(it->second);
            active_.erase(it);
            const CURLcode code = msg->data.result;
            curl_multi_remove_handle(multi_, t->easy);
            if (code == CURLE_OK) {
                bool headless = false;
                {
                    std::lock_guard lock(t->mutex);
                    t->finished = true;
                    headless = t->head == Transfer::Head::Pending;
                }
                if (headless) {
                    fail(*t, HttpError::network("the response ended before its head"));
                } else {
                    t->changed.notify_all();
                }
            } else {
                bool head_pending = false;
                {
                    std::lock_guard lock(t->mutex);
                    head_pending = t->head == Transfer::Head::Pending;
                }
                fail(*t, classify(code, *t, head_pending));
            }
            curl_easy_cleanup(t->easy);
            t->easy = nullptr;
        }
    }

    CURLM* multi_ = nullptr;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Command> commands_;
    bool stopping_ = false;
    // Driver thread only.
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

// ---- libcurl callbacks (driver thread) -------------------------------------------------------

bool is_redirect_head(long status, const HeaderList& headers) {
    return status >= 300 && status <= 399 && types::find_header(headers, "location").has_value();
}

// Counts what arrived; false (the transfer has failed with TooLarge) once the exchange has
// received more than it may.
bool count_received(Transfer& t, std::size_t n, bool trailer) {
    t.received += n;
    if (trailer) t.trailer_bytes += n;
    const bool over =
        (t.max_received && t.received > *t.max_received) || t.trailer_bytes > kMaxTrailerBytes;
    if (over) Driver::fail(t, HttpError::too_large());
    return !over;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    const std::string_view line(data, n);
    bool trailer = false;
    {
        std::lock_guard lock(t.mutex);
        trailer = t.head != Transfer::Head::Pending;
    }
    if (!trailer) {
        t.head_bytes += n;
        if (t.head_bytes > kMaxHeadBytes) {
            Driver::fail(t, HttpError::network(std::string(kHeadTooLarge)));
            return 0; // ends the transfer
        }
    }
    if (!count_received(t, n, trailer)) return 0; // ends the transfer
    if (trailer) return n;                        // trailers are not headers
    if (line.starts_with("HTTP/")) {
        t.parsing.clear();
        return n;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 100 && status <= 199) {
            t.parsing.clear();
            return n;
        }
        if (is_redirect_head(status, t.parsing)) {
            if (t.follow) {
                t.parsing.clear(); // libcurl goes on to the target (or fails, if refused)
                return n;
            }
            Driver::fail(t, HttpError::redirect());
            return 0; // ends the transfer
        }
        long redirects = 0;
        curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
        const char* effective = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
        {
            std::lock_guard lock(t.mutex);
            t.status = static_cast<std::uint16_t>(status);
            t.headers = std::move(t.parsing);
            t.redirected = redirects > 0 && effective != nullptr && t.url != effective;
            t.head = Transfer::Head::Ready;
        }
        t.parsing.clear();
        t.changed.notify_all();
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return n;
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (!headers::is_visible_ascii(value)) return n;
    t.parsing.emplace_back(lowercase(line.substr(0, colon)), std::string(value));
    return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    {
        std::lock_guard lock(t.mutex);
        if (t.abandoned) return 0;
        if (t.queued >= kHighWater) {
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE; // the same bytes come again on resume
        }
    }
    if (!count_received(t, n, false)) return 0;
    {
        std::lock_guard lock(t.mutex);
        t.pieces.emplace_back(data, n);
        t.queued += n;
    }
    t.changed.notify_all();
    return n;
}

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
