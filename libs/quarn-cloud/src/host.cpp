#include "quarn_cloud/host.hpp"

#include "quarn_cloud/adapters.hpp"

#include "quarn_contract/jsstr.hpp"
#include "quarn_json/reader.hpp"

#include <fmt/format.h>

#include <chrono>

namespace quarn_cloud::host {

namespace asio = boost::asio;
namespace sh = quarn_storage::http;
using Snapshot = cp::CloudProvidersSnapshot;

namespace {

std::uint64_t system_millis() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool provides(cp::CloudProviderId provider, cp::CloudTask task) {
    return provider == cp::CloudProviderId::Openrouter ? task != cp::CloudTask::CoverGeneration
                                                       : task == cp::CloudTask::CoverGeneration;
}

std::string cut180(std::string_view text) {
    return std::string(quarn_contract::jsstr::utf16_prefix(text, 180));
}

} // namespace

std::string_view display_name(cp::CloudProviderId provider) {
    return provider == cp::CloudProviderId::Openrouter ? "OpenRouter" : "ImageRouter";
}

CloudResult<store::CloudSettingsDocument*> State::settings_ref() {
    if (!settings)
        return std::unexpected(CloudError::msg("cloud provider settings used before load"));
    return &*settings;
}

std::vector<cp::ModelSummaryV1> State::all_models() const {
    std::vector<cp::ModelSummaryV1> out;
    for (auto p : store::kProviders)
        if (auto it = caches.find(p); it != caches.end())
            out.insert(out.end(), it->second.models.begin(), it->second.models.end());
    return out;
}

std::string redact(std::string_view text, std::string_view key) {
    if (key.empty()) return std::string(text);
    std::string out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t hit = text.find(key, at);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(at, hit - at));
        out += "[redacted]";
        at = hit + key.size();
    }
    out.append(text.substr(at));
    return out;
}

CloudResult<std::string> valid_key(std::string_view text) {
    const std::string_view trimmed = quarn_contract::jsstr::js_trim(text);
    if (trimmed.empty() || quarn_contract::jsstr::utf16_len(trimmed) > 512 ||
        trimmed.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos)
        return std::unexpected(CloudError::msg("enter a valid API key"));
    return std::string(trimmed);
}

std::optional<cp::CloudProviderId>
adapter_provider(std::string_view plugin_id, std::string_view kind, std::string_view provider) {
    if (kind != "cloud-provider") return std::nullopt;
    if (plugin_id == "vx.quarn.cloud.openrouter" && provider == "openrouter")
        return cp::CloudProviderId::Openrouter;
    if (plugin_id == "vx.quarn.cloud.imagerouter" && provider == "imagerouter")
        return cp::CloudProviderId::Imagerouter;
    return std::nullopt;
}

CloudProviderHost::CloudProviderHost(std::shared_ptr<const store::CloudStore> store,
                                     secret::SecretStorePtr secrets,
                                     std::shared_ptr<sh::HttpTransport> transport,
                                     AdapterProbe adapters, Clock clock)
    : CloudProviderHost(std::move(store), std::move(secrets), std::move(transport),
                        std::move(adapters), std::move(clock), RegistryBases{}) {}

CloudProviderHost::CloudProviderHost(std::shared_ptr<const store::CloudStore> store,
                                     secret::SecretStorePtr secrets,
                                     std::shared_ptr<sh::HttpTransport> transport,
                                     AdapterProbe adapters, Clock clock, RegistryBases bases)
    : store_(std::move(store)), secrets_(std::move(secrets)), transport_(std::move(transport)),
      adapters_(std::move(adapters)), clock_(clock ? std::move(clock) : Clock(system_millis)),
      bases_(std::move(bases)) {}

std::uint64_t CloudProviderHost::now() const {
    return clock_();
}

asio::awaitable<void> CloudProviderHost::migrate_once() {
    auto run = [this]() -> asio::awaitable<bool> {
        // The secret store is asked first, without the lock; the files are then rewritten
        // under it, before anything reads the settings.
        const secret::Adoption adoption = co_await secret::adopt_values(*store_, secrets_);
        Guard guard = co_await lock_.lock();
        co_await secret::finish_adoption(*store_, adoption);
        co_return true;
    };
    (void)co_await migrated_.get_or_init(run);
}

