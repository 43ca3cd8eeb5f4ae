#pragma once
// The storage layer's real services behind the Core's small port interfaces: crash reports
// through diagnostics, and the system secret store.
#include "quarn_core/crash.hpp"
#include "quarn_core/ports.hpp"

#include <memory>

namespace quarn_storage::diag {
class Diagnostics;
}
namespace quarn_storage::secrets {
class SecretStore;
}

namespace quarn_core::storage_ports {

// Holds the diagnostics service weakly: a crash during shutdown, after the service is gone, is
// only redacted and dropped.
class DiagnosticsCrashes final : public crash::CrashTarget {
public:
    explicit DiagnosticsCrashes(std::weak_ptr<quarn_storage::diag::Diagnostics> diagnostics);
    void report_crash(std::string_view kind, std::string_view message) override;
    std::string redact_text(std::string_view text) const override;

private:
    std::weak_ptr<quarn_storage::diag::Diagnostics> diagnostics_;
};

// Errors become the store's display text, as the Core's callers expect.
class Secrets final : public ports::SecretStore {
public:
    explicit Secrets(std::shared_ptr<const quarn_storage::secrets::SecretStore> store);
    bool available() const override;
    std::expected<std::optional<std::string>, std::string>
    get(std::string_view name) const override;
    std::expected<void, std::string> set(std::string_view name,
                                         std::string_view value) const override;
    std::expected<void, std::string> remove(std::string_view name) const override;

private:
    std::shared_ptr<const quarn_storage::secrets::SecretStore> store_;
};

} // namespace quarn_core::storage_ports
