#include "quarn_storage/secrets/memory.hpp"

namespace quarn_storage::secrets {

SecretResult<std::optional<std::string>> MemorySecretStore::get(std::string_view name) const {
    if (!names::is_valid(name)) return std::unexpected(SecretError::InvalidName{});
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

SecretResult<void> MemorySecretStore::set(std::string_view name, std::string_view value) const {
    if (!names::is_valid(name)) return std::unexpected(SecretError::InvalidName{});
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(name), std::string(value));
    return {};
}

SecretResult<void> MemorySecretStore::remove(std::string_view name) const {
    if (!names::is_valid(name)) return std::unexpected(SecretError::InvalidName{});
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
    return {};
}

} // namespace quarn_storage::secrets
