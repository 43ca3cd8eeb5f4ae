#pragma once
// Which browser origins and Host values the Core's loopback listener accepts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn_core::origin {

enum class Refusal : std::uint8_t { HostMissing, HostNotAllowed, OriginNotAllowed, CrossSite };

// "host header is missing", "host is not allowed", "origin is not allowed",
// "cross-site request is not allowed".
std::string_view display(Refusal refusal);

// The origins of the desktop shell's web view.
inline constexpr std::string_view kShellOrigins[] = {"wevo://localhost", "http://wevo.localhost",
                                                     "https://wevo.localhost"};

// Trimmed of white space, every trailing "/" removed, ASCII letters lower-cased.
std::string normalize_origin(std::string_view origin);

class OriginPolicy {
public:
    // Normalises each; drops empty results, "*", "null" and repeats.
    explicit OriginPolicy(const std::vector<std::string>& origins);
    static OriginPolicy defaults();

    bool origin_allowed(std::string_view origin) const;
    // Accepted (nullopt) or the refusal; see the admission rules.
    std::optional<Refusal> check(std::optional<std::string_view> host, std::uint16_t port,
                                 std::optional<std::string_view> origin,
                                 std::optional<std::string_view> fetch_site) const;

    const std::vector<std::string>& origins() const noexcept { return origins_; }

private:
    std::vector<std::string> origins_;
};

// The host, trimmed and lower-cased, is "127.0.0.1:", "localhost:" or "[::1]:" and the port.
bool host_allowed(std::string_view host, std::uint16_t port);

} // namespace quarn_core::origin