asio::awaitable<std::optional<std::string>> CloudProviderHost::key(cp::CloudProviderId provider) {
    auto got = co_await secret::get(secrets_, provider);
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
}

asio::awaitable<CloudProviderHost::KeyFacts> CloudProviderHost::facts() {
    KeyFacts f;
    f.available = co_await secret::available(secrets_);
    for (auto p : store::kProviders)
        f.keys[p] = co_await key(p);
    co_return f;
}

asio::awaitable<CloudResult<void>> CloudProviderHost::load() {
    if (!state_.settings) state_.settings = store::parse_settings(co_await store_->load_settings());
    for (auto p : store::kProviders) {
        if (state_.caches.contains(p)) continue;
        if (auto entry = store::parse_model_cache(p, co_await store_->load_cache(p)); entry)
            state_.caches[p] = std::move(*entry);
    }
    co_return CloudResult<void>{};
}

asio::awaitable<CloudResult<void>> CloudProviderHost::save_settings() {
    auto settings = state_.settings_ref();
    if (!settings) co_return std::unexpected(settings.error());
    co_return co_await store_->save_settings(**settings);
}

CloudResult<Snapshot> CloudProviderHost::result(const KeyFacts& facts) {
    auto settings = state_.settings_ref();
    if (!settings) return std::unexpected(settings.error());
    const auto installed = adapters_ ? adapters_() : std::set<cp::CloudProviderId>{};
    const std::uint64_t at = now();
    Snapshot snap;
    snap.secure_storage_available = facts.available;
    for (auto p : store::kProviders) {
        const store::ProviderSettings& s = (*settings)->providers[p];
        const auto key = facts.keys.find(p);
        const bool has_key = key != facts.keys.end() && key->second.has_value();
        const auto cache = state_.caches.find(p);
        const bool cached = cache != state_.caches.end();
        const bool stale = cached && at > cache->second.updated_at &&
                           at - cache->second.updated_at > kStaleAfterMs;
        const bool failed = s.last_error && !s.last_error->empty();

        cp::CloudProviderView v;
        v.id = p;
        v.name = std::string(display_name(p));
        if (!facts.available) {
            v.status = cp::CloudProviderStatus::SecureStorageUnavailable;
        } else if (!installed.contains(p)) {
            v.status = cp::CloudProviderStatus::AdapterUnavailable;
        } else if (!s.enabled) {
            v.status = cp::CloudProviderStatus::Disabled;
        } else if (!has_key) {
            v.status = cp::CloudProviderStatus::NeedsKey;
        } else if (failed) {
            v.status = cached ? cp::CloudProviderStatus::OfflineCache
                              : cp::CloudProviderStatus::TestFailed;
        } else if (stale) {
            v.status = cp::CloudProviderStatus::OfflineCache;
        } else {
            v.status = cp::CloudProviderStatus::Ready;
        }
        v.enabled = s.enabled;
        v.has_key = has_key;
        for (auto t : store::kTasks) {
            auto it = s.tasks.find(t);
            v.tasks[t] = it != s.tasks.end() && it->second;
        }
        v.consented = s.consented;
        if (failed) v.last_error = s.last_error;
        if (cached) v.last_updated_at = static_cast<std::int64_t>(cache->second.updated_at);
        v.cache_state = !cached  ? cp::CloudCacheState::Empty
                        : failed ? cp::CloudCacheState::Offline
                        : stale  ? cp::CloudCacheState::Stale
                                 : cp::CloudCacheState::Fresh;
        snap.providers.push_back(std::move(v));
    }
    snap.models = state_.all_models();
    snap.defaults = (*settings)->defaults;
    return snap;
}

