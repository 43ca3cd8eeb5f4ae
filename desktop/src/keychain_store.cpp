#include "quarn_desktop_lib/keychain_store.hpp"

#include <variant>

namespace quarn_desktop_lib {

quarn_storage::secrets::SecretError
secrets::core_error(const vexlo_shell::secrets::SecretError& e) {
    if (std::holds_alternative<vexlo_shell::secrets::SecretError::InvalidName>(e.variant()))
        return quarn_storage::secrets::SecretError::InvalidName{};
    return quarn_storage::secrets::SecretError::CredentialStore{e.display()};
}

secrets::KeychainStore::KeychainStore()
    : keychain_(std::string(kService)),
      present_([] { return vexlo_shell::secrets::secret_service_present(); }) {}

secrets::KeychainStore::KeychainStore(vexlo_shell::secrets::Keychain keychain,
                                      std::function<bool()> present)
    : keychain_(std::move(keychain)), present_(std::move(present)) {}

bool secrets::KeychainStore::available() const {
    return present_ && present_();
}

quarn_storage::secrets::SecretError
secrets::KeychainStore::failure(const vexlo_shell::secrets::SecretError& e) const {
    // One answer to "is there a keychain" for every call: a call that failed while no Secret
    // Service answers failed for that reason, whatever words the bus library chose.
    if (std::holds_alternative<vexlo_shell::secrets::SecretError::Store>(e.variant()) &&
        !available())
        return quarn_storage::secrets::SecretError::Unavailable{e.display()};
    return core_error(e);
}

quarn_storage::secrets::SecretResult<std::optional<std::string>>
secrets::KeychainStore::get(std::string_view name) const {
    auto r = keychain_.get(name);
    if (!r) return std::unexpected(failure(r.error()));
    return std::move(*r);
}

quarn_storage::secrets::SecretResult<void>
secrets::KeychainStore::set(std::string_view name, std::string_view value) const {
    auto r = keychain_.set(name, value);
    if (!r) return std::unexpected(failure(r.error()));
    return {};
}

quarn_storage::secrets::SecretResult<void>
secrets::KeychainStore::remove(std::string_view name) const {
    auto r = keychain_.remove(name);
    if (!r) return std::unexpected(failure(r.error()));
    return {};
}

} // namespace quarn_desktop_lib
