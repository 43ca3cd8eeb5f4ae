#include "quarn_core/host/secrets.hpp"

namespace quarn_core::host::secrets {

using quarn_storage::secrets::SecretError;
using quarn_storage::secrets::SecretResult;

namespace {
SecretError none() {
    return SecretError(SecretError::Unavailable{std::string(kNoStore)});
}
} // namespace

std::shared_ptr<quarn_storage::secrets::SecretStore>
Secrets::storage(std::shared_ptr<quarn_storage::secrets::SecretStore> store) {
    return std::make_shared<Secrets>(std::move(store));
}

bool Secrets::available() const {
    return store_ && store_->available();
}

SecretResult<std::optional<std::string>> Secrets::get(std::string_view name) const {
    if (!store_) return std::unexpected(none());
    return store_->get(name);
}

SecretResult<void> Secrets::set(std::string_view name, std::string_view value) const {
    if (!store_) return std::unexpected(none());
    return store_->set(name, value);
}

SecretResult<void> Secrets::remove(std::string_view name) const {
    if (!store_) return std::unexpected(none());
    return store_->remove(name);
}

} // namespace quarn_core::host::secrets