CloudResult<std::string> CloudProviderHost::bearer(cp::CloudProviderId provider,
                                                   const KeyFacts& facts) {
    auto settings = state_.settings_ref();
    if (!settings) return std::unexpected(settings.error());
    if (!facts.available) return std::unexpected(CloudError::msg(secret::kUnavailable));
    const auto installed = adapters_ ? adapters_() : std::set<cp::CloudProviderId>{};
    if (!installed.contains(provider))
        return std::unexpected(
            CloudError::msg(std::string(display_name(provider)) + " adapter is not installed"));
    if (!(*settings)->providers[provider].enabled)
        return std::unexpected(
            CloudError::msg(std::string(display_name(provider)) + " is disabled"));
    const auto key = facts.keys.find(provider);
    if (key == facts.keys.end() || !key->second || key->second->empty())
        return std::unexpected(
            CloudError::msg("add a " + std::string(display_name(provider)) + " API key first"));
    return *key->second;
}

asio::awaitable<CloudResult<Snapshot>> CloudProviderHost::snapshot() {
    co_await migrate_once();
    const KeyFacts f = co_await facts();
    Guard guard = co_await lock_.lock();
    auto loaded = co_await load();
    if (!loaded) co_return std::unexpected(loaded.error());
    co_return result(f);
}

asio::awaitable<CloudResult<std::string>> CloudProviderHost::text_key(cp::CloudTask task) {
    co_await migrate_once();
    const KeyFacts f = co_await facts();
    Guard guard = co_await lock_.lock();
    auto loaded = co_await load();
    if (!loaded) co_return std::unexpected(loaded.error());
    auto key = bearer(cp::CloudProviderId::Openrouter, f);
    if (!key) co_return std::unexpected(key.error());
    const auto& s = state_.settings->providers[cp::CloudProviderId::Openrouter];
    const auto on = s.tasks.find(task);
    if (!s.consented || on == s.tasks.end() || !on->second)
        co_return std::unexpected(
            CloudError::msg("turn on this OpenRouter capability in Settings, Cloud providers"));
    co_return std::move(*key);
}

asio::awaitable<CloudResult<Snapshot>>
CloudProviderHost::change(std::function<CloudResult<void>(State&)> apply) {
    co_await migrate_once();
    const KeyFacts f = co_await facts();
    Guard guard = co_await lock_.lock();
    auto loaded = co_await load();
    if (!loaded) co_return std::unexpected(loaded.error());
    auto applied = apply(state_);
    if (!applied) co_return std::unexpected(applied.error());
    auto saved = co_await save_settings();
    if (!saved) co_return std::unexpected(saved.error());
    co_return result(f);
}

asio::awaitable<CloudResult<Snapshot>> CloudProviderHost::set_enabled(cp::CloudProviderId provider,
                                                                      bool enabled) {
    std::function<CloudResult<void>(State&)> apply = [=](State& s) -> CloudResult<void> {
        s.settings->providers[provider].enabled = enabled;
        return {};
    };
    auto op = change(std::move(apply));
    co_return co_await std::move(op);
}

asio::awaitable<CloudResult<Snapshot>>
CloudProviderHost::acknowledge_consent(cp::CloudProviderId provider) {
    std::function<CloudResult<void>(State&)> apply = [=](State& s) -> CloudResult<void> {
        s.settings->providers[provider].consented = true;
        return {};
    };
    auto op = change(std::move(apply));
    co_return co_await std::move(op);
}

asio::awaitable<CloudResult<Snapshot>> CloudProviderHost::set_task(cp::CloudProviderId provider,
                                                                   cp::CloudTask task, bool on) {
    std::function<CloudResult<void>(State&)> apply = [=](State& s) -> CloudResult<void> {
        if (!provides(provider, task))
            return std::unexpected(CloudError::msg(std::string(display_name(provider)) +
                                                   " does not provide this capability"));
        auto& p = s.settings->providers[provider];
        if (on && !p.consented)
            return std::unexpected(CloudError::msg(
                "read and acknowledge the cloud privacy disclosure before enabling a capability"));
        p.tasks[task] = on;
        return {};
    };
    auto op = change(std::move(apply));
    co_return co_await std::move(op);
}

