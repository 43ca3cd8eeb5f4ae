#pragma once
// The shell's access to the system credential store (the Secret Service on the user's session
// bus): secret names are checked here, and the store's failures carry its own text.
#include "quarn_storage/secrets.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vexlo_shell::secrets {

class SecretError {
public:
    struct InvalidName {
        friend bool operator==(InvalidName, InvalidName) = default;
    };
    struct Store {
        std::string message; // the credential store's own text
        friend bool operator==(const Store&, const Store&) = default;
    };
    using Variant = std::variant<InvalidName, Store>;
    template <class V> SecretError(V v) : value_(std::move(v)) {}
    const Variant& variant() const noexcept { return value_; }
    // "invalid secret name" or "keychain error: <store text>".
    std::string display() const;
    friend bool operator==(const SecretError&, const SecretError&) = default;

private:
    Variant value_;
};

// 1 to 64 bytes; first a lowercase ASCII letter or digit, then those or ".", "_", "-".
bool valid_name(std::string_view name);

class Keychain {
public:
    // Entries under `service` in the Secret Service.
    explicit Keychain(std::string service);
    // Over another store (tests use the in-memory one).
    Keychain(std::string service, std::shared_ptr<const quarn_storage::secrets::SecretStore> store);

    const std::string& service() const noexcept { return service_; }
    std::expected<std::optional<std::string>, SecretError> get(std::string_view name) const;
    std::expected<void, SecretError> set(std::string_view name, std::string_view value) const;
    // A missing entry counts as removed.
    std::expected<void, SecretError> remove(std::string_view name) const;

private:
    std::string service_;
    std::shared_ptr<const quarn_storage::secrets::SecretStore> store_;
};

// Whether a Secret Service answers on the user's session bus: its name has an owner or can be
// activated. Asked with a short deadline; no bus means no.
bool secret_service_present(std::chrono::milliseconds deadline = std::chrono::milliseconds(2000));

} // namespace vexlo_shell::secrets
