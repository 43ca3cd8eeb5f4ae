#pragma once
// Test doubles of the pairing service's seams: a clock the test moves, a byte source that can
// be fixed, and a secret store in memory that can be made to fail.
#include "quarn_pair/deps.hpp"
#include "quarn_pair/service.hpp"

#include "quarn_core/ports.hpp"
#include "quarn_test/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

namespace pair_support {

struct TestClock final : quarn_pair::deps::Clock {
    std::atomic<std::int64_t> unix_ms{1'711'800'000'000}; // 2024-03-30T12:00:00Z
    std::atomic<std::int64_t> mono_ms{1'000'000};
    std::int64_t now_unix_ms() const override { return unix_ms.load(); }
    std::int64_t monotonic_ms() const override { return mono_ms.load(); }
    void advance(std::int64_t ms) {
        unix_ms += ms;
        mono_ms += ms;
    }
};

// Real randomness unless bytes are queued; queued bytes are handed out first, in order.
struct TestEntropy final : quarn_pair::deps::Entropy {
    mutable std::mutex lock;
    mutable std::vector<std::uint8_t> queued;
    void fill(std::span<std::uint8_t> out) const override {
        std::lock_guard guard(lock);
        quarn_pair::deps::OsEntropy().fill(out);
        const std::size_t n = std::min(out.size(), queued.size());
        std::copy_n(queued.begin(), n, out.begin());
        queued.erase(queued.begin(), queued.begin() + static_cast<std::ptrdiff_t>(n));
    }
};

struct MemorySecrets final : quarn_core::ports::SecretStore {
    mutable std::mutex lock;
    mutable std::map<std::string, std::string, std::less<>> entries;
    std::optional<std::string> failure;
    bool available() const override { return true; }
    std::expected<std::optional<std::string>, std::string>
    get(std::string_view name) const override {
        std::lock_guard guard(lock);
        if (failure) return std::unexpected(*failure);
        auto it = entries.find(name);
        if (it == entries.end()) return std::optional<std::string>{};
        return std::optional<std::string>(it->second);
    }
    std::expected<void, std::string> set(std::string_view name,
                                         std::string_view value) const override {
        std::lock_guard guard(lock);
        if (failure) return std::unexpected(*failure);
        entries[std::string(name)] = std::string(value);
        return {};
    }
    std::expected<void, std::string> remove(std::string_view name) const override {
        std::lock_guard guard(lock);
        entries.erase(std::string(name));
        return {};
    }
};

inline std::string b64url16(std::uint8_t fill) {
    std::array<std::uint8_t, 16> b{};
    b.fill(fill);
    return quarn_pair::deps::b64url_encode(b);
}

// A service over a fresh pairing folder with test seams.
struct Rig {
    quarn_test::TempDir tmp;
    std::filesystem::path folder = tmp.path() / "pairing";
    std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
    std::shared_ptr<TestEntropy> entropy = std::make_shared<TestEntropy>();
    MemorySecrets secrets;
    std::shared_ptr<quarn_pair::service::PairService> service;
    std::optional<quarn_pair::tls::TlsIdentity> identity;

    explicit Rig(std::string name = "Studio") {
        auto opened = quarn_pair::service::PairService::open(
            folder, quarn_pair::service::types::PairDeps{std::move(name), clock, entropy});
        if (!opened) throw std::runtime_error(opened.error().display());
        service = *opened;
    }
    const quarn_pair::tls::TlsIdentity& id() {
        if (!identity) {
            auto loaded = service->load_identity(secrets);
            if (!loaded) throw std::runtime_error(loaded.error().display());
            identity = std::move(*loaded);
        }
        return *identity;
    }
    quarn_pair::service::session::PairOffer open_session() {
        auto offer =
            service->open_session(id(), {boost::asio::ip::make_address("192.168.1.5")}, 47600);
        if (!offer) throw std::runtime_error(offer.error().display());
        return *offer;
    }
    quarn_contract::pair::ClaimRequest request(const std::string& code, std::uint8_t nonce = 7) {
        quarn_contract::pair::ClaimRequest r;
        r.v = 1;
        r.code = code;
        r.nonce = b64url16(nonce);
        r.device_name = "Pixel";
        r.platform = quarn_contract::pair::Platform::Android;
        r.app_version = "1.0.0";
        return r;
    }
    static boost::asio::ip::address peer(const char* text = "192.168.1.20") {
        return boost::asio::ip::make_address(text);
    }
    // Open, claim, approve, poll: the approved record.
    quarn_contract::pair::ClaimApproved pair_phone(const char* from = "192.168.1.20") {
        auto offer = open_session();
        auto accepted = service->claim(request(offer.code), peer(from));
        if (!accepted) throw std::runtime_error(accepted.error().display());
        if (auto d = service->decide(accepted->pairing_id, true); !d)
            throw std::runtime_error(d.error().display());
        auto status = service->poll(accepted->pairing_id, b64url16(7));
        return std::get<quarn_contract::pair::ClaimApproved>(status);
    }
    // Notices received so far, without waiting.
    static std::vector<quarn_pair::service::types::PairNotice>
    drain(quarn_core::events::Subscription& sub) {
        std::vector<quarn_pair::service::types::PairNotice> out;
        while (auto r = sub.try_receive()) {
            auto* e = std::get_if<quarn_core::events::EventPtr>(&*r);
            if (!e) break;
            if (auto n = quarn_pair::service::types::notice_from_value((*e)->event().payload))
                out.push_back(*n);
        }
        return out;
    }
};

} // namespace pair_support
