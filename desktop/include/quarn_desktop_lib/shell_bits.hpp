#pragma once
// Small pieces of the desktop program's shell: its build flags, the keychain store of the Core,
// the agent bridge descriptor and the listen-gate command.
#include "vexlo_shell/secrets.hpp"

#include "quarn_json/value.hpp"
#include "quarn_storage/secrets.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quarn_desktop_lib {

namespace profile {
struct Build {
    bool release = false;
    bool adopt_electron_profile = false;
    // The release build option, and "--adopt-electron-profile" among the arguments or
    // QUARN_ADOPT_ELECTRON_PROFILE exactly "1".
    static Build current();
};
} // namespace profile

namespace secrets {
inline constexpr std::string_view kService = "com.vexlovexlo.quarn";

quarn_storage::secrets::SecretError core_error(const vexlo_shell::secrets::SecretError& e);

// The Core's secret store over the system keychain. `available` asks the session bus whether a
// Secret Service is there, so features that need one can say so instead of failing later.
class KeychainStore final : public quarn_storage::secrets::SecretStore {
public:
    KeychainStore();
    explicit KeychainStore(vexlo_shell::secrets::Keychain keychain, std::function<bool()> present);
    bool available() const override;
    quarn_storage::secrets::SecretResult<std::optional<std::string>> get(std::string_view name) const override;
    quarn_storage::secrets::SecretResult<void> set(std::string_view name, std::string_view value) const override;
    quarn_storage::secrets::SecretResult<void> remove(std::string_view name) const override;

private:
    vexlo_shell::secrets::Keychain keychain_;
    std::function<bool()> present_;
};
} // namespace secrets

namespace mcp_sidecar {
struct McpHost {
    std::string command;
    std::string data_dir;
};
// The agent bridge program beside `exe` when it is a regular file.
std::optional<std::filesystem::path> beside(const std::filesystem::path& exe);
std::optional<McpHost> host(const std::optional<std::filesystem::path>& program,
                            const std::optional<std::filesystem::path>& data_dir);
quarn_json::Value to_value(const std::optional<McpHost>& host);
// Text of a path with invalid UTF-8 replaced by U+FFFD.
std::string lossy(const std::filesystem::path& p);
} // namespace mcp_sidecar

namespace listen_gate {
inline constexpr std::string_view kRefusal = "listen gates are a dev-build tool";
} // namespace listen_gate

} // namespace quarn_desktop_lib
