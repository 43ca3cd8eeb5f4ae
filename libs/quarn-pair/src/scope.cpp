#include "quarn_pair/scope.hpp"

#include "quarn_pair/service.hpp"

#include <algorithm>
#include <array>

namespace quarn_pair::scope {

namespace {

constexpr std::array<std::string_view, 45> kChannels{"library:list",
                                                     "library:detail",
                                                     "library:rename",
                                                     "library:rate",
                                                     "library:folders",
                                                     "library:folder-create",
                                                     "library:folder-rename",
                                                     "library:folder-remove",
                                                     "library:move-to-folder",
                                                     "library:remove",
                                                     "library:prompts",
                                                     "library:prompt-star",
                                                     "library:prompt-remove",
                                                     "library:prompts-clear",
                                                     "library:analysis",
                                                     "library:sections",
                                                     "library:media-observed",
                                                     "queue:snapshot",
                                                     "queue:enqueue",
                                                     "queue:compare",
                                                     "queue:enqueue-takes",
                                                     "queue:edit",
                                                     "queue:move",
                                                     "queue:duplicate",
                                                     "queue:remove",
                                                     "queue:pause",
                                                     "queue:resume",
                                                     "queue:cancel",
                                                     "queue:clear",
                                                     "queue:reveal",
                                                     "queue:discard-comparison",
                                                     "engine:info",
                                                     "engine:list",
                                                     "resource:state",
                                                     "plugins:list",
                                                     "adapters:list",
                                                     "processors:results",
                                                     "stems:snapshot",
                                                     "personas:list",
                                                     "personas:get",
                                                     "cost:summary",
                                                     "training:list",
                                                     "text-assist:options",
                                                     "text-assist:generate",
                                                     "text-assist:cancel"};

constexpr std::array<std::string_view, 9> kEvents{"queue:snapshot",
                                                  "resource:state",
                                                  "training:jobs",
                                                  "training:progress",
                                                  "plugins:install-queue",
                                                  "plugins:install-progress",
                                                  "styles:download-progress",
                                                  "adapters:install-progress",
                                                  "adapters:compatibility-proof-progress"};

} // namespace

bool in_phone_scope(const std::vector<std::string>& scopes) noexcept {
    return std::any_of(scopes.begin(), scopes.end(),
                       [](const std::string& s) { return s == service::kPhoneScope; });
}

bool ScopeFilter::classify_invoke(std::string_view channel) noexcept {
    return std::find(kChannels.begin(), kChannels.end(), channel) != kChannels.end();
}

bool ScopeFilter::allows_event(std::string_view channel) const noexcept {
    return phone && std::find(kEvents.begin(), kEvents.end(), channel) != kEvents.end();
}

} // namespace quarn_pair::scope
