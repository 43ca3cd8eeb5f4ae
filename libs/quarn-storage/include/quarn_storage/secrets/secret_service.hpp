#pragma once
// The system credential store over D-Bus (the freedesktop Secret Service, through libsecret).
// Entries are addressed by the attributes "service" (fixed per store) and "username" (the secret
// name), so the desktop shell and the Core see the same entries when they use the same service.
#include "quarn_storage/secrets.hpp"

#include <chrono>
#include <string>

namespace quarn_storage::secrets {

class SecretServiceStore final : public SecretStore {
public:
    // Each call is cancelled once `deadline` has passed, so a hung bus or an unanswered unlock
    // prompt never holds the calling thread for longer.
    explicit SecretServiceStore(std::string service,
                                std::chrono::milliseconds deadline = kCallDeadline);

    // Always true: the credential store is not asked; the first real call reports a failure.
    bool available() const override { return true; }
    SecretResult<std::optional<std::string>> get(std::string_view name) const override;
    SecretResult<void> set(std::string_view name, std::string_view value) const override;
    SecretResult<void> remove(std::string_view name) const override;

    const std::string& service() const noexcept { return service_; }

private:
    std::string service_;
    std::chrono::milliseconds deadline_;
};

} // namespace quarn_storage::secrets
