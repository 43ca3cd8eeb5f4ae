#include "quarn_storage/secrets.hpp"

#include "quarn_async/blocking.hpp"
#include "quarn_async/oneshot.hpp"
#include "quarn_json/ascii.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

namespace quarn_storage::secrets {

std::string SecretError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, Unavailable>)
                return "secret storage is unavailable: " + v.message;
            else if constexpr (std::is_same_v<V, InvalidName>)
                return "invalid secret name";
            else if constexpr (std::is_same_v<V, TooLong>)
                return fmt::format("secret is too long to store ({} characters at most)",
                                   kMaxSecretChars);
            else if constexpr (std::is_same_v<V, CredentialStore>)
                return "credential store error: " + v.message;
            else if constexpr (std::is_same_v<V, Io>)
                return v.error.message();
            else
                return "secret store file is corrupt: " + v.error.display();
        },
        value_);
}

SecretResult<bool> SecretStore::has(std::string_view name) const {
    auto value = get(name);
    if (!value) return std::unexpected(std::move(value.error()));
    return value->has_value();
}

namespace detail {

boost::asio::awaitable<bool> run_with_deadline(std::move_only_function<void()> job,
                                               std::chrono::milliseconds deadline) {
    auto [sender, receiver] = quarn_async::oneshot<bool>();
    auto work = [job = std::move(job), sender = std::move(sender)]() mutable {
        bool returned = false;
        try {
            job();
            returned = true;
        } catch (...) {
        }
        sender.send(returned);
    };
    boost::asio::post(quarn_async::blocking_pool(), std::move(work));

    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
    using namespace boost::asio::experimental::awaitable_operators;
    auto received = receiver.receive();
    auto expired = timer.async_wait(boost::asio::use_awaitable);
    auto first = co_await (std::move(received) || std::move(expired));
    if (first.index() != 0) co_return false;
    const auto& outcome = std::get<0>(first);
    co_return outcome.has_value() && *outcome;
}

} // namespace detail

namespace names {

bool is_valid(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    const auto lower_or_digit = [](char c) {
        return quarn_json::ascii::is_lower(c) || quarn_json::ascii::is_digit(c);
    };
    if (!lower_or_digit(name.front())) return false;
    for (char c : name.substr(1)) {
        if (!lower_or_digit(c) && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

std::string cloud_provider_key(std::string_view provider) {
    return "cloud." + std::string(provider) + ".api-key";
}

} // namespace names

namespace legacy {

LegacyValue classify(std::string_view value) {
    if (value.starts_with("plain:")) return Plain{std::string(value.substr(6))};
    if (value.starts_with("enc:")) return Encrypted{};
    return Unrecognized{};
}

SecretResult<LegacyAdoption> adopt(const SecretStore& store, std::string_view name,
                                   std::string_view value) {
    auto present = store.has(name);
    if (!present) return std::unexpected(std::move(present.error()));
    if (*present) return LegacyAdoption::AlreadyStored;
    const LegacyValue legacy = classify(value);
    if (const auto* plain = std::get_if<Plain>(&legacy)) {
        if (plain->text.empty()) return LegacyAdoption::Unrecognized;
        if (auto stored = store.set(name, plain->text); !stored)
            return std::unexpected(std::move(stored.error()));
        return LegacyAdoption::Adopted;
    }
    if (std::holds_alternative<Encrypted>(legacy)) return LegacyAdoption::Encrypted;
    return LegacyAdoption::Unrecognized;
}

} // namespace legacy

} // namespace quarn_storage::secrets
