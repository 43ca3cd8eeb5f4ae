#pragma once
// The Core's secret store over the system keychain.
#include "vexlo_shell/secrets.hpp"

#include "quarn_storage/secrets.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_desktop_lib::secrets {

inline constexpr std::string_view kService = "com.vexlovexlo.quarn";

quarn_storage::secrets::SecretError core_error(const vexlo_shell::secrets::SecretError& e);

// `available` asks the session bus whether a Secret Service is there, so features that need one
// can say so instead of failing later; a call that fails while none is there fails as unavailable
// (with the keychain's words as the detail), the same answer the question gives.
class KeychainStore final : public quarn_storage::secrets::SecretStore {
public:
    KeychainStore();
    explicit KeychainStore(vexlo_shell::secrets::Keychain keychain, std::function<bool()> present);
    bool available() const override;
    quarn_storage::secrets::SecretResult<std::optional<std::string>>
    get(std::string_view name) const override;
    quarn_storage::secrets::SecretResult<void> set(std::string_view name,
                                                   std::string_view value) const override;
    quarn_storage::secrets::SecretResult<void> remove(std::string_view name) const override;

private:
    quarn_storage::secrets::SecretError failure(const vexlo_shell::secrets::SecretError& e) const;

    vexlo_shell::secrets::Keychain keychain_;
    std::function<bool()> present_;
};

} // namespace quarn_desktop_lib::secrets
