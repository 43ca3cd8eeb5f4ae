// The transport's provided operations, limits, request builders and response helpers.
#include "quarn_sidecar/transport.hpp"
#include "../race.hpp"

#include "quarn_json/ascii.hpp"
#include "quarn_json/writer.hpp"

namespace quarn_sidecar::transport {

namespace asio = boost::asio;

std::string TransportError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, NotRunning>)
                return "no running sidecar for " + v.id;
            else if constexpr (std::is_same_v<V, Connect> || std::is_same_v<V, Fetch>)
                return "fetch failed: " + v.detail;
            else if constexpr (std::is_same_v<V, Timeout>)
                return "The operation was aborted due to timeout";
            else if constexpr (std::is_same_v<V, Aborted>)
                return "This operation was aborted";
            else if constexpr (std::is_same_v<V, TooLarge>)
                return "response body is too large";
            else
                return "invalid sidecar request: " + v.detail;
        },
        value_);
}

namespace request {

asio::awaitable<void> TransportCancel::cancelled() const {
    auto rx = flag_.subscribe();
    if (rx.get()) co_return;
    co_await rx.wait_for([](bool set) { return set; });
}

TransportRequest TransportRequest::make(std::string method, std::string path) {
    TransportRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    return r;
}

TransportRequest& TransportRequest::header(std::string name, std::string value) & {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}
TransportRequest&& TransportRequest::header(std::string name, std::string value) && {
    return std::move(header(std::move(name), std::move(value)));
}
TransportRequest& TransportRequest::json_text(std::string text) & {
    body = std::move(text);
    headers.emplace_back("content-type", "application/json");
    return *this;
}
TransportRequest&& TransportRequest::json_text(std::string text) && {
    return std::move(json_text(std::move(text)));
}
TransportRequest& TransportRequest::json(const quarn_json::Value& value) & {
    return json_text(quarn_json::to_string(value));
}
TransportRequest&& TransportRequest::json(const quarn_json::Value& value) && {
    return std::move(json(value));
}
TransportRequest&& TransportRequest::with_timeout(std::chrono::milliseconds limit) && {
    timeout = limit;
    return std::move(*this);
}
TransportRequest&& TransportRequest::with_max_bytes(std::uint64_t cap) && {
    max_bytes = cap;
    return std::move(*this);
}
TransportRequest&& TransportRequest::with_cancel(std::shared_ptr<TransportCancel> flag) && {
    cancel = std::move(flag);
    return std::move(*this);
}

} // namespace request

namespace limits {

Limits Limits::of(const request::TransportRequest& request, const timing::Timing& timing) {
    Limits l;
    l.timeout = request.timeout.value_or(request::kDefaultExchangeLimit);
    l.deadline = timing.now() + *l.timeout;
    l.cancel = request.cancel;
    return l;
}

} // namespace limits

namespace {

// Which limit ends an exchange first.
asio::awaitable<TransportError> limit_reached(limits::Limits limits,
                                              std::shared_ptr<timing::Timing> timing) {
    if (limits.cancel && limits.deadline) {
        auto flag = limits.cancel->cancelled();
        auto late = timing->sleep_until(*limits.deadline);
        auto first = co_await quarn_sidecar::detail::race(std::move(flag), std::move(late));
        if (first.index() == 0) co_return TransportError(TransportError::Aborted{});
        co_return TransportError(TransportError::Timeout{});
    }
    if (limits.cancel) {
        co_await limits.cancel->cancelled();
        co_return TransportError(TransportError::Aborted{});
    }
    co_await timing->sleep_until(*limits.deadline);
    co_return TransportError(TransportError::Timeout{});
}

// Runs `op` unless a limit is already reached; a limit reached meanwhile abandons it. The
// cancellation flag is looked at before the deadline, and both before the operation.
template <class T>
asio::awaitable<std::expected<T, TransportError>>
within_limits(const limits::Limits& limits, std::shared_ptr<timing::Timing> timing,
              asio::awaitable<std::expected<T, TransportError>> op) {
    if (limits.cancel && limits.cancel->is_cancelled())
        co_return std::unexpected(TransportError(TransportError::Aborted{}));
    if (limits.deadline && timing->now() >= *limits.deadline)
        co_return std::unexpected(TransportError(TransportError::Timeout{}));
    if (!limits.cancel && !limits.deadline) co_return co_await std::move(op);
    auto stop = limit_reached(limits, timing);
    auto first = co_await quarn_sidecar::detail::race(std::move(op), std::move(stop));
    if (first.index() == 0) co_return std::move(std::get<0>(first));
    co_return std::unexpected(std::move(std::get<1>(first)));
}

} // namespace

asio::awaitable<std::expected<TransportStream, TransportError>>
SidecarTransport::open(std::string plugin_id, TransportRequest request) {
    auto timing = limits_timing();
    auto limits = limits::Limits::of(request, *timing);
    const auto max_bytes = request.max_bytes;
    auto sent = dispatch(std::move(plugin_id), std::move(request));
    auto raw = co_await within_limits(limits, timing, std::move(sent));
    if (!raw) co_return std::unexpected(std::move(raw.error()));
    co_return TransportStream(std::move(*raw), max_bytes, std::move(limits), std::move(timing));
}

asio::awaitable<std::expected<TransportResponse, TransportError>>
SidecarTransport::request(std::string plugin_id, TransportRequest request) {
    auto opening = open(std::move(plugin_id), std::move(request));
    auto stream = co_await std::move(opening);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    co_return co_await stream->collect();
}

namespace response {

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (quarn_json::ascii::iequals(n, name)) return v;
    }
    return std::nullopt;
}

asio::awaitable<Chunk> TransportStream::chunk() {
    if (!body_) co_return std::nullopt;
    auto next = body_->next_chunk();
    Chunk piece = co_await within_limits(limits_, timing_, std::move(next));
    if (!piece) {
        body_.reset(); // the transfer is abandoned
        co_return piece;
    }
    if (*piece) {
        received_ += (*piece)->size();
        if (max_bytes_ && received_ > *max_bytes_) {
            body_.reset();
            co_return std::unexpected(TransportError(TransportError::TooLarge{}));
        }
    }
    co_return piece;
}

asio::awaitable<std::expected<TransportResponse, TransportError>> TransportStream::collect() {
    TransportResponse whole;
    whole.status = status_;
    whole.headers = headers_;
    for (;;) {
        auto piece = co_await chunk();
        if (!piece) co_return std::unexpected(std::move(piece.error()));
        if (!*piece) break;
        whole.body += **piece;
    }
    co_return whole;
}

} // namespace response

} // namespace quarn_sidecar::transport
