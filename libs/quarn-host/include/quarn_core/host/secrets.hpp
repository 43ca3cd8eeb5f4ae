#pragma once
// The secret store the shell injected, as the host's services see it: forwarded unchanged, or
// refusing every read and write when none was injected.
#include "quarn_storage/secrets.hpp"

#include <memory>
#include <string_view>

namespace quarn_core::host::secrets {

inline constexpr std::string_view kNoStore = "no secret store was injected";

class Secrets final : public quarn_storage::secrets::SecretStore {
public:
    explicit Secrets(std::shared_ptr<quarn_storage::secrets::SecretStore> store)
        : store_(std::move(store)) {}
    static std::shared_ptr<quarn_storage::secrets::SecretStore>
    storage(std::shared_ptr<quarn_storage::secrets::SecretStore> store);

    bool available() const override;
    quarn_storage::secrets::SecretResult<std::optional<std::string>>
    get(std::string_view name) const override;
    quarn_storage::secrets::SecretResult<void> set(std::string_view name,
                                                   std::string_view value) const override;
    quarn_storage::secrets::SecretResult<void> remove(std::string_view name) const override;

private:
    std::shared_ptr<quarn_storage::secrets::SecretStore> store_;
};

} // namespace quarn_core::host::secrets
