#pragma once
// What a paired phone may call and which Core events it receives.
#include <string>
#include <string_view>
#include <vector>

namespace quarn_pair::scope {

// Exactly "phone.v1" among the scopes.
bool in_phone_scope(const std::vector<std::string>& scopes) noexcept;

struct ScopeFilter {
    bool phone = false;

    static ScopeFilter from_scopes(const std::vector<std::string>& scopes) noexcept {
        return ScopeFilter{in_phone_scope(scopes)};
    }
    static bool classify_invoke(std::string_view channel) noexcept;
    bool allows_event(std::string_view channel) const noexcept;
};

} // namespace quarn_pair::scope
