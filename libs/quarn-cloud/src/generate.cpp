#include "quarn_cloud/generate.hpp"

#include "quarn_cloud/adapters.hpp"
#include "quarn_cloud/http.hpp"

#include "quarn_contract/assist_prompts.hpp"
#include "quarn_contract/jsstr.hpp"
#include "quarn_contract/unicode.hpp"
#include "quarn_json/writer.hpp"
#include "quarn_log/log.hpp"

namespace quarn_cloud::generate {

namespace asio = boost::asio;
using quarn_json::Value;

namespace {

constexpr std::string_view kTarget = "quarn_cloud::generate";

ta::AssistTask task_of(const ta::AssistRequest& request) {
    return std::holds_alternative<ta::LyricsRequest>(request) ? ta::AssistTask::LyricsAssistance
                                                              : ta::AssistTask::SongIdeas;
}

const std::string& model_of(const ta::AssistRequest& request) {
    return std::visit([](const auto& r) -> const std::string& { return r.model; }, request);
}

cp::CloudTask cloud_task(ta::AssistTask task) {
    return task == ta::AssistTask::LyricsAssistance ? cp::CloudTask::LyricsAssistance
                                                    : cp::CloudTask::SongIdeas;
}

std::string_view provider_text(ta::TextProviderId provider) {
    return quarn_json::EnumTags<ta::TextProviderId>::tags[static_cast<std::size_t>(provider)];
}

} // namespace

// Removes the task's entry however the request ends.
struct TextAssist::Inflight {
    TextAssist* owner;
    ta::AssistTask task;
    ~Inflight() {
        std::lock_guard lock(owner->slots_mutex_);
        owner->slots_.erase(task);
    }
};

TextAssist::TextAssist(std::shared_ptr<host::CloudProviderHost> cloud,
                       std::shared_ptr<local::LocalModelHost> local,
                       std::shared_ptr<quarn_storage::http::HttpTransport> http)
    : TextAssist(std::move(cloud), std::move(local), std::move(http),
                 std::string(kOpenRouterChat)) {}

TextAssist::TextAssist(std::shared_ptr<host::CloudProviderHost> cloud,
                       std::shared_ptr<local::LocalModelHost> local,
                       std::shared_ptr<quarn_storage::http::HttpTransport> http,
                       std::string openrouter_chat)
    : cloud_(std::move(cloud)), local_(std::move(local)), http_(std::move(http)),
      openrouter_chat_(std::move(openrouter_chat)) {}

TextAssist& TextAssist::with_local_gpu(std::shared_ptr<local_gpu::LocalGpu> gpu) {
    gpu_ = std::move(gpu);
    return *this;
}

bool TextAssist::running(ta::AssistTask task) {
    std::lock_guard lock(slots_mutex_);
    return slots_.contains(task);
}

void TextAssist::cancel(ta::AssistTask task) {
    std::lock_guard lock(slots_mutex_);
    if (auto it = slots_.find(task); it != slots_.end()) it->second.cancel();
}

std::string TextAssist::body(const ta::AssistRequest& request, std::string_view model,
                             bool openrouter) {
    quarn_json::Object o;
    o["model"] = model;
    quarn_json::Array messages;
    for (const auto& m : quarn_contract::assist_prompts::assist_messages(request))
        messages.push_back(quarn_json::to_value(m));
    o["messages"] = std::move(messages);
    o["max_tokens"] = task_of(request) == ta::AssistTask::LyricsAssistance ? 1200 : 200;
    o["temperature"] = 0.9;
    o["stream"] = false;
    if (openrouter)
        o["provider"] = quarn_json::Object{{"allow_fallbacks", false}, {"data_collection", "deny"}};
    return quarn_json::to_string(Value(std::move(o)));
}

CloudResult<std::string> reply_text(const Value& reply) {
    const auto unreadable = [] {
        return std::unexpected(
            CloudError::assist("The model sent a reply Quarn could not read. Try another model."));
    };
    const Value* choices = reply.is_object() ? reply.get_object().if_contains("choices") : nullptr;
    if (choices == nullptr || !choices->is_array() || choices->get_array().empty())
        return unreadable();
    const Value& first = choices->get_array()[0];
    const Value* message = first.is_object() ? first.get_object().if_contains("message") : nullptr;
    const Value* content = message != nullptr && message->is_object()
                               ? message->get_object().if_contains("content")
                               : nullptr;
    if (content == nullptr || !content->is_string()) return unreadable();
    return std::string(content->get_string());
}

std::string sentence(std::string_view text) {
    const std::string_view prefix = quarn_contract::jsstr::utf16_prefix(text, 180);
    if (prefix.empty()) return ".";
    std::string out = quarn_contract::unicode::upper_first(prefix);
    if (!out.ends_with('.')) out += '.';
    return out;
}

ta::AssistProviderOption open_router_option(const cp::CloudProvidersSnapshot& snapshot,
                                            ta::AssistTask task) {
    const cp::CloudProviderView* v = nullptr;
    for (const auto& p : snapshot.providers)
        if (p.id == cp::CloudProviderId::Openrouter) {
            v = &p;
            break;
        }
    ta::AssistProviderOption option;
    option.id = ta::TextProviderId::Openrouter;
    option.name = "OpenRouter";
    for (const auto& m : snapshot.models) {
        if (m.provider != cp::CloudProviderId::Openrouter ||
            !adapters::includes(m.output_modalities, "text"))
            continue;
        ta::AssistModelOption o;
        o.id = m.id;
        o.name = m.name;
        if (m.price) {
            o.input_per_million = m.price->input_per_million;
            o.output_per_million = m.price->output_per_million;
        }
        o.free = m.free;
        option.models.push_back(std::move(o));
    }
    constexpr std::string_view suffix = "in Settings, Cloud providers.";
    const cp::CloudTask ct = cloud_task(task);
    const auto on = v != nullptr ? v->tasks.find(ct) : decltype(v->tasks.end()){};
    if (v == nullptr || v->status == cp::CloudProviderStatus::AdapterUnavailable) {
        option.reason = "Install the OpenRouter adapter from Plugins.";
    } else if (v->status == cp::CloudProviderStatus::SecureStorageUnavailable) {
        option.reason = "Secure key storage is unavailable on this system.";
    } else if (!v->enabled) {
        option.reason = "Enable OpenRouter " + std::string(suffix);
    } else if (!v->has_key) {
        option.reason = "Add an OpenRouter key " + std::string(suffix);
    } else if (!v->consented || on == v->tasks.end() || !on->second) {
        option.reason = std::string("Turn on ") +
                        (task == ta::AssistTask::SongIdeas ? "Song ideas" : "Lyrics assistance") +
                        " for OpenRouter " + std::string(suffix);
    } else if (option.models.empty()) {
        option.reason = "Refresh OpenRouter models " + std::string(suffix);
    }
    option.available = !option.reason.has_value();
    if (auto d = snapshot.defaults.find(ct); d != snapshot.defaults.end() && !d->second.empty()) {
        for (const auto& m : option.models)
            if (m.id == d->second) option.default_model = d->second;
    }
    return option;
}

asio::awaitable<CloudResult<ta::AssistOptions>> TextAssist::options(ta::AssistTask task) {
    ta::AssistOptions out;
    out.task = task;
    out.running = running(task);
    auto snap = co_await cloud_->snapshot();
    if (!snap) co_return std::unexpected(snap.error());
    out.providers.push_back(open_router_option(*snap, task));
    ta::AssistProviderOption local;
    local.id = ta::TextProviderId::Local;
    local.name = "Local model";
    {
        auto held = co_await local_->load();
        const local::LocalSettings& s = *held.settings;
        if (!s.enabled) {
            local.reason = "Turn on Local model in Settings, then Test connection.";
        } else if (s.models.empty()) {
            local.reason = "Use Test connection in Settings, Local model, to list your models.";
        }
        for (const auto& m : s.models) {
            ta::AssistModelOption o;
            o.id = m;
            o.name = m;
            o.free = true;
            local.models.push_back(std::move(o));
        }
        if (s.last_model &&
            std::find(s.models.begin(), s.models.end(), *s.last_model) != s.models.end())
            local.default_model = s.last_model;
    }
    local.available = !local.reason.has_value();
    out.providers.push_back(std::move(local));
    co_return out;
}

asio::awaitable<CloudResult<ta::AssistOutcome>> TextAssist::generate(ipc::AssistCall call) {
    const ta::AssistTask task = task_of(call.request);
    quarn_plugins::CancelSignal signal;
    {
        std::lock_guard lock(slots_mutex_);
        if (slots_.contains(task)) co_return std::unexpected(CloudError::msg(kBusy));
        slots_.emplace(task, signal);
    }
    Inflight guard{this, task};
    const ta::TextProviderId provider = call.provider;
    auto op = run(std::move(call), signal);
    auto result = co_await std::move(op);
    if (result) co_return result;
    if (result.error().is_cancelled() || signal.is_cancelled())
        co_return ta::AssistOutcome{ta::AssistCancelled{}};
    if (result.error().is_assist()) co_return result;
    quarn_log::warn(
        kTarget, "text assist failed",
        {{"component", Value("text-assist")}, {"provider", Value(provider_text(provider))}});
    co_return std::unexpected(CloudError::msg(kGeneric));
}

asio::awaitable<CloudResult<ta::AssistOutcome>>
TextAssist::run(ipc::AssistCall call, quarn_plugins::CancelSignal signal) {
    const std::string model = model_of(call.request);
    const ta::AssistTask task = task_of(call.request);
    http::JsonRequest request;
    request.method = quarn_storage::http::HttpMethod::Post;
    request.time_limit = http::kChatLimit;
    request.reply_cap = http::kReplyCap;
    request.cancel = signal;

    if (call.provider == ta::TextProviderId::Openrouter) {
        auto key = co_await cloud_->text_key(cloud_task(task));
        if (!key) co_return std::unexpected(CloudError::assist(sentence(key.error().display())));
        auto snap = co_await cloud_->snapshot();
        if (!snap) co_return std::unexpected(snap.error());
        const auto option = open_router_option(*snap, task);
        if (std::none_of(option.models.begin(), option.models.end(),
                         [&](const auto& m) { return m.id == model; }))
            co_return std::unexpected(
                CloudError::assist("Pick a model from the OpenRouter registry."));
        request.url = openrouter_chat_;
        request.headers = {{"Authorization", "Bearer " + *key},
                           {"Content-Type", "application/json"},
                           {"Accept", "application/json"}};
        request.body = body(call.request, model, true);
        request.label = "OpenRouter";
        request.local = false;
        auto op = http::request_json(*http_, std::move(request));
        auto reply = co_await std::move(op);
        if (!reply) co_return std::unexpected(reply.error());
        co_return co_await finish(call, *reply, signal);
    }

    std::string base;
    {
        auto held = co_await local_->load();
        const local::LocalSettings& s = *held.settings;
        if (!s.enabled)
            co_return std::unexpected(CloudError::assist("Turn on Local model in Settings first."));
        if (std::find(s.models.begin(), s.models.end(), model) == s.models.end())
            co_return std::unexpected(
                CloudError::assist("Pick a model from the listed local models."));
        auto b = local::local_base(s.host, s.port);
        if (!b) co_return std::unexpected(b.error());
        base = std::move(*b);
    }
    std::unique_ptr<local_gpu::GpuHold> hold;
    if (gpu_) {
        auto acquired = gpu_->acquire(model);
        if (!acquired) co_return std::unexpected(CloudError::assist(acquired.error()));
        hold = std::move(*acquired);
    }
    auto url = local::loopback_url(base + "/v1/chat/completions");
    if (!url) co_return std::unexpected(url.error());
    request.url = std::string(url->buffer());
    request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
    request.body = body(call.request, model, false);
    request.label = std::string(local::kLabel);
    request.local = true;
    auto op = http::request_json(*http_, std::move(request));
    auto reply = co_await std::move(op);
    // The GPU is given back as soon as the exchange has ended, whatever its result.
    hold.reset();
    if (!reply) co_return std::unexpected(reply.error());
    co_return co_await finish(call, *reply, signal);
}

asio::awaitable<CloudResult<ta::AssistOutcome>>
TextAssist::finish(const ipc::AssistCall& call, const Value& reply,
                   const quarn_plugins::CancelSignal& signal) {
    if (signal.is_cancelled()) co_return ta::AssistOutcome{ta::AssistCancelled{}};
    auto text = reply_text(reply);
    if (!text) co_return std::unexpected(text.error());
    const bool lyrics = task_of(call.request) == ta::AssistTask::LyricsAssistance;
    auto cleaned = quarn_contract::assist_prompts::clean_output(lyrics, *text);
    if (cleaned.text.empty())
        co_return std::unexpected(CloudError::assist(
            "The model returned no usable text. Try again or pick another model."));
    const std::string& model = model_of(call.request);
    if (call.provider == ta::TextProviderId::Local) {
        // The answer is already written: a failed note of the model used must not lose it.
        auto remembered = co_await local_->remember_model(model);
        if (!remembered)
            quarn_log::warn(kTarget, "could not remember the last local model",
                            {{"error", Value(remembered.error().display())}});
    }
    co_return ta::AssistOutcome{ta::AssistDone{.text = std::move(cleaned.text),
                                               .provider = call.provider,
                                               .model = model,
                                               .truncated = cleaned.truncated}};
}

} // namespace quarn_cloud::generate
