#include "vexlo_shell/secrets.hpp"

#include "quarn_storage/secrets/secret_service.hpp"


namespace vexlo_shell::secrets {
namespace {

SecretError from_store(const quarn_storage::secrets::SecretError& e) {
    if (e.get_if<quarn_storage::secrets::SecretError::InvalidName>()) return SecretError::InvalidName{};
    if (const auto* c = e.get_if<quarn_storage::secrets::SecretError::CredentialStore>())
        return SecretError::Store{c->message};
    return SecretError::Store{e.display()};
}

} // namespace

std::string SecretError::display() const {
    if (std::holds_alternative<InvalidName>(value_)) return "invalid secret name";
    return "keychain error: " + std::get<Store>(value_).message;
}

bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    if (!lower_or_digit(name.front())) return false;
    for (char c : name.substr(1))
        if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

Keychain::Keychain(std::string service)
    : service_(service),
      store_(std::make_shared<quarn_storage::secrets::SecretServiceStore>(std::move(service))) {}

Keychain::Keychain(std::string service,
                   std::shared_ptr<const quarn_storage::secrets::SecretStore> store)
    : service_(std::move(service)), store_(std::move(store)) {}

std::expected<std::optional<std::string>, SecretError> Keychain::get(std::string_view name) const {
    if (!valid_name(name)) return std::unexpected(SecretError::InvalidName{});
    auto r = store_->get(name);
    if (!r) return std::unexpected(from_store(r.error()));
    return std::move(*r);
}

std::expected<void, SecretError> Keychain::set(std::string_view name, std::string_view value) const {
    if (!valid_name(name)) return std::unexpected(SecretError::InvalidName{});
    auto r = store_->set(name, value);
    if (!r) return std::unexpected(from_store(r.error()));
    return {};
}

std::expected<void, SecretError> Keychain::remove(std::string_view name) const {
    if (!valid_name(name)) return std::unexpected(SecretError::InvalidName{});
    auto r = store_->remove(name);
    if (!r) return std::unexpected(from_store(r.error()));
    return {};
}

} // namespace vexlo_shell::secrets
