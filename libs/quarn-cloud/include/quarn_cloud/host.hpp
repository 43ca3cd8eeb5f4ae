#pragma once
// The single owner of the assistance providers' state: provider settings and task defaults, the
// cached model registries and access to the API keys. It decides when a provider may be used
// (adapter pack installed, switched on, consented, key present), applies every settings change
// with its checks, builds the providers snapshot and fetches the model registries.
//
// One lock guards the state. No secret-store call and no network exchange happens while it is
// held: key look-ups are made before it is taken, so a slow credential store (each call bounded
// at 30 s) never holds up another caller.
#include "quarn_cloud/error.hpp"
#include "quarn_cloud/secret.hpp"
#include "quarn_cloud/store.hpp"

#include "quarn_async/mutex.hpp"
#include "quarn_async/once_cell.hpp"
#include "quarn_contract/cloud_providers.hpp"
#include "quarn_storage/http.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quarn_cloud::host {

namespace cp = quarn_contract::cloud_providers;

// The providers whose adapter pack is installed; asked afresh for every snapshot and key.
using AdapterProbe = std::function<std::set<cp::CloudProviderId>()>;
// Milliseconds since the Unix epoch.
using Clock = std::function<std::uint64_t()>;

// Scheme and host of each registry; the paths are fixed.
struct RegistryBases {
    std::string openrouter = "https://openrouter.ai";
    std::string imagerouter = "https://api.imagerouter.io";
};

inline constexpr std::uint64_t kRegistryCap = 2'000'000;
inline constexpr std::chrono::milliseconds kRegistryLimit{15'000};
inline constexpr std::uint64_t kStaleAfterMs = 86'400'000;

struct State {
    std::optional<store::CloudSettingsDocument> settings;
    std::map<cp::CloudProviderId, store::ModelCacheEntry> caches;

    CloudResult<store::CloudSettingsDocument*> settings_ref();
    // Every cached model, OpenRouter's cache first.
    std::vector<cp::ModelSummaryV1> all_models() const;
};

std::string_view display_name(cp::CloudProviderId provider);

class CloudProviderHost {
public:
    CloudProviderHost(std::shared_ptr<const store::CloudStore> store,
                      secret::SecretStorePtr secrets,
                      std::shared_ptr<quarn_storage::http::HttpTransport> transport,
                      AdapterProbe adapters, Clock clock = {});
    // The same with other registry addresses (tests reach loopback stubs this way).
    CloudProviderHost(std::shared_ptr<const store::CloudStore> store,
                      secret::SecretStorePtr secrets,
                      std::shared_ptr<quarn_storage::http::HttpTransport> transport,
                      AdapterProbe adapters, Clock clock, RegistryBases bases);

    boost::asio::awaitable<CloudResult<cp::CloudProvidersSnapshot>> snapshot();
    // The provider's key; a missing entry and every store failure give none. Takes no lock.
    boost::asio::awaitable<std::optional<std::string>> key(cp::CloudProviderId provider);
    // The OpenRouter key for a text task, once the provider may serve it.
    boost::asio::awaitable<CloudResult<std::string>> text_key(cp::CloudTask task);

    boost::asio::awaitable<CloudResult<cp::CloudProvidersSnapshot>>
    set_enabled(cp::CloudProviderId provider, bool enabled);
    boost::asio::awaitable<CloudResult<cp::CloudProvidersSnapshot>>
    acknowledge_consent(cp::CloudProviderId provider);
    boost::asio::awaitable<CloudResult<cp::CloudProvidersSnapshot>>
    set_task(cp::CloudProviderId provider, cp::CloudTask task, bool on);
    boost::asio::awaitable<CloudResult<cp::CloudProvidersSnapshot>>
    set_default(cp::CloudTask task, std::optional<std::string> model);
    boost::asio::awaitable<CloudResult<cp::CloudProvidersSnapshot>>
    save_key(cp::CloudProviderId provider, std::string key);
    boost::asio::awaitable<CloudResult<cp::CloudProvidersSnapshot>>
    remove_key(cp::CloudProviderId provider);
    // The Settings screen's "test" and "refresh": the registry fetch.
    boost::asio::awaitable<CloudResult<cp::CloudProvidersSnapshot>>
    refresh_models(cp::CloudProviderId provider) {
        return fetch_and_report(provider);
    }
    boost::asio::awaitable<CloudResult<cp::CloudProvidersSnapshot>>
    fetch_and_report(cp::CloudProviderId provider);
    boost::asio::awaitable<CloudResult<void>> store_cache(cp::CloudProviderId provider,
                                                          store::ModelCacheEntry entry);

    // What the secret store said before the lock was taken.
    struct KeyFacts {
        bool available = false;
        std::map<cp::CloudProviderId, std::optional<std::string>> keys;
    };

private:
    using Guard = quarn_async::AsyncMutex::Guard;
    using Snapshot = cp::CloudProvidersSnapshot;

    boost::asio::awaitable<void> migrate_once();
    boost::asio::awaitable<KeyFacts> facts();
    // Under the lock.
    boost::asio::awaitable<CloudResult<void>> load();
    CloudResult<Snapshot> result(const KeyFacts& facts);
    CloudResult<std::string> bearer(cp::CloudProviderId provider, const KeyFacts& facts);
    boost::asio::awaitable<CloudResult<void>> save_settings();
    // One settings change: facts, lock, load, `change`, save, snapshot.
    boost::asio::awaitable<CloudResult<Snapshot>>
    change(std::function<CloudResult<void>(State&)> change);
    // After a key was saved or removed in the secret store: its old plain copy and the
    // provider's last error go, and the snapshot says what is stored now.
    boost::asio::awaitable<CloudResult<Snapshot>> key_changed(cp::CloudProviderId provider);
    boost::asio::awaitable<CloudError> record_failure(cp::CloudProviderId provider,
                                                      CloudError error, std::string_view key);
    std::uint64_t now() const;

    std::shared_ptr<const store::CloudStore> store_;
    secret::SecretStorePtr secrets_;
    std::shared_ptr<quarn_storage::http::HttpTransport> transport_;
    AdapterProbe adapters_;
    Clock clock_;
    RegistryBases bases_;
    quarn_async::AsyncMutex lock_;
    State state_;
    // The old keys file moves into the secret store once, before the settings are first read.
    quarn_async::OnceCell<bool> migrated_;
};

// Every non-overlapping occurrence of `key` replaced by "[redacted]"; an empty key changes nothing.
std::string redact(std::string_view text, std::string_view key);
// The trimmed key, or "enter a valid API key".
CloudResult<std::string> valid_key(std::string_view text);
// The provider a cloud-provider pack adapts, if any.
std::optional<cp::CloudProviderId>
adapter_provider(std::string_view plugin_id, std::string_view kind, std::string_view provider);

} // namespace quarn_cloud::host
