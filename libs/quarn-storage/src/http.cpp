// Policies over any transport: default headers, time limits, the idle limit, the deadline and
// the size cap.
#include "quarn_storage/http.hpp"

#include "quarn_contract/unicode.hpp"
#include "quarn_json/ascii.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>

namespace quarn_storage::http {
namespace {

namespace asio = boost::asio;

// Runs `op` but gives up with Timeout once `limit` has passed; the abandoned operation is
// cancelled (and has finished) before this returns.
template <class T>
asio::awaitable<std::expected<T, HttpError>>
within(std::chrono::milliseconds limit, asio::awaitable<std::expected<T, HttpError>> op) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto wait = timer.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(op) || std::move(wait));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::unexpected(HttpError::timeout());
}

// A body whose every chunk must arrive within the idle limit, and all of it before the
// deadline. After a time-out the underlying body is dropped, which abandons the transfer.
class LimitedBody final : public HttpBody {
public:
    LimitedBody(std::unique_ptr<HttpBody> inner, std::chrono::milliseconds idle,
                std::chrono::steady_clock::time_point deadline)
        : inner_(std::move(inner)), idle_(idle), deadline_(deadline) {}

    asio::awaitable<ChunkResult> chunk() override {
        if (!inner_) co_return std::unexpected(HttpError::timeout());
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            inner_.reset();
            co_return std::unexpected(HttpError::timeout());
        }
        auto next = inner_->chunk();
        ChunkResult got = co_await within(std::min(idle_, left), std::move(next));
        if (!got && got.error().is_timeout()) inner_.reset();
        co_return got;
    }

private:
    std::unique_ptr<HttpBody> inner_;
    std::chrono::milliseconds idle_;
    std::chrono::steady_clock::time_point deadline_;
};

// The declared length when it reads as a finite decimal number (leading '+' allowed, as in
// "+5"); anything else skips the early check.
std::optional<double> declared_length(std::string_view value) {
    std::string_view v = quarn_contract::unicode::trim_white_space(value);
    if (v.starts_with('+')) v.remove_prefix(1);
    if (v.empty()) return std::nullopt;
    double d = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

asio::awaitable<SendResult> stream_then_read(HttpTransport& transport, HttpPolicy policy,
                                             HttpRequest request) {
    const auto cap = policy.max_bytes;
    auto head = stream(transport, std::move(policy), std::move(request));
    StreamResult response = co_await std::move(head);
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto whole = read_all(std::move(*response), cap);
    co_return co_await std::move(whole);
}

} // namespace

std::chrono::milliseconds ExchangePace::deadline_for(std::uint64_t bytes) const {
    const auto ceiling = std::max(floor, cap);
    // In floating point, so that no size overflows on its way to the cap.
    const double transfer_ms =
        std::ceil(static_cast<double>(bytes) * 1000.0 /
                  static_cast<double>(std::max<std::uint64_t>(bytes_per_second, 1)));
    if (transfer_ms >= static_cast<double>((ceiling - floor).count())) return ceiling;
    return floor + std::chrono::milliseconds(static_cast<std::int64_t>(transfer_ms));
}

HttpRequest with_policy_headers(const HttpPolicy& policy, HttpRequest request) {
    for (const auto& [name, value] : policy.default_headers) {
        const bool present =
            std::any_of(request.headers.begin(), request.headers.end(),
                        [&](const auto& h) { return quarn_json::ascii::iequals(h.first, name); });
        if (!present) request.headers.emplace_back(name, value);
    }
    return request;
}

asio::awaitable<StreamResult> stream(HttpTransport& transport, HttpPolicy policy,
                                     HttpRequest request) {
    request = with_policy_headers(policy, std::move(request));
    const auto deadline = std::chrono::steady_clock::now() + policy.deadline;
    std::chrono::milliseconds head_limit = std::min(policy.idle_timeout, policy.deadline);
    if (policy.timeout.kind != HttpTimeout::Kind::NoLimit) {
        head_limit = std::min(head_limit, policy.timeout.duration);
    }
    std::optional<std::uint64_t> max_received;
    if (policy.max_bytes) {
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        max_received = *policy.max_bytes > kMax - kReceiveAllowance
                           ? kMax
                           : *policy.max_bytes + kReceiveAllowance;
    }
    auto exchange = transport.execute(policy.follow_redirects, std::move(request), max_received);
    StreamResult response = co_await within(head_limit, std::move(exchange));
    if (response && response->body) {
        response->body =
            std::make_unique<LimitedBody>(std::move(response->body), policy.idle_timeout, deadline);
    }
    co_return response;
}

asio::awaitable<SendResult> read_all(StreamResponse response,
                                     std::optional<std::uint64_t> max_bytes) {
    if (max_bytes) {
        if (auto length = response.header("content-length")) {
            if (auto d = declared_length(*length); d && *d > static_cast<double>(*max_bytes)) {
                co_return std::unexpected(HttpError::too_large());
            }
        }
    }
    std::string body;
    if (response.body) {
        for (;;) {
            ChunkResult piece = co_await response.body->chunk();
            if (!piece) co_return std::unexpected(std::move(piece.error()));
            if (!*piece) break;
            const std::string& bytes = **piece;
            if (max_bytes &&
                (body.size() > *max_bytes || bytes.size() > *max_bytes - body.size())) {
                co_return std::unexpected(HttpError::too_large());
            }
            body.append(bytes);
        }
    }
    HttpResponse whole;
    whole.status = response.status;
    whole.reason = std::move(response.reason);
    whole.headers = std::move(response.headers);
    whole.body = std::move(body);
    whole.redirected = response.redirected;
    co_return whole;
}

asio::awaitable<SendResult> send(HttpTransport& transport, HttpPolicy policy, HttpRequest request) {
    const HttpTimeout timeout = policy.timeout;
    auto exchange = stream_then_read(transport, std::move(policy), std::move(request));
    if (timeout.kind == HttpTimeout::Kind::Total) {
        co_return co_await within(timeout.duration, std::move(exchange));
    }
    co_return co_await std::move(exchange);
}

} // namespace quarn_storage::http
