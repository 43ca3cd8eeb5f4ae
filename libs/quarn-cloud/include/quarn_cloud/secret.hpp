#pragma once
// Provider API keys in the secret store (one entry per provider, "cloud.<id>.api-key"), and the
// one-time move of the keys an older version kept in the plain file "cloud-provider-keys.json".
// Key texts are never logged and never put into an error.
#include "quarn_cloud/error.hpp"
#include "quarn_cloud/store.hpp"

#include "quarn_contract/cloud_providers.hpp"
#include "quarn_storage/secrets.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quarn_cloud::secret {

namespace cp = quarn_contract::cloud_providers;
using SecretStorePtr = std::shared_ptr<const quarn_storage::secrets::SecretStore>;

inline constexpr std::string_view kUnavailable = "secure key storage is unavailable on this system";
inline constexpr std::string_view kTarget = "quarn_cloud::secret";

std::string name(cp::CloudProviderId provider);

// Each runs the store call on the blocking pool, bounded by the store's call deadline.
boost::asio::awaitable<CloudResult<std::optional<std::string>>> get(SecretStorePtr store,
                                                                    cp::CloudProviderId provider);
boost::asio::awaitable<CloudResult<void>> set(SecretStorePtr store, cp::CloudProviderId provider,
                                              std::string key);
boost::asio::awaitable<CloudResult<void>> remove(SecretStorePtr store,
                                                 cp::CloudProviderId provider);
// The store's availability, asked on the blocking pool; a call that does not finish reads false.
boost::asio::awaitable<bool> available(SecretStorePtr store);

CloudError failure(const quarn_storage::secrets::SecretError& error);

// The old file's values with either prefix ("plain:", "enc:"), 1 to 2,048 UTF-16 code units.
store::LegacyKeys legacy_values(const quarn_json::Value& value);
// Only the "enc:" values.
store::LegacyKeys parse_keys(const quarn_json::Value& value);

// What the secret-store half of the migration found; the file half acts on it.
struct Adoption {
    quarn_json::Object file;                  // the old file as read
    std::vector<cp::CloudProviderId> moved;   // providers whose value left it
    store::LegacyKeys remaining;              // values that stay in the old file
    bool changed = false;                     // some value left the file
    std::vector<cp::CloudProviderId> reentry; // encrypted values: keys to enter again
};

// The secret-store half: every value is offered to the store; no file is written.
boost::asio::awaitable<Adoption> adopt_values(const store::CloudStore& store,
                                              SecretStorePtr secrets);
// The file half: rewrites the old file when a value left it, gives a file whose values stay
// owner-only permissions, and records the re-entry warnings. Never fails its caller.
boost::asio::awaitable<void> finish_adoption(const store::CloudStore& store,
                                             const Adoption& adoption);
// Both halves in order.
boost::asio::awaitable<void> adopt_legacy(const store::CloudStore& store, SecretStorePtr secrets);

// Logs the re-entry warning once per provider and records that it was logged.
boost::asio::awaitable<void> report_reentry(const store::CloudStore& store,
                                            const std::vector<cp::CloudProviderId>& providers);

// Removes the provider's value from the old file, if it has one.
boost::asio::awaitable<CloudResult<void>> drop_legacy(const store::CloudStore& store,
                                                      cp::CloudProviderId provider);

} // namespace quarn_cloud::secret