asio::awaitable<CloudResult<Snapshot>>
CloudProviderHost::set_default(cp::CloudTask task, std::optional<std::string> model) {
    std::function<CloudResult<void>(State&)> apply =
        [task, model = std::move(model)](State& s) -> CloudResult<void> {
        if (!model || model->empty()) {
            s.settings->defaults.erase(task);
            return {};
        }
        const auto models = s.all_models();
        const auto found = std::find_if(models.begin(), models.end(),
                                        [&](const auto& m) { return m.id == *model; });
        if (found == models.end())
            return std::unexpected(CloudError::msg("select a model from the cached registry"));
        const bool cover = task == cp::CloudTask::CoverGeneration;
        const auto expected =
            cover ? cp::CloudProviderId::Imagerouter : cp::CloudProviderId::Openrouter;
        if (found->provider != expected)
            return std::unexpected(CloudError::msg(
                "select a " + std::string(display_name(expected)) + " model for this default"));
        if (cover && !adapters::includes(found->output_modalities, "image"))
            return std::unexpected(CloudError::msg("cover default must be an image model"));
        if (!cover && !adapters::includes(found->output_modalities, "text"))
            return std::unexpected(CloudError::msg("idea and lyrics defaults must be text models"));
        s.settings->defaults[task] = *model;
        return {};
    };
    auto op = change(std::move(apply));
    co_return co_await std::move(op);
}

asio::awaitable<CloudResult<Snapshot>>
CloudProviderHost::key_changed(cp::CloudProviderId provider) {
    const KeyFacts f = co_await facts();
    Guard guard = co_await lock_.lock();
    auto loaded = co_await load();
    if (!loaded) co_return std::unexpected(loaded.error());
    auto dropped = co_await secret::drop_legacy(*store_, provider);
    if (!dropped) co_return std::unexpected(dropped.error());
    auto& p = state_.settings->providers[provider];
    p.last_error.reset();
    p.key_reentry_notified.reset();
    auto saved = co_await save_settings();
    if (!saved) co_return std::unexpected(saved.error());
    co_return result(f);
}

asio::awaitable<CloudResult<Snapshot>> CloudProviderHost::save_key(cp::CloudProviderId provider,
                                                                   std::string text) {
    co_await migrate_once();
    // The secret store is written before the lock is taken; a failure says nothing of the key.
    if (const auto available = co_await secret::available(secrets_); !available)
        co_return std::unexpected(CloudError::msg(secret::kUnavailable));
    auto cleaned = valid_key(text);
    if (!cleaned) co_return std::unexpected(cleaned.error());
    auto written = co_await secret::set(secrets_, provider, *cleaned);
    if (!written) {
        const CloudError& e = written.error();
        const std::string safe = redact(redact(e.display(), *cleaned), text);
        co_return std::unexpected(e.kind() == CloudError::Kind::Io ? CloudError::io(safe)
                                                                   : CloudError::msg(safe));
    }
    co_return co_await key_changed(provider);
}

asio::awaitable<CloudResult<Snapshot>> CloudProviderHost::remove_key(cp::CloudProviderId provider) {
    co_await migrate_once();
    auto removed = co_await secret::remove(secrets_, provider);
    if (!removed) co_return std::unexpected(removed.error());
    co_return co_await key_changed(provider);
}

// ---- Registry fetch ---------------------------------------------------------------------------

asio::awaitable<CloudResult<void>> CloudProviderHost::store_cache(cp::CloudProviderId provider,
                                                                  store::ModelCacheEntry entry) {
    Guard guard = co_await lock_.lock();
    auto loaded = co_await load();
    if (!loaded) co_return std::unexpected(loaded.error());
    state_.caches[provider] = entry;
    auto written = co_await store_->save_cache(provider, std::move(entry));
    if (!written) co_return std::unexpected(written.error());
    state_.settings->providers[provider].last_error.reset();
    co_return co_await save_settings();
}

