#pragma once
// A secret store held in memory: the stand-in for the system credential store in tests. It
// checks names by the same rule as the Secret Service store.
#include "quarn_storage/secrets.hpp"

#include <map>
#include <mutex>
#include <string>

namespace quarn_storage::secrets {

class MemorySecretStore final : public SecretStore {
public:
    bool available() const override { return true; }
    SecretResult<std::optional<std::string>> get(std::string_view name) const override;
    SecretResult<void> set(std::string_view name, std::string_view value) const override;
    SecretResult<void> remove(std::string_view name) const override;

private:
    mutable std::mutex mutex_;
    mutable std::map<std::string, std::string, std::less<>> values_;
};

} // namespace quarn_storage::secrets
