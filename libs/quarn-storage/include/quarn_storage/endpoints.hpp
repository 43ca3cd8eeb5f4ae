#pragma once
// Where this build reaches each of the maker's online services, and whether it may at all. An
// official build always uses the built-in addresses and ignores every override; any other build
// takes the addresses from environment variables, falls back to the built-in catalog and
// trainings-index addresses, and has no community uploads, diagnostics uploads or processor lab
// unless a variable names them. The environment is read afresh on every call.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_storage::endpoints {

enum class BuildKind : std::uint8_t { Official, Unofficial };

// The services whose availability depends on the build.
enum class ServiceKind : std::uint8_t { Trainings, DiagUpload, ProcessorLab };

// QUARN_TRAININGS_BASE, QUARN_DIAG_ENDPOINT, QUARN_LAB_CATALOG_BASE.
std::string_view override_variable(ServiceKind kind);
// "/v1/trainings", "/v1/diag.php", "/labs": appended to the built-in service base.
std::string_view service_path(ServiceKind kind);

// The service is not available in this build.
struct NotConfiguredError {
    ServiceKind kind;
    // "Community uploads are not available in this build.", "Diagnostics uploads are not
    // available in this build.", "The processor lab is not available in this build."
    std::string_view display() const noexcept;
    friend bool operator==(NotConfiguredError, NotConfiguredError) = default;
};

// A variable's value, or none when it is unset (or not valid UTF-8, for the process's own).
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
EnvLookup process_lookup();

// Deployment values fixed when the program is built (CMake cache settings QUARN_SERVICE_BASE
// and QUARN_TRAININGS_INDEX_BASE_URL).
std::string_view builtin_service_base();
std::string_view builtin_trainings_index_base();
// The shell's update feed (CMake cache setting QUARN_WEVO_FEED_BASE); empty without one.
std::string_view builtin_wevo_feed_base();

class Endpoints {
public:
    // With `mode` absent the build kind is decided by QUARN_OFFICIAL_BUILD (exactly "true").
    explicit Endpoints(EnvLookup env, std::optional<BuildKind> mode = std::nullopt);
    // Over the process environment, build kind decided by the environment.
    static Endpoints process_env();

    bool is_official_build() const;
    BuildKind build_kind() const;
    // A non-official build's override when set and not empty; an official build's built-in
    // address; otherwise none.
    std::optional<std::string> service_endpoint(ServiceKind kind) const;
    std::expected<std::string, NotConfiguredError> require_service_endpoint(ServiceKind kind) const;
    // QUARN_CATALOG_BASE unchanged (non-official builds), else the built-in base, "/", "v1"/"v2".
    std::string catalog_base(bool v2) const;
    // QUARN_TRAININGS_INDEX_BASE unchanged (non-official builds), else the built-in address.
    std::string trainings_index_base() const;
    // QUARN_WEVO_FEED_BASE unchanged (non-official builds), else the built-in address.
    std::string wevo_feed_base() const;

private:
    // The variable's value when it is set and not empty, in a non-official build.
    std::optional<std::string> override_value(std::string_view name) const;

    EnvLookup env_;
    std::optional<BuildKind> mode_;
};

} // namespace quarn_storage::endpoints
