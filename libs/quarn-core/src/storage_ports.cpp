#include "quarn_core/storage_ports.hpp"

#include "quarn_storage/diag.hpp"
#include "quarn_storage/diag/redact.hpp"
#include "quarn_storage/secrets.hpp"

namespace quarn_core::storage_ports {

DiagnosticsCrashes::DiagnosticsCrashes(std::weak_ptr<quarn_storage::diag::Diagnostics> diagnostics)
    : diagnostics_(std::move(diagnostics)) {}

void DiagnosticsCrashes::report_crash(std::string_view kind, std::string_view message) {
    if (auto d = diagnostics_.lock()) d->report_crash(kind, message);
}

std::string DiagnosticsCrashes::redact_text(std::string_view text) const {
    return quarn_storage::diag::redact::redact_text(text);
}

Secrets::Secrets(std::shared_ptr<const quarn_storage::secrets::SecretStore> store)
    : store_(std::move(store)) {}

bool Secrets::available() const {
    return store_->available();
}

std::expected<std::optional<std::string>, std::string> Secrets::get(std::string_view name) const {
    auto r = store_->get(name);
    if (!r) return std::unexpected(r.error().display());
    return std::move(*r);
}

std::expected<void, std::string> Secrets::set(std::string_view name, std::string_view value) const {
    auto r = store_->set(name, value);
    if (!r) return std::unexpected(r.error().display());
    return {};
}

std::expected<void, std::string> Secrets::remove(std::string_view name) const {
    auto r = store_->remove(name);
    if (!r) return std::unexpected(r.error().display());
    return {};
}

} // namespace quarn_core::storage_ports
