#include "driver.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_storage/headers.hpp"

#include <system_error>

namespace quarn_storage::http::client {
namespace {

using quarn_json::ascii::lowercase;

// Every head of one exchange together (interim, redirect and final): far more than any real
// server sends, and a peer that sends more is cut off before it can fill memory.
constexpr std::size_t kMaxHeadBytes = 256 * 1024;
constexpr std::string_view kHeadTooLarge = "response headers too large";
// Trailers of one response, whatever the cap: far more than any real server sends.
constexpr std::uint64_t kMaxTrailerBytes = chunked::kMaxTrailers;

CURLcode global_init() {
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    return code;
}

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

} // namespace

std::expected<std::shared_ptr<Driver>, HttpError> Driver::start() {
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

Driver::~Driver() {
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

void Driver::submit(Command command) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        commands_.push_back(std::move(command));
    }
    curl_multi_wakeup(multi_);
}

void Driver::fail(Transfer& t, HttpError error) {
    {
        std::lock_guard lock(t.mutex);
        if (!t.error) t.error = std::move(error);
        if (t.head == Transfer::Head::Pending) t.head = Transfer::Head::Failed;
        t.finished = true;
    }
    t.changed.notify_all();
}

void Driver::run() {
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

void Driver::apply(Command c) {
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

void Driver::collect_finished() {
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

namespace {

// Whether a Transfer-Encoding value names the chunked coding, as libcurl decides it.
bool names_chunked(std::string_view value) {
    while (!value.empty()) {
        const auto comma = value.find(',');
        if (quarn_json::ascii::iequals(trim_ows(value.substr(0, comma)), "chunked")) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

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

} // namespace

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
        t.parsing_chunked = false;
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
        if (t.parsing_chunked) t.decoder.emplace();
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
    if (quarn_json::ascii::iequals(line.substr(0, colon), "transfer-encoding") &&
        names_chunked(value))
        t.parsing_chunked = true;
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
    std::string piece;
    if (t.decoder) {
        switch (t.decoder->feed(std::string_view(data, n), piece)) {
        case chunked::Decoder::Status::TooLarge:
            Driver::fail(t, HttpError::too_large());
            return 0; // ends the transfer
        case chunked::Decoder::Status::Malformed:
            Driver::fail(t, HttpError::network("invalid chunked encoding"));
            return 0;
        case chunked::Decoder::Status::More:
        case chunked::Decoder::Status::Done:
            break;
        }
        if (piece.empty()) return n;
    } else {
        piece.assign(data, n);
    }
    {
        std::lock_guard lock(t.mutex);
        t.queued += piece.size();
        t.pieces.push_back(std::move(piece));
    }
    t.changed.notify_all();
    return n;
}

} // namespace quarn_storage::http::client
