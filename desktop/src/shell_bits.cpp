#include "quarn_desktop_lib/shell_bits.hpp"

#include "quarn_storage/utf8.hpp"

#include "vexlo_shell/shell.hpp"

#include <cstdlib>

#ifndef QUARN_RELEASE_BUILD
#define QUARN_RELEASE_BUILD 0
#endif

namespace quarn_desktop_lib {

profile::Build profile::Build::current() {
    Build b;
    b.release = QUARN_RELEASE_BUILD != 0;
    const auto args = vexlo_shell::shell::process_args();
    for (std::size_t i = 1; i < args.size(); ++i)
        if (args[i] == "--adopt-electron-profile") b.adopt_electron_profile = true;
    if (const char* v = std::getenv("QUARN_ADOPT_ELECTRON_PROFILE"); v && std::string_view(v) == "1")
        b.adopt_electron_profile = true;
    return b;
}

quarn_storage::secrets::SecretError secrets::core_error(const vexlo_shell::secrets::SecretError& e) {
    if (std::holds_alternative<vexlo_shell::secrets::SecretError::InvalidName>(e.variant()))
        return quarn_storage::secrets::SecretError::InvalidName{};
    return quarn_storage::secrets::SecretError::CredentialStore{e.display()};
}

secrets::KeychainStore::KeychainStore()
    : keychain_(std::string(kService)), present_([] { return vexlo_shell::secrets::secret_service_present(); }) {}

secrets::KeychainStore::KeychainStore(vexlo_shell::secrets::Keychain keychain, std::function<bool()> present)
    : keychain_(std::move(keychain)), present_(std::move(present)) {}

bool secrets::KeychainStore::available() const {
    return present_ && present_();
}

quarn_storage::secrets::SecretResult<std::optional<std::string>>
secrets::KeychainStore::get(std::string_view name) const {
    auto r = keychain_.get(name);
    if (!r) return std::unexpected(core_error(r.error()));
    return std::move(*r);
}

quarn_storage::secrets::SecretResult<void> secrets::KeychainStore::set(std::string_view name,
                                                                       std::string_view value) const {
    auto r = keychain_.set(name, value);
    if (!r) return std::unexpected(core_error(r.error()));
    return {};
}

quarn_storage::secrets::SecretResult<void> secrets::KeychainStore::remove(std::string_view name) const {
    auto r = keychain_.remove(name);
    if (!r) return std::unexpected(core_error(r.error()));
    return {};
}

std::string mcp_sidecar::lossy(const std::filesystem::path& p) {
    return quarn_storage::utf8::lossy(p.native());
}

std::optional<std::filesystem::path> mcp_sidecar::beside(const std::filesystem::path& exe) {
    if (!exe.has_parent_path()) return std::nullopt;
    auto program = exe.parent_path() / "quarn-mcp";
    std::error_code ec;
    if (!std::filesystem::is_regular_file(program, ec)) return std::nullopt;
    return program;
}

std::optional<mcp_sidecar::McpHost> mcp_sidecar::host(const std::optional<std::filesystem::path>& program,
                                                      const std::optional<std::filesystem::path>& data_dir) {
    if (!program || !data_dir) return std::nullopt;
    return McpHost{lossy(*program), lossy(*data_dir)};
}

quarn_json::Value mcp_sidecar::to_value(const std::optional<McpHost>& h) {
    if (!h) return nullptr;
    quarn_json::Object o;
    o["command"] = h->command;
    o["dataDir"] = h->data_dir;
    return o;
}

} // namespace quarn_desktop_lib
