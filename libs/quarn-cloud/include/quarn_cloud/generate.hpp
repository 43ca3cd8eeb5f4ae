#pragma once
// Writing assistance requests: song ideas and lyrics from OpenRouter or the local model server.
// Each request is checked against the provider's settings and model list, sent through
// `request_json`, and its answer extracted and cleaned. One request per task runs at a time and
// can be cancelled; a cancelled request ends with the cancelled outcome, never an error.
#include "quarn_cloud/error.hpp"
#include "quarn_cloud/host.hpp"
#include "quarn_cloud/ipc.hpp"
#include "quarn_cloud/local.hpp"
#include "quarn_cloud/local_gpu.hpp"

#include "quarn_contract/cloud_providers.hpp"
#include "quarn_contract/text_assist.hpp"
#include "quarn_plugins/cancel.hpp"
#include "quarn_storage/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quarn_cloud::generate {

namespace ta = quarn_contract::text_assist;
namespace cp = quarn_contract::cloud_providers;

inline constexpr std::string_view kOpenRouterChat = "https://openrouter.ai/api/v1/chat/completions";
inline constexpr std::string_view kBusy =
    "This helper is already writing. Wait for it or press Cancel.";
inline constexpr std::string_view kGeneric = "The helper could not finish. Try again.";

class TextAssist {
public:
    TextAssist(std::shared_ptr<host::CloudProviderHost> cloud,
               std::shared_ptr<local::LocalModelHost> local,
               std::shared_ptr<quarn_storage::http::HttpTransport> http);
    // The same with another OpenRouter chat address (tests reach a loopback stub this way).
    TextAssist(std::shared_ptr<host::CloudProviderHost> cloud,
               std::shared_ptr<local::LocalModelHost> local,
               std::shared_ptr<quarn_storage::http::HttpTransport> http,
               std::string openrouter_chat);

    // Attaches the GPU that local requests borrow (replacing an earlier one).
    TextAssist& with_local_gpu(std::shared_ptr<local_gpu::LocalGpu> gpu);

    boost::asio::awaitable<CloudResult<ta::AssistOptions>> options(ta::AssistTask task);
    boost::asio::awaitable<CloudResult<ta::AssistOutcome>> generate(ipc::AssistCall call);
    // Fires the running request's signal, if a request of the task runs.
    void cancel(ta::AssistTask task);
    // The request itself, without the one-per-task rule.
    boost::asio::awaitable<CloudResult<ta::AssistOutcome>> run(ipc::AssistCall call,
                                                               quarn_plugins::CancelSignal signal);
    static std::string body(const ta::AssistRequest& request, std::string_view model,
                            bool openrouter);
    bool running(ta::AssistTask task);

private:
    struct Inflight;
    boost::asio::awaitable<CloudResult<ta::AssistOutcome>>
    finish(const ipc::AssistCall& call, const quarn_json::Value& reply,
           const quarn_plugins::CancelSignal& signal);

    std::shared_ptr<host::CloudProviderHost> cloud_;
    std::shared_ptr<local::LocalModelHost> local_;
    std::shared_ptr<quarn_storage::http::HttpTransport> http_;
    std::string openrouter_chat_;
    std::shared_ptr<local_gpu::LocalGpu> gpu_;
    std::mutex slots_mutex_;
    std::map<ta::AssistTask, quarn_plugins::CancelSignal> slots_;
};

CloudResult<std::string> reply_text(const quarn_json::Value& reply);
// At most 180 UTF-16 code units, the first letter upper-cased, a final "." unless it has one.
std::string sentence(std::string_view text);
ta::AssistProviderOption open_router_option(const cp::CloudProvidersSnapshot& snapshot,
                                            ta::AssistTask task);

} // namespace quarn_cloud::generate
