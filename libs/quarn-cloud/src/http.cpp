#include "quarn_cloud/http.hpp"

#include "quarn_json/reader.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

namespace quarn_cloud::http {

namespace asio = boost::asio;

std::shared_ptr<CloudHttpClient> CloudHttpClient::create() {
    auto client = sh::client::HttpClient::create();
    if (!client) return nullptr;
    return std::make_shared<CloudHttpClient>(std::move(*client));
}

std::string status_message(std::uint16_t status, std::string_view label, bool local) {
    std::string_view tail;
    if (status == 401 || status == 403) {
        tail = local ? " refused the request."
                     : " did not accept the saved key. Replace it in Settings, Cloud providers.";
    } else if (status == 402) {
        tail = " reports too few credits for this model.";
    } else if (status == 404) {
        tail = local ? " does not offer this model or an OpenAI-compatible endpoint on that port."
                     : " has no provider for this model under the no-fallback, no-retention "
                       "policy. Pick another model.";
    } else if (status == 408 || status == 504) {
        tail = " took too long to answer.";
    } else if (status == 413) {
        tail = " found the request too long.";
    } else if (status == 429) {
        tail = " is limiting requests right now. Wait a moment and try again.";
    } else if (status < 500) {
        return fmt::format("{} could not complete the request (HTTP {}).", label, status);
    } else {
        tail = " is unavailable right now. Try again later.";
    }
    return std::string(label) + std::string(tail);
}

std::string network_message(std::string_view label, bool local) {
    if (local)
        return "Nothing answered on the port you set. Start Ollama, LM Studio, or llama-server and "
               "try again.";
    return fmt::format("Could not reach {}. Check your connection and try again.", label);
}

std::string redirect_message(std::string_view label) {
    return std::string(label) + " answered with a redirect, which Quarn refuses.";
}

asio::awaitable<CloudResult<quarn_json::Value>> request_json(sh::HttpTransport& transport,
                                                             JsonRequest request) {
    using namespace asio::experimental::awaitable_operators;
    using Result = CloudResult<quarn_json::Value>;
    if (quarn_plugins::cancel::is_cancelled(request.cancel))
        co_return Result(std::unexpected(CloudError::cancelled()));

    sh::HttpRequest outgoing;
    outgoing.method = request.method;
    outgoing.url = request.url;
    outgoing.headers = std::move(request.headers);
    outgoing.body = std::move(request.body);

    sh::HttpPolicy policy;
    policy.max_bytes = request.reply_cap;
    policy.timeout = sh::HttpTimeout::total(request.time_limit);
    policy.name = std::string(kPolicyName);
    policy.follow_redirects = false;
    // The whole exchange has one limit; no other bound may be looser or tighter than it.
    policy.deadline = request.time_limit;
    policy.idle_timeout = request.time_limit;

    // The signal is awaited first so that a cancel ready together with the reply wins.
    auto raced = co_await (quarn_plugins::cancel::wait_cancelled(request.cancel) ||
                           sh::send(transport, std::move(policy), std::move(outgoing)));
    if (raced.index() == 0 || quarn_plugins::cancel::is_cancelled(request.cancel))
        co_return Result(std::unexpected(CloudError::cancelled()));
    sh::SendResult sent = std::move(std::get<1>(raced));

    const std::string& label = request.label;
    if (!sent) {
        const sh::HttpError& e = sent.error();
        if (e.is_redirect())
            co_return Result(std::unexpected(CloudError::assist(redirect_message(label))));
        if (e.is_too_large())
            co_return Result(std::unexpected(
                CloudError::assist(label + " sent a reply larger than Quarn accepts.")));
        if (e.is_timeout())
            co_return Result(
                std::unexpected(CloudError::assist(label + " took too long to answer.")));
        co_return Result(
            std::unexpected(CloudError::assist(network_message(label, request.local))));
    }
    if (sent->redirected || (sent->status >= 300 && sent->status <= 399))
        co_return Result(std::unexpected(CloudError::assist(redirect_message(label))));
    if (sent->ok()) {
        auto parsed = quarn_json::parse(sent->body);
        if (!parsed)
            co_return Result(
                std::unexpected(CloudError::assist(label + " sent a reply Quarn could not read.")));
        co_return Result(std::move(*parsed));
    }
    co_return Result(
        std::unexpected(CloudError::assist(status_message(sent->status, label, request.local))));
}

} // namespace quarn_cloud::http
