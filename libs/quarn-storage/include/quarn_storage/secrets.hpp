#pragma once
// Small secrets (API keys of outside model services, tokens of paired applications and devices)
// behind one interface, so that no part of the Core knows where they live. The production store
// is the Secret Service (secrets/secret_service.hpp); tests use secrets/memory.hpp.
//
// Store calls block. Code on the asynchronous run time runs them through `off_thread`, which
// moves them to the blocking pool and gives up on them after a deadline, so a slow or hung
// credential store never holds a run-time worker. Secret values are never put into errors or
// logs.
#include "quarn_json/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <variant>

namespace quarn_storage::secrets {

inline constexpr std::size_t kMaxSecretChars = 1280;

class SecretError {
public:
    struct Unavailable {
        std::string message;
        friend bool operator==(const Unavailable&, const Unavailable&) = default;
    };
    struct InvalidName {
        friend bool operator==(InvalidName, InvalidName) = default;
    };
    struct TooLong {
        friend bool operator==(TooLong, TooLong) = default;
    };
    struct CredentialStore {
        std::string message;
        friend bool operator==(const CredentialStore&, const CredentialStore&) = default;
    };
    struct Io {
        std::error_code error;
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct Corrupt {
        quarn_json::Error error;
        friend bool operator==(const Corrupt& a, const Corrupt& b) {
            return a.error.message == b.error.message && a.error.line == b.error.line &&
                   a.error.column == b.error.column;
        }
    };
    using Variant = std::variant<Unavailable, InvalidName, TooLong, CredentialStore, Io, Corrupt>;

    template <class V>
    requires std::is_constructible_v<Variant, V> SecretError(V v) : value_(std::move(v)) {}

    const Variant& variant() const noexcept { return value_; }
    template <class V> const V* get_if() const noexcept { return std::get_if<V>(&value_); }

    // "secret storage is unavailable: <message>", "invalid secret name", "secret is too long to
    // store (1280 characters at most)", "credential store error: <message>", the I/O error's
    // own text, "secret store file is corrupt: <JSON error>".
    std::string display() const;

    friend bool operator==(const SecretError&, const SecretError&) = default;

private:
    Variant value_;
};

template <class T> using SecretResult = std::expected<T, SecretError>;

// The system credential store, or a stand-in. Implementations are safe to call from several
// threads at once; they are shared as std::shared_ptr<const SecretStore>.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // Whether the store can be used at all.
    virtual bool available() const = 0;
    // The secret's value; none when no secret has that name.
    virtual SecretResult<std::optional<std::string>> get(std::string_view name) const = 0;
    // Stores the value, replacing an earlier one.
    virtual SecretResult<void> set(std::string_view name, std::string_view value) const = 0;
    // Removes the secret; a name that holds none is no failure.
    virtual SecretResult<void> remove(std::string_view name) const = 0;
    // Whether a secret has that name: `get` yields a value. Implementations keep this form.
    virtual SecretResult<bool> has(std::string_view name) const;
};

// How long an asynchronous caller waits for one store call.
inline constexpr std::chrono::milliseconds kCallDeadline{30000};
// The CredentialStore message of a call that failed to finish (it threw, was dropped, or ran
// past its deadline).
inline constexpr std::string_view kDidNotFinish = "the credential store call did not finish";

namespace detail {
// Runs `job` on the blocking pool; true once it has returned normally, false when it threw, was
// dropped, or had not returned when the deadline passed (it then finishes unobserved).
boost::asio::awaitable<bool> run_with_deadline(std::move_only_function<void()> job,
                                               std::chrono::milliseconds deadline);
} // namespace detail

// Runs a store operation (a callable returning SecretResult<T>) on the blocking pool and
// resumes the caller with its result, or with CredentialStore(kDidNotFinish) when it did not
// finish in time. The operation must own what it uses (capture the store's shared pointer and
// copies of the texts): after a time-out it may still be running.
//
//   auto get = [store, name] { return store->get(name); };
//   auto value = co_await off_thread(std::move(get));
template <class Op>
requires std::is_invocable_v<Op&> boost::asio::awaitable<std::invoke_result_t<Op&>>
off_thread(Op op, std::chrono::milliseconds deadline = kCallDeadline) {
    using R = std::invoke_result_t<Op&>;
    auto slot = std::make_shared<std::optional<R>>();
    auto job = [slot, op = std::move(op)]() mutable { slot->emplace(op()); };
    const bool finished = co_await detail::run_with_deadline(std::move(job), deadline);
    if (!finished)
        co_return R(std::unexpected(SecretError::CredentialStore{std::string(kDidNotFinish)}));
    co_return std::move(**slot);
}

namespace names {
// 1 to 64 characters: the first a lower-case ASCII letter or digit, the others lower-case ASCII
// letters, digits, "-", "." or "_".
bool is_valid(std::string_view name);
// "cloud." + provider + ".api-key"; the provider identifier is not checked.
std::string cloud_provider_key(std::string_view provider);
} // namespace names

// The classic edition kept API keys in its settings as prefixed text; these adopt them.
namespace legacy {

struct Plain {
    std::string text; // after "plain:"; may be empty
    friend bool operator==(const Plain&, const Plain&) = default;
};
struct Encrypted {
    friend bool operator==(Encrypted, Encrypted) = default;
};
struct Unrecognized {
    friend bool operator==(Unrecognized, Unrecognized) = default;
};
using LegacyValue = std::variant<Plain, Encrypted, Unrecognized>;

enum class LegacyAdoption : std::uint8_t { AlreadyStored, Adopted, Encrypted, Unrecognized };

LegacyValue classify(std::string_view value);

// A secret already stored under `name` always wins; otherwise a non-empty plain value is
// stored. Encrypted and unrecognised values are never written. Not atomic (check, then write).
SecretResult<LegacyAdoption> adopt(const SecretStore& store, std::string_view name,
                                   std::string_view value);

} // namespace legacy

} // namespace quarn_storage::secrets
