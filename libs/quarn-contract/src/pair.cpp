#include "quarn_contract/pair.hpp"

#include "quarn_contract/digest.hpp"

#include <fmt/format.h>

namespace quarn_contract::pair {

static_assert(kSasProtocolTag.size() == 12);

quarn_json::Value claim_status_value(const ClaimStatus& status) {
    return std::visit(
        [](const auto& s) -> quarn_json::Value {
            using S = std::decay_t<decltype(s)>;
            quarn_json::Object o;
            if constexpr (std::is_same_v<S, ClaimApproved>) {
                o.emplace("status", "approved");
                quarn_json::Value fields = quarn_json::to_value(s);
                for (auto& kv : fields.get_object())
                    o.emplace(kv.key(), std::move(kv.value()));
            } else if constexpr (std::is_same_v<S, ClaimPending>) {
                o.emplace("status", "pending");
            } else if constexpr (std::is_same_v<S, ClaimDenied>) {
                o.emplace("status", "denied");
            } else {
                o.emplace("status", "expired");
            }
            return quarn_json::Value(std::move(o));
        },
        status);
}

std::string claim_status_text(const ClaimStatus& status) {
    return quarn_json::to_string(claim_status_value(status));
}

std::string sas(std::string_view core_id, std::string_view cert_fingerprint, std::string_view code,
                std::string_view nonce, std::string_view device_name) {
    digest::Hasher h;
    h.update(kSasProtocolTag);
    h.update(core_id);
    h.update(cert_fingerprint);
    h.update(code);
    h.update(nonce);
    h.update(device_name);
    const digest::Sha256 d = h.finish_sha256();
    const std::uint32_t v = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                            (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
    return sas_text(v);
}

std::string sas_text(std::uint32_t v) {
    const std::uint32_t r = v % 1000000u;
    return fmt::format("{:03} {:03}", r / 1000, r % 1000);
}

} // namespace quarn_contract::pair