asio::awaitable<CloudError> CloudProviderHost::record_failure(cp::CloudProviderId provider,
                                                              CloudError error,
                                                              std::string_view key) {
    // No key reaches a stored or shown text, whatever produced it.
    const std::string text = redact(error.display(), key);
    if (text != error.display())
        error = error.kind() == CloudError::Kind::Io ? CloudError::io(text) : CloudError::msg(text);
    Guard guard = co_await lock_.lock();
    auto loaded = co_await load();
    if (!loaded) co_return loaded.error();
    state_.settings->providers[provider].last_error = cut180(text);
    auto saved = co_await save_settings();
    if (!saved) co_return saved.error();
    co_return error;
}

asio::awaitable<CloudResult<Snapshot>>
CloudProviderHost::fetch_and_report(cp::CloudProviderId provider) {
    co_await migrate_once();
    const KeyFacts f = co_await facts();
    std::optional<store::ModelCacheEntry> cached;
    std::string key;
    {
        Guard guard = co_await lock_.lock();
        auto loaded = co_await load();
        if (!loaded) co_return std::unexpected(loaded.error());
        auto bearer_key = bearer(provider, f);
        if (!bearer_key) {
            guard.unlock();
            co_return std::unexpected(co_await record_failure(provider, bearer_key.error(), {}));
        }
        key = std::move(*bearer_key);
        if (auto it = state_.caches.find(provider); it != state_.caches.end()) cached = it->second;
    }

    const bool openrouter = provider == cp::CloudProviderId::Openrouter;
    sh::HttpRequest request = sh::HttpRequest::get(
        openrouter ? bases_.openrouter + "/api/v1/models"
                   : bases_.imagerouter + "/v1/models?output_modalities=image&limit=500");
    request.with_header("Authorization", "Bearer " + key).with_header("Accept", "application/json");
    if (cached && cached->etag && !cached->etag->empty())
        request.with_header("If-None-Match", *cached->etag);
    sh::HttpPolicy policy;
    policy.max_bytes = kRegistryCap;
    policy.timeout = sh::HttpTimeout::total(kRegistryLimit);
    policy.deadline = kRegistryLimit;
    policy.idle_timeout = kRegistryLimit;
    policy.name = "cloud-assist";
    auto op = sh::send(*transport_, std::move(policy), std::move(request));
    sh::SendResult reply = co_await std::move(op);

    const auto fail = [&](std::string_view text) { return CloudError::msg(text); };
    std::optional<CloudError> failure;
    std::optional<store::ModelCacheEntry> fresh;
    if (!reply) {
        const auto& e = reply.error();
        failure = e.is_too_large() ? fail("model response exceeds size limit")
                  : e.is_timeout() ? fail("This operation was aborted")
                                   : fail("fetch failed");
    } else if (reply->redirected ||
               (reply->status >= 300 && reply->status <= 399 && reply->status != 304)) {
        failure = fail("fetch failed");
    } else {
        const std::uint64_t at = now();
        if (reply->status == 304 && cached) {
            fresh = store::ModelCacheEntry{at, cached->models, cached->etag};
        } else if (reply->ok()) {
            auto parsed = quarn_json::parse(reply->body);
            if (!parsed) {
                failure = fail("provider returned invalid model data");
            } else {
                auto models = adapters::normalize_models(provider, *parsed);
                if (models.empty()) {
                    failure = fail("provider returned no usable models");
                } else {
                    std::optional<std::string> etag;
                    if (auto h = reply->header("etag")) {
                        const auto n = quarn_contract::jsstr::utf16_len(*h);
                        if (n >= 1 && n <= 256) etag = std::string(*h);
                    }
                    fresh = store::ModelCacheEntry{at, std::move(models), std::move(etag)};
                }
            }
        } else {
            failure = fail(redact(
                fmt::format("{} {}", reply->status, sh::types::reason_phrase(reply->status)), key));
        }
    }
    if (fresh) {
        auto stored = co_await store_cache(provider, std::move(*fresh));
        if (stored) {
            co_return co_await snapshot();
        }
        failure = stored.error();
    }
    co_return std::unexpected(co_await record_failure(provider, std::move(*failure), key));
}

} // namespace quarn_cloud::host
