#include "quarn_storage/endpoints.hpp"

#include "env.hpp"

#include <utility>

#ifndef QUARN_BUILTIN_SERVICE_BASE
#error "QUARN_BUILTIN_SERVICE_BASE must be defined by the build"
#endif
#ifndef QUARN_BUILTIN_TRAININGS_INDEX_BASE
#error "QUARN_BUILTIN_TRAININGS_INDEX_BASE must be defined by the build"
#endif

namespace quarn_storage::endpoints {

std::string_view override_variable(ServiceKind kind) {
    switch (kind) {
    case ServiceKind::Trainings:
        return "QUARN_TRAININGS_BASE";
    case ServiceKind::DiagUpload:
        return "QUARN_DIAG_ENDPOINT";
    case ServiceKind::ProcessorLab:
        return "QUARN_LAB_CATALOG_BASE";
    }
    return {};
}

std::string_view service_path(ServiceKind kind) {
    switch (kind) {
    case ServiceKind::Trainings:
        return "/v1/trainings";
    case ServiceKind::DiagUpload:
        return "/v1/diag.php";
    case ServiceKind::ProcessorLab:
        return "/labs";
    }
    return {};
}

std::string_view NotConfiguredError::display() const noexcept {
    switch (kind) {
    case ServiceKind::Trainings:
        return "Community uploads are not available in this build.";
    case ServiceKind::DiagUpload:
        return "Diagnostics uploads are not available in this build.";
    case ServiceKind::ProcessorLab:
        return "The processor lab is not available in this build.";
    }
    return {};
}

EnvLookup process_lookup() {
    return [](std::string_view name) { return detail::env_text(std::string(name).c_str()); };
}

std::string_view builtin_service_base() {
    return QUARN_BUILTIN_SERVICE_BASE;
}
std::string_view builtin_trainings_index_base() {
    return QUARN_BUILTIN_TRAININGS_INDEX_BASE;
}

std::string_view builtin_wevo_feed_base() {
    return QUARN_BUILTIN_WEVO_FEED_BASE;
}

Endpoints::Endpoints(EnvLookup env, std::optional<BuildKind> mode)
    : env_(std::move(env)), mode_(mode) {}

Endpoints Endpoints::process_env() {
    return Endpoints(process_lookup());
}

bool Endpoints::is_official_build() const {
    if (mode_) return *mode_ == BuildKind::Official;
    return env_("QUARN_OFFICIAL_BUILD") == "true";
}

BuildKind Endpoints::build_kind() const {
    return is_official_build() ? BuildKind::Official : BuildKind::Unofficial;
}

std::optional<std::string> Endpoints::override_value(std::string_view name) const {
    if (is_official_build()) return std::nullopt;
    auto value = env_(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> Endpoints::service_endpoint(ServiceKind kind) const {
    if (is_official_build()) {
        return std::string(builtin_service_base()) + std::string(service_path(kind));
    }
    return override_value(override_variable(kind));
}

std::expected<std::string, NotConfiguredError>
Endpoints::require_service_endpoint(ServiceKind kind) const {
    auto endpoint = service_endpoint(kind);
    if (!endpoint) return std::unexpected(NotConfiguredError{kind});
    return std::move(*endpoint);
}

std::string Endpoints::catalog_base(bool v2) const {
    if (auto value = override_value("QUARN_CATALOG_BASE")) return std::move(*value);
    return std::string(builtin_service_base()) + (v2 ? "/v2" : "/v1");
}

std::string Endpoints::trainings_index_base() const {
    if (auto value = override_value("QUARN_TRAININGS_INDEX_BASE")) return std::move(*value);
    return std::string(builtin_trainings_index_base());
}

std::string Endpoints::wevo_feed_base() const {
    if (auto value = override_value("QUARN_WEVO_FEED_BASE")) return std::move(*value);
    return std::string(builtin_wevo_feed_base());
}

} // namespace quarn_storage::endpoints
