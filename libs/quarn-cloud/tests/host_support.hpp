#pragma once
// A cloud provider host over real files, the in-memory secret store, a settable clock and a
// loopback HTTPS registry stub.
#include "quarn_cloud/host.hpp"
#include "quarn_cloud/http.hpp"

#include "net/test_client.hpp"
#include "quarn_storage/secrets/memory.hpp"
#include "quarn_test/support.hpp"

#include <atomic>
#include <memory>
#include <set>

namespace cloud_host_support {

namespace cp = quarn_contract::cloud_providers;
namespace sec = quarn_storage::secrets;

// A secret store that can be switched off, or made to hold every `set` until released.
class GatedSecretStore final : public sec::SecretStore {
public:
    std::atomic<bool> up{true};
    std::atomic<bool> hold_set{false};
    mutable std::atomic<bool> set_entered{false};
    std::atomic<bool> release{false};
    mutable std::atomic<int> calls{0};

    bool available() const override { return up; }
    sec::SecretResult<std::optional<std::string>> get(std::string_view n) const override {
        ++calls;
        if (!up) return std::unexpected(sec::SecretError::Unavailable{"off"});
        return inner_.get(n);
    }
    sec::SecretResult<void> set(std::string_view n, std::string_view v) const override {
        ++calls;
        if (!up) return std::unexpected(sec::SecretError::Unavailable{"off"});
        if (hold_set) {
            set_entered = true;
            quarn_test::eventually([&] { return release.load(); }, std::chrono::seconds(20));
        }
        return inner_.set(n, v);
    }
    sec::SecretResult<void> remove(std::string_view n) const override {
        ++calls;
        if (!up) return std::unexpected(sec::SecretError::Unavailable{"off"});
        return inner_.remove(n);
    }

private:
    sec::MemorySecretStore inner_;
};

struct HostRig {
    quarn_test::TempDir dir;
    std::shared_ptr<quarn_cloud::store::FileCloudStore> files =
        std::make_shared<quarn_cloud::store::FileCloudStore>(dir.path());
    std::shared_ptr<GatedSecretStore> secrets = std::make_shared<GatedSecretStore>();
    std::shared_ptr<std::atomic<std::uint64_t>> clock =
        std::make_shared<std::atomic<std::uint64_t>>(1'700'000'000'000ULL);
    std::shared_ptr<std::set<cp::CloudProviderId>> installed =
        std::make_shared<std::set<cp::CloudProviderId>>(std::set<cp::CloudProviderId>{
            cp::CloudProviderId::Openrouter, cp::CloudProviderId::Imagerouter});
    std::shared_ptr<quarn_cloud::http::CloudHttpClient> http =
        std::make_shared<quarn_cloud::http::CloudHttpClient>(
            quarn_storage::testing::net::test_https_client());

    std::shared_ptr<quarn_cloud::host::CloudProviderHost>
    make(quarn_cloud::host::RegistryBases bases = {}) {
        auto c = clock;
        auto i = installed;
        return std::make_shared<quarn_cloud::host::CloudProviderHost>(
            files, secrets, http, [i] { return *i; }, [c] { return c->load(); }, std::move(bases));
    }
};

} // namespace cloud_host_support
