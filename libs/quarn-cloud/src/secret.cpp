#include "quarn_cloud/secret.hpp"

#include "quarn_contract/jsstr.hpp"
#include "quarn_log/log.hpp"

namespace quarn_cloud::secret {

namespace asio = boost::asio;
namespace sec = quarn_storage::secrets;
using quarn_json::Value;

std::string name(cp::CloudProviderId provider) {
    return sec::names::cloud_provider_key(store::provider_id(provider));
}

CloudError failure(const sec::SecretError& error) {
    if (error.get_if<sec::SecretError::Unavailable>() != nullptr)
        return CloudError::msg(kUnavailable);
    return CloudError::io(error.display());
}

asio::awaitable<CloudResult<std::optional<std::string>>> get(SecretStorePtr store,
                                                             cp::CloudProviderId provider) {
    auto op = sec::off_thread([store, n = name(provider)] { return store->get(n); });
    auto got = co_await std::move(op);
    if (!got) co_return std::unexpected(failure(got.error()));
    co_return std::move(*got);
}

asio::awaitable<CloudResult<void>> set(SecretStorePtr store, cp::CloudProviderId provider,
                                       std::string key) {
    auto op = sec::off_thread(
        [store, n = name(provider), key = std::move(key)] { return store->set(n, key); });
    auto done = co_await std::move(op);
    if (!done) co_return std::unexpected(failure(done.error()));
    co_return CloudResult<void>{};
}

asio::awaitable<CloudResult<void>> remove(SecretStorePtr store, cp::CloudProviderId provider) {
    auto op = sec::off_thread([store, n = name(provider)] { return store->remove(n); });
    auto done = co_await std::move(op);
    if (!done) co_return std::unexpected(failure(done.error()));
    co_return CloudResult<void>{};
}

asio::awaitable<bool> available(SecretStorePtr store) {
    auto op = sec::off_thread([store]() -> sec::SecretResult<bool> { return store->available(); });
    auto answer = co_await std::move(op);
    co_return answer.value_or(false);
}

namespace {

store::LegacyKeys values_with(const Value& value, bool plain_too) {
    store::LegacyKeys out;
    if (!value.is_object()) return out;
    for (auto p : store::kProviders) {
        const Value* v = value.get_object().if_contains(store::provider_id(p));
        if (v == nullptr || !v->is_string()) continue;
        const std::string_view text = v->get_string();
        const std::size_t n = quarn_contract::jsstr::utf16_len(text);
        if (n == 0 || n > 2048) continue;
        if (text.starts_with("enc:") || (plain_too && text.starts_with("plain:")))
            out[p] = std::string(text);
    }
    return out;
}

} // namespace

store::LegacyKeys legacy_values(const Value& value) {
    return values_with(value, true);
}

store::LegacyKeys parse_keys(const Value& value) {
    return values_with(value, false);
}

asio::awaitable<Adoption> adopt_values(const store::CloudStore& files, SecretStorePtr secrets) {
    Adoption out;
    const Value old = co_await files.load_keys();
    if (old.is_object()) out.file = old.get_object();
    out.remaining = legacy_values(old);
    for (auto p : store::kProviders) {
        auto it = out.remaining.find(p);
        if (it == out.remaining.end()) continue;
        auto op = sec::off_thread([secrets, n = name(p), value = it->second] {
            return sec::legacy::adopt(*secrets, n, value);
        });
        auto adopted = co_await std::move(op);
        if (!adopted) continue; // tried again at the next start
        switch (*adopted) {
        case sec::legacy::LegacyAdoption::AlreadyStored:
        case sec::legacy::LegacyAdoption::Adopted:
            out.remaining.erase(it);
            out.moved.push_back(p);
            out.changed = true;
            break;
        case sec::legacy::LegacyAdoption::Encrypted:
            out.reentry.push_back(p);
            break;
        case sec::legacy::LegacyAdoption::Unrecognized:
            break;
        }
    }
    co_return out;
}

asio::awaitable<void> finish_adoption(const store::CloudStore& files, const Adoption& adoption) {
    if (adoption.changed) {
        quarn_json::Object rest = adoption.file;
        for (auto p : adoption.moved)
            rest.stable_erase(store::provider_id(p));
        auto saved = co_await files.save_keys_object(std::move(rest));
        if (!saved)
            quarn_log::warn(kTarget, "could not rewrite the old cloud provider keys file",
                            {{"error", Value(saved.error().display())}});
    } else if (!adoption.remaining.empty()) {
        // Values that stay (not readable here, or not adopted yet) must not stay readable by
        // others; the rewrite above already gives the file owner-only permissions.
        auto restricted = co_await files.restrict_keys();
        if (!restricted)
            quarn_log::warn(kTarget, "could not restrict the old cloud provider keys file",
                            {{"error", Value(restricted.error().display())}});
    }
    if (!adoption.reentry.empty()) co_await report_reentry(files, adoption.reentry);
}

asio::awaitable<void> adopt_legacy(const store::CloudStore& files, SecretStorePtr secrets) {
    const Adoption adoption = co_await adopt_values(files, std::move(secrets));
    co_await finish_adoption(files, adoption);
}

asio::awaitable<void> report_reentry(const store::CloudStore& files,
                                     const std::vector<cp::CloudProviderId>& providers) {
    store::CloudSettingsDocument settings = store::parse_settings(co_await files.load_settings());
    bool marked = false;
    for (auto p : providers) {
        auto& s = settings.providers[p];
        if (s.key_reentry_notified == true) continue;
        quarn_log::warn(kTarget, "the saved cloud provider key must be entered again",
                        {{"provider", Value(store::provider_id(p))}});
        s.key_reentry_notified = true;
        marked = true;
    }
    if (!marked) co_return;
    auto saved = co_await files.save_settings(settings);
    if (!saved)
        quarn_log::warn(kTarget, "could not record the cloud provider key re-entry",
                        {{"error", Value(saved.error().display())}});
}

asio::awaitable<CloudResult<void>> drop_legacy(const store::CloudStore& files,
                                               cp::CloudProviderId provider) {
    const Value old = co_await files.load_keys();
    if (!legacy_values(old).contains(provider)) co_return CloudResult<void>{};
    quarn_json::Object rest = old.get_object();
    rest.stable_erase(store::provider_id(provider));
    co_return co_await files.save_keys_object(std::move(rest));
}

} // namespace quarn_cloud::secret
